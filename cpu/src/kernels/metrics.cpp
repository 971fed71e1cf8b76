/*
 * Computes Spearman correlation and two mutual-information estimates over paired float sequences.
 * Pairs with a non-finite value are dropped by `keep_finite_pairs`. `sort_positions` then orders
 * each sequence by (value, position) into a `SortedPositions`, and that one order yields both
 * average ranks for Spearman and quantile bins for MI. `KernelWorkspace` keeps the target's sort,
 * ranks and bins across calls, so a target repeated from combination to combination is sorted,
 * ranked and binned once. `prepare_orders` must run before `spearman_sorted` or
 * `mutual_info_sorted`, and it clears the cached y state whenever the target or the dropped set
 * may differ. The fixed-width MI path needs no sort and uses a histogram instead.
 */
#include "cpu/src/kernels/metrics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "cpu/src/simd/covariance.h"

namespace tarnix::cpu {
namespace {

// 128-bit unsigned, so c × (s + e) in the quantile binning cannot overflow 64 bits.
__extension__ typedef unsigned __int128 Wide;

constexpr std::size_t RADIX_SORT_MIN = 1024;  // below this std::sort is as fast
constexpr int RADIX_DIGIT_BITS = 8;  // wider digits save a pass but scatter to too many places
constexpr std::size_t RADIX_DIGITS = 1u << RADIX_DIGIT_BITS;
// The largest possible key, so NaN sorts after every other value, including +∞.
constexpr std::uint32_t NAN_KEY = 0xFFFFFFFFu;
// All ones, which no kept index can equal, marks a dropped position in `kept_index`.
constexpr std::uint64_t DROPPED = ~std::uint64_t{0};

// An unsigned key whose order is the order of the values: ±0 share a key, NaN sorts last
// and no other value has its key.
inline std::uint32_t sort_key(float value) noexcept {
  // True only for NaN.
  if (value != value) return NAN_KEY;
  // Maps −0 to +0 so both share a key.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value == 0.0f ? 0.0f : value);
  // Flipping all bits of a negative reverses their order, and setting the top bit of a
  // non-negative lifts it above every negative. For example, −1.0f maps to 0x407FFFFF, 0.0f to
  // 0x80000000 and 1.0f to 0xBF800000.
  return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

// Visits the runs of equal values of a sorted sequence as (first place, last place). Equal
// keys are equal values, except NaNs, each of which is a run of its own.
template <class Visit>
void for_each_run(const SortedPositions& sorted, Visit&& visit) {
  const std::vector<std::uint32_t>& keys = sorted.keys;
  const std::size_t n = keys.size();
  std::size_t s = 0;
  while (s < n) {
    const std::uint32_t key = keys[s];
    std::size_t e = s;
    // A NaN never extends a run, so each NaN gets its own rank and bin.
    if (key != NAN_KEY) {
      while (e + 1 < n && keys[e + 1] == key) ++e;
    }
    visit(s, e);
    s = e + 1;
  }
}

}  // namespace

std::uint32_t snap_mi_bins(std::uint32_t requested) noexcept {
  // The ladder ascends, so this ends at the last value not above the request. 50 gives 48, 1000
  // gives 96, and 0 or 1 give 2.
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
    // With a request of 96 and 10000 samples: 8 × 32² = 8192 fits but 8 × 48² = 18432 does not, so
    // 32 is chosen. Any sample count below 32 still gets 2.
    if (v <= snapped && samples >= 8 * static_cast<std::uint64_t>(v) * v) chosen = v;
  }
  return chosen;
}

namespace detail {

void sort_positions(std::span<const float> values, SortedPositions& sorted, std::vector<std::uint64_t>& buffer) {
  const std::size_t n = values.size();
  std::vector<std::uint64_t>& order = sorted.order;
  std::vector<std::uint32_t>& keys = sorted.keys;
  order.resize(n);
  keys.resize(n);
  // Above 2³² elements the position no longer fits the low word, so a comparator sort computes
  // keys on the fly with the same (key, position) order.
  if (n > 0xFFFFFFFFu) {
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [values](std::uint64_t a, std::uint64_t b) {
      const std::uint32_t ka = sort_key(values[a]);
      const std::uint32_t kb = sort_key(values[b]);
      return ka != kb ? ka < kb : a < b;
    });
    for (std::size_t p = 0; p < n; ++p) keys[p] = sort_key(values[order[p]]);
    return;
  }
  // Key and position packed in one word, so ordering the words orders by (value, position).
  for (std::size_t i = 0; i < n; ++i) order[i] = (static_cast<std::uint64_t>(sort_key(values[i])) << 32) | i;
  if (n < RADIX_SORT_MIN) {
    std::sort(order.begin(), order.end());
  } else {
    // Positions start ascending and every pass is stable, so sorting the key digits alone,
    // least significant first, yields the same words as a full sort.
    constexpr int passes = 32 / RADIX_DIGIT_BITS;
    // All four digit histograms are counted in a single pass over the words.
    std::array<std::array<std::uint32_t, RADIX_DIGITS>, passes> counts{};
    const auto digit = [](std::uint64_t word, int d) {
      // Digit d is key bits 8d..8d+7 of the upper half. Positions are never sorted on, because
      // stable passes keep them in their starting order.
      return static_cast<std::size_t>(word >> (32 + RADIX_DIGIT_BITS * d)) & (RADIX_DIGITS - 1);
    };
    for (const std::uint64_t word : order) {
      for (int d = 0; d < passes; ++d) ++counts[d][digit(word, d)];
    }
    buffer.resize(n);
    for (int d = 0; d < passes; ++d) {
      auto& count = counts[d];
      // When every word has the same digit, the pass would not move anything. Counts fit uint32
      // because n ≤ 0xFFFFFFFF here.
      if (count[digit(order[0], d)] == n) continue;  // one digit value: no change
      std::uint32_t offset = 0;
      // Turns counts into an exclusive prefix sum of starting slots: counts {3, 0, 2} become {0,
      // 3, 3}.
      for (auto& c : count) offset += std::exchange(c, offset);
      for (const std::uint64_t word : order) buffer[count[digit(word, d)]++] = word;
      // The pass output becomes `order`, and the old array is the scratch for the next pass.
      order.swap(buffer);
    }
  }
  for (std::size_t p = 0; p < n; ++p) {
    // Splits each word back into its key and its position.
    keys[p] = static_cast<std::uint32_t>(order[p] >> 32);
    order[p] &= 0xFFFFFFFFu;
  }
}

// x is sorted anew on every call. The target's sort is reused while y holds the same bytes as the
// cached target.
void prepare_orders(std::span<const float> x, std::span<const float> y, std::span<const float> kept_x, bool dropped,
                    KernelWorkspace& workspace) {
  sort_positions(kept_x, workspace.sorted_x, workspace.sort_buffer);
  // A bytewise comparison, so only an identical y reuses the sort; the empty check keeps `memcmp`
  // off empty data.
  const bool same_target = workspace.target_ready && workspace.target.size() == y.size() &&
                           (y.empty() || std::memcmp(workspace.target.data(), y.data(), y.size_bytes()) == 0);
  // A new target invalidates every rank and bin derived from the old one.
  if (!same_target) {
    workspace.target.assign(y.begin(), y.end());
    sort_positions(y, workspace.target_sorted, workspace.sort_buffer);
    workspace.target_ready = true;
    workspace.y_filtered = false;
    workspace.y_ranks_ready = false;
    workspace.y_bins_target = 0;
  }
  // With nothing dropped, y's order is the whole target's. Ranks or bins left from a filtered call
  // belong to another sequence and are cleared.
  if (!dropped) {
    if (workspace.y_filtered) {
      workspace.y_filtered = false;
      workspace.y_ranks_ready = false;
      workspace.y_bins_target = 0;
    }
    return;
  }
  // A dropping call always invalidates ranks and bins, since the dropped set can change between
  // combinations.
  workspace.y_filtered = true;
  workspace.y_ranks_ready = false;
  workspace.y_bins_target = 0;
  SortedPositions& out = workspace.filtered_y;
  out.order.clear();
  out.keys.clear();
  // Mismatched lengths keep no pair, so the filtered order stays empty.
  if (x.size() != y.size()) return;  // nothing was kept

  // Kept positions keep their relative order, so the target's (value, position) order with
  // the dropped positions skipped is the (value, kept position) order of the kept values.
  const std::size_t n = y.size();
  std::vector<std::uint64_t>& index = workspace.kept_index;
  index.resize(n);
  std::uint64_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const bool keep = std::isfinite(x[i]) && std::isfinite(y[i]);
    // Maps each target position to its place among the kept ones: keep flags 1, 0, 1 give 0,
    // DROPPED, 1.
    index[i] = keep ? kept : DROPPED;
    kept += keep ? 1 : 0;
  }
  out.order.resize(kept);
  out.keys.resize(kept);
  const SortedPositions& full = workspace.target_sorted;
  std::size_t m = 0;
  for (std::size_t p = 0; p < n; ++p) {
    // Walks the full sorted target and keeps each surviving position under its kept index, with
    // its key.
    const std::uint64_t j = index[full.order[p]];
    if (j == DROPPED) continue;
    out.order[m] = j;
    out.keys[m] = full.keys[p];
    ++m;
  }
}

