/*
 * Bins each (x, y) pair with fixed_width_bin on two fixed-width axes and counts it three times:
 * once per axis and once in the joint table of the caller's FixedWidthHistogram.
 */
#include "cpu/src/simd/histogram.h"

#include <algorithm>

namespace tarnix::cpu {

void fill_fixed_width_histogram(std::span<const float> x, std::span<const float> y, std::uint32_t bins, float min_x,
                                float max_x, float min_y, float max_y, FixedWidthHistogram& histogram) noexcept {
  std::fill_n(histogram.x.begin(), bins, 0u);
  std::fill_n(histogram.y.begin(), bins, 0u);
  std::fill_n(histogram.joint.begin(), static_cast<std::size_t>(bins) * bins, 0u);
  const float b = static_cast<float>(bins);
  // The scale is bins over range in 32-bit float, the form fixed_width_bin takes: 8 bins over [0,
  // 4] give 2, so 1.7 maps to u = 3.4 and lands in bin 3.
  const float scale_x = b / (max_x - min_x);
  const float scale_y = b / (max_y - min_y);
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t bx = fixed_width_bin(x[i], min_x, scale_x, bins);
    const std::uint32_t by = fixed_width_bin(y[i], min_y, scale_y, bins);
    ++histogram.x[bx];
    ++histogram.y[by];
    // The joint table is row-major by x bin: with 96 bins, bx 2 and by 5 increment entry 2 × 96 +
    // 5 = 197.
    ++histogram.joint[static_cast<std::size_t>(bx) * bins + by];
  }
}

}  // namespace tarnix::cpu
