#include "cpu/src/simd/covariance.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tarnix::cpu {
namespace {

// Lane 0 accumulates the even positions, lane 1 the odd ones; every lane operation is the
// scalar double operation, so the vector form is bit-identical to the two-sum definition.
typedef double Lanes __attribute__((vector_size(16)));

inline Lanes widen_pair(const float* p) noexcept { return Lanes{static_cast<double>(p[0]), static_cast<double>(p[1])}; }

// Pairs the totals pass sums between two looks for a non-finite value.
constexpr std::size_t FINITE_CHECK_PAIRS = 256;

struct PairTotals {
  double x;
  double y;
};

// A widened float cannot overflow a double sum, so a running total is non-finite exactly when
// one of the values added so far is, and stays so.
inline bool all_finite(Lanes a, Lanes b) noexcept { return std::isfinite(a[0] + a[1] + b[0] + b[1]); }

// The two-lane totals of x and y, or nothing once a non-finite value shows up (the pass stops
// at the end of the block that met it).
std::optional<PairTotals> two_lane_totals(const float* x, const float* y, std::size_t n) noexcept {
  Lanes sx{0.0, 0.0};
  Lanes sy{0.0, 0.0};
  const std::size_t pairs = n / 2;
  for (std::size_t start = 0; start < pairs; start += FINITE_CHECK_PAIRS) {
    const std::size_t end = std::min(pairs, start + FINITE_CHECK_PAIRS);
    for (std::size_t p = start; p < end; ++p) {
      sx += widen_pair(x + 2 * p);
      sy += widen_pair(y + 2 * p);
    }
    if (!all_finite(sx, sy)) return std::nullopt;
  }
  double tx = sx[0] + sx[1];
  double ty = sy[0] + sy[1];
  if (n % 2 != 0) {
    tx += static_cast<double>(x[n - 1]);
    ty += static_cast<double>(y[n - 1]);
  }
  if (!std::isfinite(tx) || !std::isfinite(ty)) return std::nullopt;
  return PairTotals{tx, ty};
}

void two_lane_centred(const float* x, const float* y, std::size_t n, PearsonSums& sums) noexcept {
  const Lanes mx{sums.mean_x, sums.mean_x};
  const Lanes my{sums.mean_y, sums.mean_y};
  Lanes sxx{0.0, 0.0};
  Lanes syy{0.0, 0.0};
  Lanes sxy{0.0, 0.0};
  const std::size_t pairs = n / 2;
  for (std::size_t p = 0; p < pairs; ++p) {
    const Lanes dx = widen_pair(x + 2 * p) - mx;
    const Lanes dy = widen_pair(y + 2 * p) - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  sums.sxx = sxx[0] + sxx[1];
  sums.syy = syy[0] + syy[1];
  sums.sxy = sxy[0] + sxy[1];
  if (n % 2 != 0) {
    const double dx = static_cast<double>(x[n - 1]) - sums.mean_x;
    const double dy = static_cast<double>(y[n - 1]) - sums.mean_y;
    sums.sxx += dx * dx;
    sums.syy += dy * dy;
    sums.sxy += dx * dy;
  }
}

// A dropped pair adds +0.0 instead of being skipped, which leaves a sum that started at +0.0
// unchanged (such a sum is never −0.0): every sum is still the sequential sum over the finite
// pairs alone, in position order, and the loops need no skip the compiler must keep.
PearsonSums finite_pair_sums(const float* x, const float* y, std::size_t n) noexcept {
  PearsonSums sums;
  double tx = 0.0;
  double ty = 0.0;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const bool keep = std::isfinite(x[i]) && std::isfinite(y[i]);
    tx += keep ? static_cast<double>(x[i]) : 0.0;
    ty += keep ? static_cast<double>(y[i]) : 0.0;
    count += keep ? 1 : 0;
  }
  if (count == 0) return sums;
  sums.count = count;
  sums.mean_x = tx / static_cast<double>(count);
  sums.mean_y = ty / static_cast<double>(count);
  for (std::size_t i = 0; i < n; ++i) {
    const bool keep = std::isfinite(x[i]) && std::isfinite(y[i]);
    const double dx = keep ? static_cast<double>(x[i]) - sums.mean_x : 0.0;
    const double dy = keep ? static_cast<double>(y[i]) - sums.mean_y : 0.0;
    sums.sxy += dx * dy;
    sums.sxx += dx * dx;
    sums.syy += dy * dy;
  }
  return sums;
}

}  // namespace