const SortedPositions& y_order(const KernelWorkspace& workspace) noexcept {
  return workspace.y_filtered ? workspace.filtered_y : workspace.target_sorted;
}

bool keep_finite_pairs(std::span<const float> x, std::span<const float> y, KernelWorkspace& workspace) {
  workspace.finite_x.clear();
  workspace.finite_y.clear();
  // Mismatched lengths report a drop with empty copies, so callers see no pairs.
  if (x.size() != y.size()) return true;
  const std::size_t n = x.size();
  std::size_t i = 0;
  while (i < n && std::isfinite(x[i]) && std::isfinite(y[i])) ++i;
  if (i == n) return false;
  // Every pair is written and the write position only moves past the finite ones.
  workspace.finite_x.resize(n);
  workspace.finite_y.resize(n);
  float* fx = workspace.finite_x.data();
  float* fy = workspace.finite_y.data();
  std::copy_n(x.begin(), i, fx);
  std::copy_n(y.begin(), i, fy);
  std::size_t kept = i;
  for (; i < n; ++i) {
    // Branch-free compaction: every pair is written at `kept`, and a non-finite one is overwritten
    // by the next pair or cut off by the final resize.
    fx[kept] = x[i];
    fy[kept] = y[i];
    kept += std::isfinite(x[i]) && std::isfinite(y[i]) ? 1 : 0;
  }
  workspace.finite_x.resize(kept);
  workspace.finite_y.resize(kept);
  return true;
}

