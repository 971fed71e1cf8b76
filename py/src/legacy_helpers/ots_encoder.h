#pragma once

// Ordered target statistics: each row of a categorical column is encoded from the targets of
// the rows of its category that precede it in a seeded permutation, smoothed towards a prior
// and averaged over several permutations.

#include <cstdint>
#include <span>
#include <vector>

#include "py/src/legacy_helpers/checked.h"

namespace tarnix::py::legacy {

/// xoshiro256++ seeded with four SplitMix64 outputs.
class Xoshiro256pp {
 public:
  explicit Xoshiro256pp(std::uint64_t seed) noexcept;
  [[nodiscard]] std::uint64_t next() noexcept;
  /// A uniform draw from [0, bound) by widening multiplication with rejection; bound ≥ 1.
  [[nodiscard]] std::uint64_t below(std::uint64_t bound) noexcept;

 private:
  std::uint64_t s_[4];
};

/// Running or learned statistics of one category.
struct CategoryStats {
  float sum = 0.0f;
  std::uint32_t count = 0;
};

/// The seed of permutation `p`: seed + p × 0x9E3779B97F4A7C15, wrapping.
[[nodiscard]] std::uint64_t permutation_seed(std::uint64_t seed, std::uint64_t p) noexcept;

/// Scratch space of one permutation, reused between permutations.
struct PermutationScratch {
  std::vector<std::uint64_t> order;
  std::vector<CategoryStats> running;
};

/// Encodes one permutation into `out` (one value per row). `dense[r]` is row r's category as
/// an index below `category_count`.
void encode_single_permutation(std::span<const std::uint32_t> dense, std::uint64_t category_count,
                               std::span<const float> targets, std::uint64_t seed, float prior, float prior_weight,
                               PermutationScratch& scratch, std::span<float> out);

class OTSEncoder {
 public:
  OTSEncoder(float prior, float prior_weight, std::uint64_t seed, std::uint64_t n_permutations) noexcept;

  /// Learns the statistics of the whole column, then returns the permutation-averaged
  /// encoding. Fails when the lengths differ.
  [[nodiscard]] Checked<std::vector<float>> fit_transform(std::span<const std::uint32_t> categories,
                                                          std::span<const float> targets);
  /// Encodes with the learned statistics; unseen categories give `prior`.
  [[nodiscard]] std::vector<float> transform(std::span<const std::uint32_t> categories) const;

  [[nodiscard]] std::uint64_t n_categories() const noexcept { return categories_.size(); }
  [[nodiscard]] float prior() const noexcept { return prior_; }

 private:
  [[nodiscard]] float smoothed(const CategoryStats& stats) const noexcept;

  float prior_;
  float prior_weight_;
  std::uint64_t seed_;
  std::uint64_t n_permutations_;
  std::vector<std::uint32_t> categories_;  // learned categories, ascending
  std::vector<CategoryStats> stats_;       // parallel to categories_
};

}  // namespace tarnix::py::legacy