PearsonSums pearson_sums(std::span<const float> x, std::span<const float> y) noexcept {
  const std::size_t n = x.size();
  if (n == 0 || n != y.size()) return {};
  // The pass that forms the means also decides between the two paths.
  const std::optional<PairTotals> totals = two_lane_totals(x.data(), y.data(), n);
  if (!totals) return finite_pair_sums(x.data(), y.data(), n);
  PearsonSums sums;
  sums.count = n;
  sums.mean_x = totals->x / static_cast<double>(n);
  sums.mean_y = totals->y / static_cast<double>(n);
  two_lane_centred(x.data(), y.data(), n, sums);
  return sums;
}

double pearson_r(const PearsonSums& sums) noexcept {
  if (sums.count == 0) return 0.0;
  return pearson_r_from_sums(sums.sxx, sums.syy, sums.sxy);
}

double pearson_r_from_sums(double sxx, double syy, double sxy) noexcept {
  const double d = std::max(sxx * syy, 0.0);
  if (d == 0.0) return 0.0;
  return std::clamp(sxy / std::sqrt(d), -1.0, 1.0);
}

TwoLaneMoments two_lane_moments(std::span<const float> values) noexcept {
  const std::size_t n = values.size();
  const float* x = values.data();
  Lanes sum{0.0, 0.0};
  for (std::size_t p = 0; p < n / 2; ++p) sum += widen_pair(x + 2 * p);
  double total = sum[0] + sum[1];
  if (n % 2 != 0) total += static_cast<double>(x[n - 1]);
  if (n == 0 || !std::isfinite(total)) return {};
  TwoLaneMoments m{true, total / static_cast<double>(n), 0.0};
  const Lanes mean{m.mean, m.mean};
  Lanes squares{0.0, 0.0};
  for (std::size_t p = 0; p < n / 2; ++p) {
    const Lanes d = widen_pair(x + 2 * p) - mean;
    squares += d * d;
  }
  m.squares = squares[0] + squares[1];
  if (n % 2 != 0) {
    const double d = static_cast<double>(x[n - 1]) - m.mean;
    m.squares += d * d;
  }
  return m;
}

void two_lane_cross_sums(std::span<const float> x, double mean_x, std::span<const float* const> ys,
                         std::span<const double> means, std::span<double> out) noexcept {
  const std::size_t n = x.size();
  const std::size_t count = std::min(ys.size(), MAX_CROSS_SEQUENCES);
  Lanes mean_y[MAX_CROSS_SEQUENCES];
  Lanes acc[MAX_CROSS_SEQUENCES];
  for (std::size_t i = 0; i < count; ++i) {
    mean_y[i] = Lanes{means[i], means[i]};
    acc[i] = Lanes{0.0, 0.0};
  }
  const Lanes mx{mean_x, mean_x};
  for (std::size_t p = 0; p < n / 2; ++p) {
    const Lanes dx = widen_pair(x.data() + 2 * p) - mx;
    for (std::size_t i = 0; i < count; ++i) acc[i] += dx * (widen_pair(ys[i] + 2 * p) - mean_y[i]);
  }
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = acc[i][0] + acc[i][1];
    if (n % 2 != 0) {
      const double dx = static_cast<double>(x[n - 1]) - mean_x;
      const double dy = static_cast<double>(ys[i][n - 1]) - means[i];
      out[i] += dx * dy;
    }
  }
}

}  // namespace tarnix::cpu
