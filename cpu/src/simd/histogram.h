#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tarnix::cpu {

/// Largest bin count of the MI kernels.
inline constexpr std::uint32_t MAX_MI_BINS = 96;

/// Fixed-size count tables of the fixed-width MI: per x bin, per y bin and joint
/// (x_bin × b + y_bin), at most 96 bins per axis.
struct FixedWidthHistogram {
  std::array<std::uint32_t, MAX_MI_BINS> x{};
  std::array<std::uint32_t, MAX_MI_BINS> y{};
  std::array<std::uint32_t, MAX_MI_BINS * MAX_MI_BINS> joint{};
};

/// The bin of `value` on an axis of `bins` bins starting at `min` with `scale` = bins / range,
/// all in 32-bit float: u = scale × (value − min); 0 when u is not positive, bins − 1 when
/// u ≥ bins − 1 or u is not finite, else u truncated toward zero.
[[nodiscard]] inline std::uint32_t fixed_width_bin(float value, float min, float scale, std::uint32_t bins) noexcept {
  const float u = scale * (value - min);
  if (!(u > 0.0f)) return 0;
  if (!(u < static_cast<float>(bins - 1))) return bins - 1;  // also +infinity
  return static_cast<std::uint32_t>(u);
}

/// Counts the pairs of (x, y) (equal lengths, all finite) into `histogram`, `bins` ≤ 96 per
/// axis, over the ranges [min_x, max_x] and [min_y, max_y]; only the first `bins` entries
/// of each table (bins × bins of the joint one) are cleared and used.
void fill_fixed_width_histogram(std::span<const float> x, std::span<const float> y, std::uint32_t bins, float min_x,
                                float max_x, float min_y, float max_y, FixedWidthHistogram& histogram) noexcept;

}  // namespace tarnix::cpu
