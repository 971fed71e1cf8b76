/*
 * Enumerates feature interactions and packs them into CacheBatch records, each listing in
 * window_features the features its interactions touch. generate_batches picks one of two layouts
 * by arity. For pairs, each anchor feature is grouped with runs of later partner features, and
 * every op pair and interaction type is crossed. For arities 3 to 5, window_batches walks the
 * lexicographic combinations from for_each_combination, grows an ascending window, and starts a
 * new batch once the next combination would push the window past its limit. The constructor fixes
 * all state, and every other method is const.
 */
#include "py/src/legacy_helpers/cache_scheduler.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace tarnix::py::legacy {

void for_each_combination(std::span<const std::uint32_t> items, std::uint64_t k,
                          const std::function<void(std::span<const std::uint32_t>)>& visit) {
  const std::uint64_t n = items.size();
  // With k = 0, positions is empty, so visit runs once on an empty span and the loop then returns
  // at i == 0.
  if (k > n) return;
  // positions holds strictly increasing indices into items, starting at 0 … k−1.
  std::vector<std::uint64_t> positions(k);
  std::iota(positions.begin(), positions.end(), std::uint64_t{0});
  std::vector<std::uint32_t> combination(k);
  for (;;) {
    // combination is one buffer reused for every call, so visit must copy anything it keeps.
    for (std::uint64_t i = 0; i < k; ++i) combination[i] = items[positions[i]];
    visit(combination);
    // Advance the rightmost position that still has room, and reset the ones after it.
    std::uint64_t i = k;
    while (i > 0 && positions[i - 1] == n - k + (i - 1)) --i;
    // Every position is at its maximum, so the last combination has been visited.
    if (i == 0) return;
    ++positions[i - 1];
    for (std::uint64_t j = i; j < k; ++j) positions[j] = positions[j - 1] + 1;
  }
}

// Because arity is clamped here, generate_batches only ever sees arity 2 through 5.
CacheAwareScheduler::CacheAwareScheduler(std::uint64_t n_features, std::uint64_t window_size,
                                         std::vector<std::uint32_t> ops, std::vector<std::uint32_t> interaction_types,
                                         std::uint64_t arity)
    : n_features_(n_features),
      window_size_(std::min(n_features, window_size)),
      ops_(std::move(ops)),
      interaction_types_(std::move(interaction_types)),
      arity_(std::clamp<std::uint64_t>(arity, 2, 5)) {}

std::vector<CacheBatch> CacheAwareScheduler::generate_batches() const {
  return arity_ == 2 ? pair_batches() : window_batches();
}

std::vector<CacheBatch> CacheAwareScheduler::pair_batches() const {
  std::vector<CacheBatch> batches;
  const std::uint64_t n = n_features_;
  if (n < 2) return batches;
  // Each batch holds the anchor plus up to window_size−1 partners, and a window of 0 or 1 still
  // gives one partner. For example, with n = 5 and window 3, anchor 0 gets partners {1,2} and
  // {3,4}, and anchor 1 gets {2,3} and {4}.
  const std::uint64_t chunk = std::max<std::uint64_t>(window_size_ == 0 ? 0 : window_size_ - 1, 1);
  // These are the interactions per (a, b) pair: every ordered op pair crossed with every
  // interaction type.
  const std::uint64_t per_pair = ops_.size() * ops_.size() * interaction_types_.size();
  for (std::uint64_t a = 0; a + 1 < n; ++a) {
    for (std::uint64_t first = a + 1; first < n; first += chunk) {
      const std::uint64_t last = std::min(n, first + chunk);
      CacheBatch batch;
      batch.window_features.reserve(last - first + 1);
      batch.window_features.push_back(static_cast<std::uint32_t>(a));
      // Each pair interaction stores two features, two ops and one type, matching the arity−1
      // layout of CacheBatch.
      batch.features.reserve(2 * per_pair * (last - first));
      batch.ops.reserve(2 * per_pair * (last - first));
      batch.interact_types.reserve(per_pair * (last - first));
      for (std::uint64_t b = first; b < last; ++b) {
        batch.window_features.push_back(static_cast<std::uint32_t>(b));
        for (const std::uint32_t op1 : ops_) {
          for (const std::uint32_t op2 : ops_) {
            for (const std::uint32_t t : interaction_types_) {
              batch.features.insert(batch.features.end(), {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
              batch.ops.insert(batch.ops.end(), {op1, op2});
              batch.interact_types.push_back(t);
            }
          }
        }
      }
      // A batch is appended even if ops_ or interaction_types_ is empty, which leaves it with a
      // window and no interactions.
      batches.push_back(std::move(batch));
    }
  }
  return batches;
}

std::vector<CacheBatch> CacheAwareScheduler::window_batches() const {
  std::vector<CacheBatch> batches;
  const std::uint64_t n = n_features_;
  const std::uint64_t k = arity_;
  // The limit is at least k, so one combination always fits in a fresh window, and at most n. For
  // example, n = 6, k = 3 and window 2 give a limit of 3.
  const std::uint64_t limit = std::min(n, std::max(window_size_, k));
  std::vector<std::uint32_t> features(n);
  std::iota(features.begin(), features.end(), std::uint32_t{0});

  CacheBatch current;  // the window is kept ascending throughout
  // Without ops or types, no interactions are recorded, so neither push below runs and no batches
  // are returned.
  const bool emits = !ops_.empty() && !interaction_types_.empty();
  for_each_combination(features, k, [&](std::span<const std::uint32_t> combination) {
    auto& window = current.window_features;
    std::uint64_t added = 0;
    // A combination has distinct elements, so this counts exactly the new features it would add to
    // the window.
    for (const std::uint32_t f : combination) added += std::binary_search(window.begin(), window.end(), f) ? 0 : 1;
    // The flush happens only when current already holds interactions, so the empty window after a
    // flush always takes the combination.
    if (!current.interact_types.empty() && window.size() + added > limit) {
      batches.push_back(std::move(current));
      current = CacheBatch();
    }
    for (const std::uint32_t f : combination) {
      const auto at = std::lower_bound(window.begin(), window.end(), f);
      // Sorted insertion keeps the window ascending, which the binary_search above relies on.
      if (at == window.end() || *at != f) window.insert(at, f);
    }
    if (!emits) return;
    for (const std::uint32_t op : ops_) {
      for (const std::uint32_t t : interaction_types_) {
        current.features.insert(current.features.end(), combination.begin(), combination.end());
        // At these arities one op is repeated k times per interaction, not crossed as in
        // pair_batches, and each interaction gets k−1 copies of its type.
        current.ops.insert(current.ops.end(), k, op);
        current.interact_types.insert(current.interact_types.end(), k - 1, t);
      }
    }
  });
  // This pushes the final, partly filled batch.
  if (!current.interact_types.empty()) batches.push_back(std::move(current));
  return batches;
}

std::uint64_t CacheAwareScheduler::total_interactions() const noexcept {
  const std::uint64_t n = n_features_;
  const std::uint64_t o = ops_.size();
  // For example, n = 4 with 2 ops and 3 types gives 4 × 3 × 6 = 72.
  return o * o * interaction_types_.size() * (n * (n - 1) / 2);
}

}  // namespace tarnix::py::legacy
