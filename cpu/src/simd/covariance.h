#pragma once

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

}  // namespace tarnix::cpu
