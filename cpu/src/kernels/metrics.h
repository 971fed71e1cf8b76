#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cpu/src/simd/histogram.h"

namespace tarnix::cpu {

/// The only bin counts the MI kernels use.
inline constexpr std::array<std::uint32_t, 10> MI_BIN_LADDER{2, 4, 8, 12, 16, 24, 32, 48, 64, 96};

/// A bin request snapped down to the ladder (at least 2).
[[nodiscard]] std::uint32_t snap_mi_bins(std::uint32_t requested) noexcept;
/// Whether `bins` is a ladder value.
[[nodiscard]] bool is_mi_ladder_value(std::uint32_t bins) noexcept;
/// The largest ladder value v not above the snapped request with samples ≥ 8 × v², at least 2.
[[nodiscard]] std::uint32_t sample_limited_mi_bins(std::uint32_t requested, std::uint64_t samples) noexcept;

/// The pairs of (x, y) where both values are finite, in input order; two empty sequences
/// when the lengths differ.
struct FinitePairs {
  std::vector<float> x;
  std::vector<float> y;
};
[[nodiscard]] FinitePairs finite_pairs(std::span<const float> x, std::span<const float> y);

/// 0-based average ranks: a run of equal values at sorted places s..e ranks (s + e) × 0.5.
[[nodiscard]] std::vector<float> rankdata(std::span<const float> values);

/// Bin of every value and the number of bins: dense ranks of the distinct values when there
/// are at most `bins` of them, otherwise quantile bins in which equal values share a bin.
struct AdaptiveBins {
  std::vector<std::uint64_t> bins;
  std::uint64_t count = 0;
};
[[nodiscard]] AdaptiveBins adaptive_bin_indices(std::span<const float> values, std::uint32_t bins);

/// Spearman correlation over the finite pairs, clamped to [−1, 1]; 0 when degenerate.
[[nodiscard]] float spearman(std::span<const float> x, std::span<const float> y);
/// Bias-corrected mutual information in nats over adaptive quantile bins.
[[nodiscard]] float mutual_info(std::span<const float> x, std::span<const float> y, std::uint32_t bins);
/// Bias-corrected mutual information over fixed-width bins, normalised by the logarithm
/// of the smaller number of occupied bins.
[[nodiscard]] float mutual_info_fixed(std::span<const float> x, std::span<const float> y, std::uint32_t bins);

/// Buffers the kernels reuse from call to call (they keep their capacity). One sorted order
/// per sequence serves both the ranks of Spearman and the quantile bins of MI; the y side
/// (the target) is kept with what was derived from it and reused while the y values are
/// unchanged, as they are from one combination to the next.
struct KernelWorkspace {
  std::vector<float> finite_x;
  std::vector<float> finite_y;
  std::vector<std::uint64_t> order_x;  ///< sorted positions of the current x sequence
  std::vector<std::uint64_t> order_y;  ///< sorted positions of `sorted_y`
  std::vector<std::uint64_t> sort_buffer;
  std::vector<float> sorted_y;         ///< the y values `order_y` was built from
  bool y_order_ready = false;
  bool y_ranks_ready = false;          ///< `ranks_y` belongs to `order_y`
  std::uint32_t y_bins_target = 0;     ///< bin target `bins_y` was built for; 0 when none
  std::uint64_t y_bin_count = 0;
  std::vector<float> ranks_x;
  std::vector<float> ranks_y;
  std::vector<std::uint64_t> bins_x;
  std::vector<std::uint64_t> bins_y;
  std::vector<double> cells;
  std::vector<double> row_sums;
  std::vector<double> column_sums;
  std::unique_ptr<FixedWidthHistogram> histogram;
};

/// Building blocks over prepared inputs, shared by the public kernels and the scoring step.
namespace detail {

/// Fills `order` with the positions 0..n−1 sorted by value ascending, ties (and NaN, which
/// sorts last) by position ascending; `buffer` is scratch space.
void sort_positions(std::span<const float> values, std::vector<std::uint64_t>& order,
                    std::vector<std::uint64_t>& buffer);
/// Sorts x into `order_x`, and y into `order_y` unless it holds the same values as last time.
void prepare_orders(std::span<const float> x, std::span<const float> y, KernelWorkspace& workspace);
/// Keeps the finite pairs in the workspace; returns false when none was dropped (the
/// workspace copies are then left empty and the inputs can be read directly).
bool keep_finite_pairs(std::span<const float> x, std::span<const float> y, KernelWorkspace& workspace);
void rankdata_sorted(std::span<const float> values, std::span<const std::uint64_t> order, std::vector<float>& ranks);
std::uint64_t adaptive_bins_sorted(std::span<const float> values, std::span<const std::uint64_t> order,
                                   std::uint32_t bins, std::vector<std::uint64_t>& out);
/// The kernels on finite pairs after `prepare_orders` (the fixed-width one needs no order).
float spearman_sorted(std::span<const float> x, std::span<const float> y, KernelWorkspace& workspace);
float mutual_info_sorted(std::span<const float> x, std::span<const float> y, std::uint32_t bins,
                         KernelWorkspace& workspace);
float mutual_info_fixed_finite(std::span<const float> x, std::span<const float> y, std::uint32_t bins,
                               KernelWorkspace& workspace);

}  // namespace detail
}  // namespace tarnix::cpu
