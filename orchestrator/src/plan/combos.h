#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orchestrator/src/error.h"

namespace tarnix::orchestrator {

/// Unsigned 128-bit integer (a GCC extension; `__extension__` keeps -Wpedantic quiet).
__extension__ typedef unsigned __int128 UInt128;

/// One unary screening result: a feature and the strength of its metric row.
struct UnaryStrength {
  std::uint32_t feature;
  float strength;
};

/// The first `limit` features of a seeded shuffle of 0..candidate_count-1; the identity
/// order, drawn without a generator, when `limit` covers every candidate.
[[nodiscard]] std::vector<std::uint32_t> legacy_unary_feature_order(std::uint32_t candidate_count,
                                                                    std::uint64_t limit,
                                                                    std::span<const std::uint32_t> seed_words);

/// The features of the `top_count` strongest entries (stable, descending), shuffled by the
/// generator that first replays the unary order's shuffle when `limit` < candidate_count.
[[nodiscard]] std::vector<std::uint32_t> legacy_higher_feature_order(std::uint32_t candidate_count,
                                                                     std::uint64_t limit, std::uint32_t top_count,
                                                                     std::span<const std::uint32_t> seed_words,
                                                                     std::span<const UnaryStrength> strengths);

/// C(n, k) for k >= 1, saturating each overflowing product at 2^128 - 1 (then no longer
/// exact, but far above 2^64).
[[nodiscard]] UInt128 binomial_saturating_u128(std::uint64_t n, std::uint64_t k);

/// Refuses an index >= feature_count anywhere in the order, then the first repeated index.
[[nodiscard]] Status validate_feature_order(std::span<const std::uint32_t> order, std::uint32_t feature_count);

/// Walks the k-element position tuples p0 < p1 < ... < p(k-1) over 0..n-1 in lexicographic
/// order, starting at (0, 1, ..., k-1). No tuple exists when k > n; k = 0 gives one empty tuple.
class LexicographicSubsets {
 public:
  LexicographicSubsets(std::size_t n, std::size_t k);

  /// False once the walk has passed the last tuple.
  [[nodiscard]] bool has_value() const { return has_value_; }
  /// The current tuple; valid while has_value().
  [[nodiscard]] std::span<const std::size_t> positions() const { return positions_; }
  /// Moves to the successor tuple; returns has_value().
  bool advance();

 private:
  std::size_t n_;
  std::vector<std::size_t> positions_;
  bool has_value_;
};

}  // namespace tarnix::orchestrator
