#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnix::cpu {

/// Centred sums of a pair of sequences; `count` 0 means no usable pair and all fields 0.
struct PearsonSums {
  std::uint64_t count = 0;
  double mean_x = 0.0;
  double mean_y = 0.0;
  double sxx = 0.0;
  double syy = 0.0;
  double sxy = 0.0;
};

/// Pearson sums of (x, y) in 64-bit float. When every value is finite each sum runs in two
/// partial sums, over even and over odd positions, added (even + odd) at the end, with the
/// last value of an odd length added after that. Otherwise only the pairs where both values
/// are finite are used, in two sequential passes. Empty or unequal lengths give all zeros.
[[nodiscard]] PearsonSums pearson_sums(std::span<const float> x, std::span<const float> y) noexcept;

/// r = sxy / √max(sxx × syy, 0) clamped to [−1, 1]; 0 when no pair was used or the
/// product is 0.
[[nodiscard]] double pearson_r(const PearsonSums& sums) noexcept;

/// The same r from centred sums alone.
[[nodiscard]] double pearson_r_from_sums(double sxx, double syy, double sxy) noexcept;

/// Mean and centred sum of squares of one all-finite sequence, in the two-lane order of
/// `pearson_sums` (so they equal its `mean_x` and `sxx` bit for bit).
struct TwoLaneMoments {
  bool finite = false;  ///< false (other fields 0) when the sequence is empty or holds a non-finite value
  double mean = 0.0;
  double squares = 0.0;
};
[[nodiscard]] TwoLaneMoments two_lane_moments(std::span<const float> values) noexcept;

/// Most sequences `two_lane_cross_sums` takes in one pass.
inline constexpr std::size_t MAX_CROSS_SEQUENCES = 8;

/// Centred cross sums Σ (x − mean_x)(y_i − mean_i) of one sequence against up to
/// MAX_CROSS_SEQUENCES others of its length, each in the two-lane order of `pearson_sums`
/// (equal to its `sxy` bit for bit); independent accumulators keep the pass from waiting on
/// one addition chain.
void two_lane_cross_sums(std::span<const float> x, double mean_x, std::span<const float* const> ys,
                         std::span<const double> means, std::span<double> out) noexcept;

}  // namespace tarnix::cpu
