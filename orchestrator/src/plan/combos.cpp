#include "orchestrator/src/plan/combos.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "orchestrator/src/plan/legacy_rng.h"

namespace tarnix::orchestrator {
namespace {

std::vector<std::uint32_t> identity_order(std::uint32_t count) {
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  return order;
}

// Stable descending sort in which an entry only passes an entry of strictly smaller
// strength. NaN compares with nothing, so no entry passes a NaN and a NaN passes nothing:
// each NaN pins its place and the runs between NaNs are sorted on their own. This is
// exactly the result of an insertion sort with the strict comparison, in O(n log n).
void sort_by_descending_strength(std::vector<UnaryStrength>& entries) {
  const auto stronger = [](const UnaryStrength& a, const UnaryStrength& b) { return a.strength > b.strength; };
  auto run_begin = entries.begin();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (std::isnan(it->strength)) {
      std::stable_sort(run_begin, it, stronger);
      run_begin = it + 1;
    }
  }
  std::stable_sort(run_begin, entries.end(), stronger);
}

}  // namespace

std::vector<std::uint32_t> legacy_unary_feature_order(std::uint32_t candidate_count, std::uint64_t limit,
                                                      std::span<const std::uint32_t> seed_words) {
  std::vector<std::uint32_t> order = identity_order(candidate_count);
  if (limit >= candidate_count) return order;
  PythonRandom rng = PythonRandom::from_seed_words(seed_words);
  rng.shuffle(order);
  order.resize(static_cast<std::size_t>(limit));
  return order;
}

std::vector<std::uint32_t> legacy_higher_feature_order(std::uint32_t candidate_count, std::uint64_t limit,
                                                       std::uint32_t top_count,
                                                       std::span<const std::uint32_t> seed_words,
                                                       std::span<const UnaryStrength> strengths) {
  PythonRandom rng = PythonRandom::from_seed_words(seed_words);
  if (limit < candidate_count) {
    // Replays the unary shuffle so this order continues the same stream.
    std::vector<std::uint32_t> scratch = identity_order(candidate_count);
    rng.shuffle(scratch);
  }
  std::vector<UnaryStrength> ranked(strengths.begin(), strengths.end());
  sort_by_descending_strength(ranked);
  const std::size_t kept = std::min<std::size_t>(ranked.size(), top_count);
  std::vector<std::uint32_t> order(kept);
  for (std::size_t i = 0; i < kept; ++i) order[i] = ranked[i].feature;
  rng.shuffle(order);
  return order;
}

UInt128 binomial_saturating_u128(std::uint64_t n, std::uint64_t k) {
  if (n < k) return 0;
  if (n == k) return 1;
  const std::uint64_t m = std::min(k, n - k);
  UInt128 r = 1;
  for (std::uint64_t i = 1; i <= m; ++i) {
    UInt128 product;
    if (__builtin_mul_overflow(r, static_cast<UInt128>(n - m + i), &product)) {
      product = ~static_cast<UInt128>(0);
    }
    r = product / i;
  }
  return r;
}

Status validate_feature_order(std::span<const std::uint32_t> order, std::uint32_t feature_count) {
  if (std::ranges::any_of(order, [&](std::uint32_t f) { return f >= feature_count; })) {
    return invalid_plan("continuous feature order references an unknown feature");
  }
  std::set<std::uint32_t> seen;
  for (std::uint32_t f : order) {
    if (!seen.insert(f).second) return invalid_plan("continuous feature order contains a duplicate feature");
  }
  return {};
}

LexicographicSubsets::LexicographicSubsets(std::size_t n, std::size_t k) : n_(n), has_value_(k <= n) {
  if (!has_value_) return;
  positions_.resize(k);
  std::iota(positions_.begin(), positions_.end(), std::size_t{0});
}

bool LexicographicSubsets::advance() {
  if (!has_value_) return false;
  const std::size_t k = positions_.size();
  // Position i may rise to n - k + i; find the rightmost one still below its maximum.
  std::size_t i = k;
  while (i > 0 && positions_[i - 1] == n_ - k + (i - 1)) --i;
  if (i == 0) {
    has_value_ = false;
    return false;
  }
  ++positions_[i - 1];
  for (std::size_t j = i; j < k; ++j) positions_[j] = positions_[j - 1] + 1;
  return true;
}

}  // namespace tarnix::orchestrator