void rankdata_sorted(const SortedPositions& sorted, std::vector<float>& ranks) {
  ranks.resize(sorted.order.size());
  for_each_run(sorted, [&](std::size_t s, std::size_t e) {
    // Summed as integers before conversion: a run at places 2..4 ranks 3.0.
    const float rank = static_cast<float>(static_cast<std::uint64_t>(s) + e) * 0.5f;
    for (std::size_t p = s; p <= e; ++p) ranks[sorted.order[p]] = rank;
  });
}

template <class Bin>
std::uint64_t adaptive_bins_sorted(const SortedPositions& sorted, std::uint32_t bins, std::vector<Bin>& out) {
  const std::uint64_t n = sorted.order.size();
  const std::vector<std::uint64_t>& order = sorted.order;
  out.resize(n);
  std::uint64_t distinct = 0;
  // Counts runs first to choose between dense bins and quantile bins.
  for_each_run(sorted, [&](std::size_t, std::size_t) { ++distinct; });
  // A single value, or all values equal, all go in bin 0 with one bin.
  if (n == 1 || distinct <= 1) {
    std::fill(out.begin(), out.end(), Bin{0});
    return 1;
  }
  std::uint64_t bin = 0;
  if (bins < distinct) {
    // Quantile bins: a run's midpoint place picks its quantile q = ⌊c (s + e) / 2n⌋, and
    // equal quantiles share a bin. q never decreases from run to run, so it changes exactly
    // when c (s + e) reaches the next multiple of 2n: one division per bin, not per run.
    const Wide c = std::min<std::uint64_t>(n, bins);
    const Wide two_n = static_cast<Wide>(n) * 2;
    Wide next_boundary = 0;
    bool first = true;
    for_each_run(sorted, [&](std::size_t s, std::size_t e) {
      const Wide scaled = c * (static_cast<Wide>(s) + e);
      if (first || scaled >= next_boundary) {
        if (!first) ++bin;
        first = false;
        // The smallest multiple of 2n above `scaled`: at place 3 of that example, scaled 24 ≥ 20
        // opens bin 1, and the next boundary is 40.
        next_boundary = (scaled / two_n + 1) * two_n;
      }
      for (std::size_t p = s; p <= e; ++p) out[order[p]] = static_cast<Bin>(bin);
    });
    // Large runs can skip quantiles, so fewer than c bins may be used; the returned count is the
    // bins actually used.
    return bin + 1;
  }
  // Dense path: each distinct value gets the next bin, in sorted order.
  for_each_run(sorted, [&](std::size_t s, std::size_t e) {
    for (std::size_t p = s; p <= e; ++p) out[order[p]] = static_cast<Bin>(bin);
    ++bin;
  });
  return distinct;
}

