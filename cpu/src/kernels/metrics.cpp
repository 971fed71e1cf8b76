#include "cpu/src/kernels/metrics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "cpu/src/simd/covariance.h"

namespace tarnix::cpu {
namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr std::size_t RADIX_SORT_MIN = 1024;  // below this std::sort is as fast

// An unsigned key whose order is the order of the values: ±0 share a key, NaN sorts last.
inline std::uint32_t sort_key(float value) noexcept {
  if (value != value) return 0xFFFFFFFFu;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value == 0.0f ? 0.0f : value);
  return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

// Visits the runs of equal values of a sorted order as (first place, last place).
template <class Visit>
void for_each_run(std::span<const float> values, std::span<const std::uint64_t> order, Visit&& visit) {
  const std::size_t n = order.size();
  std::size_t s = 0;
  while (s < n) {
    const float value = values[order[s]];
    std::size_t e = s;
    while (e + 1 < n && values[order[e + 1]] == value) ++e;
    visit(s, e);
    s = e + 1;
  }
}

}  // namespace

std::uint32_t snap_mi_bins(std::uint32_t requested) noexcept {
  std::uint32_t snapped = MI_BIN_LADDER.front();
  for (const std::uint32_t v : MI_BIN_LADDER) {
    if (v <= requested) snapped = v;
  }
  return snapped;
}

bool is_mi_ladder_value(std::uint32_t bins) noexcept {
  return std::find(MI_BIN_LADDER.begin(), MI_BIN_LADDER.end(), bins) != MI_BIN_LADDER.end();
}

std::uint32_t sample_limited_mi_bins(std::uint32_t requested, std::uint64_t samples) noexcept {
  const std::uint32_t snapped = snap_mi_bins(requested);
  std::uint32_t chosen = MI_BIN_LADDER.front();
  for (const std::uint32_t v : MI_BIN_LADDER) {
    if (v <= snapped && samples >= 8 * static_cast<std::uint64_t>(v) * v) chosen = v;
  }
  return chosen;
}

namespace detail {

void sort_positions(std::span<const float> values, std::vector<std::uint64_t>& order,
                    std::vector<std::uint64_t>& buffer) {
  const std::size_t n = values.size();
  order.resize(n);
  if (n > 0xFFFFFFFFu) {
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [values](std::uint64_t a, std::uint64_t b) {
      const std::uint32_t ka = sort_key(values[a]);
      const std::uint32_t kb = sort_key(values[b]);
      return ka != kb ? ka < kb : a < b;
    });
    return;
  }
  // Key and position packed in one word, so ordering the words orders by (value, position).
  for (std::size_t i = 0; i < n; ++i) order[i] = (static_cast<std::uint64_t>(sort_key(values[i])) << 32) | i;
  if (n < RADIX_SORT_MIN) {
    std::sort(order.begin(), order.end());
  } else {
    // Positions start ascending and every pass is stable, so sorting the key bytes alone,
    // least significant first, yields the same words as a full sort.
    std::array<std::array<std::size_t, 256>, 4> counts{};
    for (const std::uint64_t word : order) {
      for (int d = 0; d < 4; ++d) ++counts[d][(word >> (32 + 8 * d)) & 0xFF];
    }
    buffer.resize(n);
    for (int d = 0; d < 4; ++d) {
      auto& count = counts[d];
      if (std::find(count.begin(), count.end(), n) != count.end()) continue;  // one digit value: no change
      std::size_t offset = 0;
      for (auto& c : count) offset += std::exchange(c, offset);
      for (const std::uint64_t word : order) buffer[count[(word >> (32 + 8 * d)) & 0xFF]++] = word;
      order.swap(buffer);
    }
  }
  for (auto& word : order) word &= 0xFFFFFFFFu;
}

void prepare_orders(std::span<const float> x, std::span<const float> y, KernelWorkspace& workspace) {
  sort_positions(x, workspace.order_x, workspace.sort_buffer);
  const bool same_y = workspace.y_order_ready && workspace.sorted_y.size() == y.size() &&
                      (y.empty() || std::memcmp(workspace.sorted_y.data(), y.data(), y.size_bytes()) == 0);
  if (same_y) return;
  workspace.sorted_y.assign(y.begin(), y.end());
  sort_positions(y, workspace.order_y, workspace.sort_buffer);
  workspace.y_order_ready = true;
  workspace.y_ranks_ready = false;
  workspace.y_bins_target = 0;
}

bool keep_finite_pairs(std::span<const float> x, std::span<const float> y, KernelWorkspace& workspace) {
  workspace.finite_x.clear();
  workspace.finite_y.clear();
  if (x.size() != y.size()) return true;
  const std::size_t n = x.size();
  std::size_t i = 0;
  while (i < n && std::isfinite(x[i]) && std::isfinite(y[i])) ++i;
  if (i == n) return false;
  workspace.finite_x.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(i));
  workspace.finite_y.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(i));
  for (; i < n; ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
    workspace.finite_x.push_back(x[i]);
    workspace.finite_y.push_back(y[i]);
  }
  return true;
}

