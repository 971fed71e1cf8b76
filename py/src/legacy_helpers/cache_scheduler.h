#pragma once

// Enumerates every interaction of a fixed arity over features 0 … n−1 and packs them into
// batches whose features form a small working set.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tarnix::py::legacy {

/// One batch: its feature working set and its interactions, stored flat. Interaction i has
/// features and ops [i·arity, (i+1)·arity) and interaction types [i·(arity−1), (i+1)·(arity−1)).
struct CacheBatch {
  std::vector<std::uint32_t> window_features;  // ascending, no duplicates
  std::vector<std::uint32_t> features;
  std::vector<std::uint32_t> ops;
  std::vector<std::uint32_t> interact_types;
};

/// Calls `visit` with every k-element subsequence of `items`, in lexicographic order of
/// positions (k = 0 gives one empty subsequence; fewer items than k give none).
void for_each_combination(std::span<const std::uint32_t> items, std::uint64_t k,
                          const std::function<void(std::span<const std::uint32_t>)>& visit);

class CacheAwareScheduler {
 public:
  /// `window_size` is stored limited to `n_features`; `arity` clamped to 2 … 5.
  CacheAwareScheduler(std::uint64_t n_features, std::uint64_t window_size, std::vector<std::uint32_t> ops,
                      std::vector<std::uint32_t> interaction_types, std::uint64_t arity);

  /// The batches in generation order; pairs use anchor/partner chunks, higher arities a
  /// growing window over lexicographic combinations.
  [[nodiscard]] std::vector<CacheBatch> generate_batches() const;
  /// |ops|² × |types| × n(n−1)/2 in wrapping arithmetic: the pair count, for every arity.
  [[nodiscard]] std::uint64_t total_interactions() const noexcept;

  [[nodiscard]] std::uint64_t window_size() const noexcept { return window_size_; }
  [[nodiscard]] std::uint64_t arity() const noexcept { return arity_; }

 private:
  [[nodiscard]] std::vector<CacheBatch> pair_batches() const;
  [[nodiscard]] std::vector<CacheBatch> window_batches() const;

  std::uint64_t n_features_;
  std::uint64_t window_size_;
  std::vector<std::uint32_t> ops_;
  std::vector<std::uint32_t> interaction_types_;
  std::uint64_t arity_;
};

}  // namespace tarnix::py::legacy