// Explicit instantiations, so the template's definition can stay in this file.
template std::uint64_t adaptive_bins_sorted(const SortedPositions&, std::uint32_t, std::vector<std::uint8_t>&);
template std::uint64_t adaptive_bins_sorted(const SortedPositions&, std::uint32_t, std::vector<std::uint64_t>&);

float spearman_sorted(KernelWorkspace& workspace) {
  // No finite pair gives 0.
  if (workspace.sorted_x.order.empty()) return 0.0f;
  rankdata_sorted(workspace.sorted_x, workspace.ranks_x);
  // Target ranks are reused until `prepare_orders` clears the flag.
  if (!workspace.y_ranks_ready) {
    rankdata_sorted(y_order(workspace), workspace.ranks_y);
    workspace.y_ranks_ready = true;
  }
  // Pearson correlation of the two rank vectors is the Spearman correlation.
  return static_cast<float>(pearson_r(pearson_sums(workspace.ranks_x, workspace.ranks_y)));
}

static_assert(MI_BIN_LADDER.back() <= 256, "MI bins are kept as bytes");

float mutual_info_sorted(std::uint32_t bins, KernelWorkspace& workspace) {
  const std::size_t n = workspace.sorted_x.order.size();
  if (n <= 1) return 0.0f;
  const SortedPositions& sx = workspace.sorted_x;
  const SortedPositions& sy = y_order(workspace);
  // Keys are sorted, so equal first and last keys mean a constant sequence, which gives 0.
  if (sx.keys.front() == sx.keys.back() || sy.keys.front() == sy.keys.back()) return 0.0f;

  // The bin count is also limited by the sample count: 100 samples allow 2 bins, since 8 × 4² =
  // 128 > 100.
  const std::uint32_t target_bins = sample_limited_mi_bins(bins, n);
  const std::uint64_t kx = adaptive_bins_sorted(sx, target_bins, workspace.bins_x);
  // y bins are rebuilt only when the bin target changes; `prepare_orders` resets it to 0 to force
  // a rebuild.
  if (workspace.y_bins_target != target_bins) {
    workspace.y_bin_count = adaptive_bins_sorted(sy, target_bins, workspace.bins_y);
    workspace.y_bins_target = target_bins;
  }
  const std::uint64_t ky = workspace.y_bin_count;
  if (kx <= 1 || ky <= 1) return 0.0f;

  auto& cells = workspace.cells;
  cells.assign(kx * ky, 0.0);
  const std::uint8_t* bx = workspace.bins_x.data();
  const std::uint8_t* by = workspace.bins_y.data();
  // Joint counts in a row-major kx × ky grid.
  for (std::size_t i = 0; i < n; ++i) cells[bx[i] * ky + by[i]] += 1.0;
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
  // l and m count the occupied x and y bins, which set the correction below.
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
      // Adds p·ln(p / (pₓ·p_y)), so the sum is in nats.
      if (q > 0.0) sum += p * std::log(p / q);
    }
  }
  // Subtracts (l − 1)(m − 1) / 2N: with 4 and 3 occupied bins and N = 200, that is 6 / 400 =
  // 0.015. The result is clamped at 0.
  const double correction = static_cast<double>((m - 1) * (l - 1)) / (2.0 * total);
  return static_cast<float>(std::max(sum - correction, 0.0));
}