void rankdata_sorted(std::span<const float> values, std::span<const std::uint64_t> order, std::vector<float>& ranks) {
  ranks.resize(values.size());
  for_each_run(values, order, [&](std::size_t s, std::size_t e) {
    const float rank = static_cast<float>(static_cast<std::uint64_t>(s) + e) * 0.5f;
    for (std::size_t p = s; p <= e; ++p) ranks[order[p]] = rank;
  });
}

std::uint64_t adaptive_bins_sorted(std::span<const float> values, std::span<const std::uint64_t> order,
                                   std::uint32_t bins, std::vector<std::uint64_t>& out) {
  const std::uint64_t n = values.size();
  out.resize(n);
  std::uint64_t distinct = 0;
  for_each_run(values, order, [&](std::size_t, std::size_t) { ++distinct; });
  if (n == 1 || distinct <= 1) {
    std::fill(out.begin(), out.end(), 0);
    return 1;
  }
  std::uint64_t bin = 0;
  if (bins < distinct) {
    // Quantile bins: a run's midpoint place picks its quantile; equal quantiles share a bin.
    // c × (s + e) < 96 × 2n, so 64 bits hold it unless n is astronomically large.
    const std::uint64_t c = std::min<std::uint64_t>(n, bins);
    const bool narrow = n < (std::uint64_t{1} << 56);
    bool first = true;
    Wide previous_q = 0;
    for_each_run(values, order, [&](std::size_t s, std::size_t e) {
      const Wide q = narrow ? Wide{c * (static_cast<std::uint64_t>(s) + e) / (2 * n)}
                            : Wide{c} * (static_cast<Wide>(s) + e) / (static_cast<Wide>(n) * 2);
      if (!first && q != previous_q) ++bin;
      first = false;
      previous_q = q;
      for (std::size_t p = s; p <= e; ++p) out[order[p]] = bin;
    });
    return bin + 1;
  }
  for_each_run(values, order, [&](std::size_t s, std::size_t e) {
    for (std::size_t p = s; p <= e; ++p) out[order[p]] = bin;
    ++bin;
  });
  return distinct;
}

float spearman_sorted(std::span<const float> x, std::span<const float> y, KernelWorkspace& workspace) {
  if (x.empty()) return 0.0f;
  rankdata_sorted(x, workspace.order_x, workspace.ranks_x);
  if (!workspace.y_ranks_ready) {
    rankdata_sorted(y, workspace.order_y, workspace.ranks_y);
    workspace.y_ranks_ready = true;
  }
  return static_cast<float>(pearson_r(pearson_sums(workspace.ranks_x, workspace.ranks_y)));
}

float mutual_info_sorted(std::span<const float> x, std::span<const float> y, std::uint32_t bins,
                         KernelWorkspace& workspace) {
  const std::size_t n = x.size();
  if (n <= 1) return 0.0f;
  const auto& ox = workspace.order_x;
  const auto& oy = workspace.order_y;
  if (x[ox.front()] == x[ox.back()] || y[oy.front()] == y[oy.back()]) return 0.0f;

  const std::uint32_t target_bins = sample_limited_mi_bins(bins, n);
  const std::uint64_t kx = adaptive_bins_sorted(x, ox, target_bins, workspace.bins_x);
  if (workspace.y_bins_target != target_bins) {
    workspace.y_bin_count = adaptive_bins_sorted(y, oy, target_bins, workspace.bins_y);
    workspace.y_bins_target = target_bins;
  }
  const std::uint64_t ky = workspace.y_bin_count;
  if (kx <= 1 || ky <= 1) return 0.0f;

  auto& cells = workspace.cells;
  cells.assign(kx * ky, 0.0);
  for (std::size_t i = 0; i < n; ++i) cells[workspace.bins_x[i] * ky + workspace.bins_y[i]] += 1.0;
  double total = 0.0;
  for (const double c : cells) total += c;
  if (total <= 0.0) return 0.0f;

  auto& row_sums = workspace.row_sums;
  auto& column_sums = workspace.column_sums;
  row_sums.assign(kx, 0.0);
  column_sums.assign(ky, 0.0);
  for (std::uint64_t bx = 0; bx < kx; ++bx) {
    for (std::uint64_t by = 0; by < ky; ++by) {
      row_sums[bx] += cells[bx * ky + by];
      column_sums[by] += cells[bx * ky + by];
    }
  }
  const auto l = static_cast<std::uint64_t>(std::count_if(row_sums.begin(), row_sums.end(), [](double s) { return s > 0.0; }));
  const auto m =
      static_cast<std::uint64_t>(std::count_if(column_sums.begin(), column_sums.end(), [](double s) { return s > 0.0; }));
  if (l < 2 || m < 2) return 0.0f;

  const double w = 1.0 / total;
  double sum = 0.0;
  for (std::uint64_t bx = 0; bx < kx; ++bx) {
    for (std::uint64_t by = 0; by < ky; ++by) {
      const double c = cells[bx * ky + by];
      if (!(c > 0.0)) continue;
      const double p = w * c;
      const double q = (w * row_sums[bx]) * (w * column_sums[by]);
      if (q > 0.0) sum += p * std::log(p / q);
    }
  }
  const double correction = static_cast<double>((m - 1) * (l - 1)) / (2.0 * total);
  return static_cast<float>(std::max(sum - correction, 0.0));
}

