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

/// Positions of a sequence sorted by (value, position), with the sort key of the value at
/// each sorted place; equal keys mean equal values (±0 share a key), except that NaNs, which
/// sort last, are never equal to each other.
struct SortedPositions {
  std::vector<std::uint64_t> order;
  std::vector<std::uint32_t> keys;
};

/// Buffers the kernels reuse from call to call (they keep their capacity). One sorted order
/// per sequence serves both the ranks of Spearman and the quantile bins of MI. The y side is
/// the target, the same from one combination to the next: it is sorted once, and when a
/// combination drops positions the order of the kept ones is read off that sort instead of
/// sorting again. Ranks and bins of the whole target are kept while no position is dropped.
struct KernelWorkspace {
  std::vector<float> finite_x;
  std::vector<float> finite_y;
  SortedPositions sorted_x;          ///< order of the current x sequence
  std::vector<float> target;         ///< the target `target_sorted` belongs to
  SortedPositions target_sorted;
  bool target_ready = false;
  bool y_filtered = false;           ///< y is the target less some positions: its order is `filtered_y`
  SortedPositions filtered_y;
  std::vector<std::uint64_t> kept_index;  ///< position in the kept sequence, per target position
  bool y_ranks_ready = false;        ///< `ranks_y` belongs to the current y
  std::uint32_t y_bins_target = 0;   ///< bin target `bins_y` was built for; 0 when none
  std::uint64_t y_bin_count = 0;
  std::vector<std::uint64_t> sort_buffer;
  std::vector<float> ranks_x;
  std::vector<float> ranks_y;
  std::vector<std::uint8_t> bins_x;  ///< MI bins, below 96
  std::vector<std::uint8_t> bins_y;
  std::vector<double> cells;
  std::vector<double> row_sums;
  std::vector<double> column_sums;
  std::unique_ptr<FixedWidthHistogram> histogram;
};

/// Building blocks over prepared inputs, shared by the public kernels and the scoring step.
namespace detail {

/// Sorts the positions 0..n−1 of `values` by value ascending, ties (and NaN, which sorts
/// last) by position ascending; `buffer` is scratch space.
void sort_positions(std::span<const float> values, SortedPositions& sorted, std::vector<std::uint64_t>& buffer);
/// The sorted orders of the finite pairs `kept_x`, `kept_y` of (x, y): `kept_x` is sorted;
/// the order of `kept_y` is read off the sorted y (sorted anew only when y holds other values
/// than last time) by skipping the positions that were dropped, which is the order a sort of
/// `kept_y` by (value, position) gives. `dropped` tells whether any pair was dropped.
void prepare_orders(std::span<const float> x, std::span<const float> y, std::span<const float> kept_x, bool dropped,
                    KernelWorkspace& workspace);
/// The sorted order of y as `prepare_orders` left it.
const SortedPositions& y_order(const KernelWorkspace& workspace) noexcept;
/// Keeps the finite pairs in the workspace; returns false when none was dropped (the
/// workspace copies are then left empty and the inputs can be read directly).
bool keep_finite_pairs(std::span<const float> x, std::span<const float> y, KernelWorkspace& workspace);
void rankdata_sorted(const SortedPositions& sorted, std::vector<float>& ranks);
/// Bins of a sorted sequence (see `adaptive_bin_indices`). Every bin number is below `bins`
/// (or 0), so std::uint8_t holds the bins of the MI ladder; instantiated for it and for
/// std::uint64_t.
template <class Bin>
std::uint64_t adaptive_bins_sorted(const SortedPositions& sorted, std::uint32_t bins, std::vector<Bin>& out);
/// The kernels on the finite pairs sorted by `prepare_orders`; the fixed-width one needs no
/// order and takes the pairs themselves.
float spearman_sorted(KernelWorkspace& workspace);
float mutual_info_sorted(std::uint32_t bins, KernelWorkspace& workspace);
float mutual_info_fixed_finite(std::span<const float> x, std::span<const float> y, std::uint32_t bins,
                               KernelWorkspace& workspace);

}  // namespace detail
}  // namespace tarnix::cpu