float mutual_info_fixed_finite(std::span<const float> x, std::span<const float> y, std::uint32_t bins,
                               KernelWorkspace& workspace) {
  // Snapped down to the ladder, with no limit from the sample count as in the adaptive path.
  const std::uint32_t b = snap_mi_bins(bins);
  const std::size_t n = x.size();
  if (n <= 1) return 0.0f;
  const auto [min_x, max_x] = std::minmax_element(x.begin(), x.end());
  const auto [min_y, max_y] = std::minmax_element(y.begin(), y.end());
  // A constant x or y gives 0. The n ≤ 1 check above keeps empty input from reaching the min/max
  // reads.
  if (*min_x >= *max_x || *max_y <= *min_y) return 0.0f;

  // Allocated on first use and reused for the workspace's later calls.
  if (!workspace.histogram) workspace.histogram = std::make_unique<FixedWidthHistogram>();
  FixedWidthHistogram& h = *workspace.histogram;
  fill_fixed_width_histogram(x, y, b, *min_x, *max_x, *min_y, *max_y, h);

  const double f = static_cast<double>(n);
  double sum = 0.0;
  std::uint64_t kx = 0;
  std::uint64_t ky = 0;
  // ky counts occupied y bins, and kx is counted in the loop below.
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
  // Divided by the log of the smaller occupied count: with 8 occupied x bins and 5 occupied y
  // bins, the result is divided by ln 5.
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
  SortedPositions sorted;
  std::vector<std::uint64_t> buffer;
  detail::sort_positions(values, sorted, buffer);
  std::vector<float> ranks;
  detail::rankdata_sorted(sorted, ranks);
  return ranks;
}

AdaptiveBins adaptive_bin_indices(std::span<const float> values, std::uint32_t bins) {
  SortedPositions sorted;
  std::vector<std::uint64_t> buffer;
  detail::sort_positions(values, sorted, buffer);
  AdaptiveBins result;
  result.count = detail::adaptive_bins_sorted(sorted, bins, result.bins);
  return result;
}

namespace {

// The finite pairs of (x, y), sorted, in `workspace`.
void sort_finite_pairs(std::span<const float> x, std::span<const float> y, KernelWorkspace& workspace) {
  const bool dropped = detail::keep_finite_pairs(x, y, workspace);
  // Sorts the compacted copy of x when pairs were dropped, else x itself.
  detail::prepare_orders(x, y, dropped ? std::span<const float>(workspace.finite_x) : x, dropped, workspace);
}

}  // namespace

float spearman(std::span<const float> x, std::span<const float> y) {
  // A fresh workspace per call, so nothing is cached between public calls.
  KernelWorkspace workspace;
  sort_finite_pairs(x, y, workspace);
  return detail::spearman_sorted(workspace);
}

float mutual_info(std::span<const float> x, std::span<const float> y, std::uint32_t bins) {
  KernelWorkspace workspace;
  sort_finite_pairs(x, y, workspace);
  return detail::mutual_info_sorted(bins, workspace);
}

float mutual_info_fixed(std::span<const float> x, std::span<const float> y, std::uint32_t bins) {
  KernelWorkspace workspace;
  // True means the finite copies are used, including the empty copies from mismatched lengths,
  // which give 0. False means every pair is finite, so the inputs are read directly.
  if (detail::keep_finite_pairs(x, y, workspace)) {
    return detail::mutual_info_fixed_finite(workspace.finite_x, workspace.finite_y, bins, workspace);
  }
  return detail::mutual_info_fixed_finite(x, y, bins, workspace);
}

}  // namespace tarnix::cpu