float mutual_info_fixed_finite(std::span<const float> x, std::span<const float> y, std::uint32_t bins,
                               KernelWorkspace& workspace) {
  const std::uint32_t b = snap_mi_bins(bins);
  const std::size_t n = x.size();
  if (n <= 1) return 0.0f;
  const auto [min_x, max_x] = std::minmax_element(x.begin(), x.end());
  const auto [min_y, max_y] = std::minmax_element(y.begin(), y.end());
  if (*min_x >= *max_x || *max_y <= *min_y) return 0.0f;

  if (!workspace.histogram) workspace.histogram = std::make_unique<FixedWidthHistogram>();
  FixedWidthHistogram& h = *workspace.histogram;
  fill_fixed_width_histogram(x, y, b, *min_x, *max_x, *min_y, *max_y, h);

  const double f = static_cast<double>(n);
  double sum = 0.0;
  std::uint64_t kx = 0;
  std::uint64_t ky = 0;
  for (std::uint32_t by = 0; by < b; ++by) ky += h.y[by] > 0 ? 1 : 0;
  for (std::uint32_t bx = 0; bx < b; ++bx) {
    const std::uint32_t hx = h.x[bx];
    if (hx == 0) continue;
    ++kx;
    for (std::uint32_t by = 0; by < b; ++by) {
      const std::uint32_t k = h.joint[static_cast<std::size_t>(bx) * b + by];
      const std::uint32_t j = h.y[by];
      if (k == 0 || j == 0) continue;
      const double pk = static_cast<double>(k) / f;
      sum += pk * std::log(pk / ((static_cast<double>(hx) / f) * (static_cast<double>(j) / f)));
    }
  }
  const double correction =
      kx > 0 && ky > 0 ? static_cast<double>((kx - 1) * (ky - 1)) / (2.0 * f) : 0.0;
  const std::uint64_t smaller = std::min(kx, ky);
  if (smaller < 2) return 0.0f;
  return static_cast<float>(std::max(sum - correction, 0.0) / std::log(static_cast<double>(smaller)));
}

}  // namespace detail

FinitePairs finite_pairs(std::span<const float> x, std::span<const float> y) {
  FinitePairs pairs;
  if (x.size() != y.size()) return pairs;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
    pairs.x.push_back(x[i]);
    pairs.y.push_back(y[i]);
  }
  return pairs;
}

std::vector<float> rankdata(std::span<const float> values) {
  std::vector<std::uint64_t> order;
  std::vector<std::uint64_t> buffer;
  detail::sort_positions(values, order, buffer);
  std::vector<float> ranks;
  detail::rankdata_sorted(values, order, ranks);
  return ranks;
}

AdaptiveBins adaptive_bin_indices(std::span<const float> values, std::uint32_t bins) {
  std::vector<std::uint64_t> order;
  std::vector<std::uint64_t> buffer;
  detail::sort_positions(values, order, buffer);
  AdaptiveBins result;
  result.count = detail::adaptive_bins_sorted(values, order, bins, result.bins);
  return result;
}

namespace {

// The finite pairs of (x, y) as spans: the inputs themselves when nothing was dropped.
struct FiniteView {
  std::span<const float> x;
  std::span<const float> y;
};
FiniteView finite_view(std::span<const float> x, std::span<const float> y, KernelWorkspace& workspace) {
  if (detail::keep_finite_pairs(x, y, workspace)) return {workspace.finite_x, workspace.finite_y};
  return {x, y};
}

}  // namespace

float spearman(std::span<const float> x, std::span<const float> y) {
  KernelWorkspace workspace;
  const FiniteView pairs = finite_view(x, y, workspace);
  detail::prepare_orders(pairs.x, pairs.y, workspace);
  return detail::spearman_sorted(pairs.x, pairs.y, workspace);
}

float mutual_info(std::span<const float> x, std::span<const float> y, std::uint32_t bins) {
  KernelWorkspace workspace;
  const FiniteView pairs = finite_view(x, y, workspace);
  detail::prepare_orders(pairs.x, pairs.y, workspace);
  return detail::mutual_info_sorted(pairs.x, pairs.y, bins, workspace);
}

float mutual_info_fixed(std::span<const float> x, std::span<const float> y, std::uint32_t bins) {
  KernelWorkspace workspace;
  const FiniteView pairs = finite_view(x, y, workspace);
  return detail::mutual_info_fixed_finite(pairs.x, pairs.y, bins, workspace);
}

}  // namespace tarnix::cpu
