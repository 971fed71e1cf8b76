/*
 * Ordered target-statistics encoding. fit_transform records each category's target sum and count
 * in categories_ and stats_, which transform later reads. It encodes each training row from only
 * the targets of same-category rows that come before it in a seeded shuffle, averaged over several
 * shuffles. Xoshiro256pp, seeded through splitmix64, drives each shuffle. Permutation p takes its
 * seed from permutation_seed, so the output depends on the seed and not on how the task pool
 * schedules work. transform scores new rows with the full-data statistics, and categories absent
 * from the fitted data get prior_.
 */
#include "py/src/legacy_helpers/ots_encoder.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>

#include "cpu/src/task_pool.h"

namespace tarnix::py::legacy {
namespace {

constexpr std::uint64_t GOLDEN_GAMMA = 0x9E3779B97F4A7C15ull;
// Rows per task in the parallel lookups of transform.
constexpr std::uint64_t TRANSFORM_BLOCK = 16384;
// Upper bound on the per-row buffers held at once by concurrently encoded permutations.
constexpr std::uint64_t PERMUTATION_BUFFER_BUDGET = std::uint64_t{256} << 20;

__extension__ using Uint128 = unsigned __int128;

// Each call advances the state by GOLDEN_GAMMA and mixes it, so successive calls from one seed
// yield different words.
std::uint64_t splitmix64(std::uint64_t& state) noexcept {
  state += GOLDEN_GAMMA;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

Xoshiro256pp::Xoshiro256pp(std::uint64_t seed) noexcept {
  // The four state words come from successive splitmix64 outputs of a local copy of seed.
  for (auto& word : s_) word = splitmix64(seed);
}

std::uint64_t Xoshiro256pp::next() noexcept {
  const std::uint64_t result = std::rotl(s_[0] + s_[3], 23) + s_[0];
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = std::rotl(s_[3], 45);
  return result;
}

std::uint64_t Xoshiro256pp::below(std::uint64_t bound) noexcept {
  // Bounds that fit 32 bits use the top 32 output bits and a 64-bit product; larger bounds need a
  // 128-bit product.
  if (bound <= std::numeric_limits<std::uint32_t>::max()) {
    const auto b = static_cast<std::uint32_t>(bound);
    // The high half of random × b lands in [0, b), and rejecting low halves above zone removes the
    // bias. For example, b = 3 gives 3 << 30, minus 1, which is 0xBFFFFFFF.
    const std::uint32_t zone = (b << std::countl_zero(b)) - 1;
    for (;;) {
      const std::uint64_t product = (next() >> 32) * b;
      if (static_cast<std::uint32_t>(product) <= zone) return product >> 32;
    }
  }
  const std::uint64_t zone = (bound << std::countl_zero(bound)) - 1;
  for (;;) {
    const Uint128 product = static_cast<Uint128>(next()) * bound;
    if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
  }
}

// Each permutation's seed is offset by p golden-gamma steps from the base seed.
std::uint64_t permutation_seed(std::uint64_t seed, std::uint64_t p) noexcept { return seed + p * GOLDEN_GAMMA; }

void encode_single_permutation(std::span<const std::uint32_t> dense, std::uint64_t category_count,
                               std::span<const float> targets, std::uint64_t seed, float prior, float prior_weight,
                               PermutationScratch& scratch, std::span<float> out) {
  const std::uint64_t n = dense.size();
  auto& order = scratch.order;
  order.resize(n);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  Xoshiro256pp rng(seed);
  // This is a Fisher–Yates shuffle from the end, so order depends only on seed.
  for (std::uint64_t i = n; i-- > 1;) std::swap(order[i], order[rng.below(i + 1)]);

  auto& running = scratch.running;
  running.assign(category_count, CategoryStats{});
  const float weighted_prior = prior * prior_weight;
  for (const std::uint64_t row : order) {
    CategoryStats& stats = running[dense[row]];
    // The row is encoded before its own target is added, so its value never includes its own
    // target. For example, with prior 0.5, weight 1 and targets 1 then 0 in shuffle order, the
    // rows get 0.5 and (0.5 + 1) / 2 = 0.75.
    out[row] = (weighted_prior + stats.sum) / (prior_weight + static_cast<float>(stats.count));
    stats.sum += targets[row];
    ++stats.count;
  }
}

OTSEncoder::OTSEncoder(float prior, float prior_weight, std::uint64_t seed, std::uint64_t n_permutations) noexcept
    : prior_(prior), prior_weight_(prior_weight), seed_(seed), n_permutations_(std::max<std::uint64_t>(n_permutations, 1)) {}

float OTSEncoder::smoothed(const CategoryStats& stats) const noexcept {
  return (prior_ * prior_weight_ + stats.sum) / (prior_weight_ + static_cast<float>(stats.count));
}

Checked<std::vector<float>> OTSEncoder::fit_transform(std::span<const std::uint32_t> categories,
                                                      std::span<const float> targets) {
  if (categories.size() != targets.size()) {
    return std::unexpected(std::string("categories and targets must have same length"));
  }
  const std::uint64_t n = categories.size();

  // The learned categories, sorted, double as the dense index of every row's category.
  categories_.assign(categories.begin(), categories.end());
  std::sort(categories_.begin(), categories_.end());
  // After deduplication, the lower_bound index of a category is its dense id.
  categories_.erase(std::unique(categories_.begin(), categories_.end()), categories_.end());
  categories_.shrink_to_fit();
  stats_.assign(categories_.size(), CategoryStats{});
  std::vector<std::uint32_t> dense(n);
  for (std::uint64_t r = 0; r < n; ++r) {
    const auto at = std::lower_bound(categories_.begin(), categories_.end(), categories[r]);
    // Every category is in categories_, so at points at an exact match.
    dense[r] = static_cast<std::uint32_t>(at - categories_.begin());
    CategoryStats& stats = stats_[dense[r]];
    stats.sum += targets[r];
    ++stats.count;
  }

  const std::uint64_t permutations = n_permutations_;
  std::vector<float> result(n);
  // With one permutation, the shuffle writes straight into result without the task pool.
  if (permutations == 1) {
    PermutationScratch scratch;
    encode_single_permutation(dense, categories_.size(), targets, seed_, prior_, prior_weight_, scratch, result);
    return result;
  }

  // Permutations are encoded in parallel waves and added in permutation order, so the sum
  // does not depend on the schedule; the wave is sized to bound the buffers held at once.
  cpu::TaskPool& pool = cpu::TaskPool::global();
  // Per row, a permutation holds one encoded float plus one uint64 order entry.
  const std::uint64_t per_permutation = std::max<std::uint64_t>(n, 1) * (sizeof(float) + sizeof(std::uint64_t));
  const std::uint64_t wave = std::clamp<std::uint64_t>(
      std::min<std::uint64_t>(pool.worker_count(), PERMUTATION_BUFFER_BUDGET / per_permutation), 1, permutations);
  std::vector<std::vector<float>> encoded(wave, std::vector<float>(n));
  for (std::uint64_t first = 0; first < permutations; first += wave) {
    const std::uint64_t count = std::min(wave, permutations - first);
    pool.map_pieces(
        count, [] { return PermutationScratch(); },
        [&](PermutationScratch& scratch, std::uint64_t i) {
          encode_single_permutation(dense, categories_.size(), targets, permutation_seed(seed_, first + i), prior_,
                                    prior_weight_, scratch, encoded[i]);
          return true;
        });
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::vector<float>& values = encoded[i];
      // Permutation 0 is copied and the rest are added in index order, which fixes the float
      // summation order.
      if (first + i == 0) {
        std::copy(values.begin(), values.end(), result.begin());
      } else {
        for (std::uint64_t r = 0; r < n; ++r) result[r] += values[r];
      }
    }
  }
  // Scaling the sum by 1/permutations gives the average encoding.
  const float scale = 1.0f / static_cast<float>(permutations);
  for (float& v : result) v *= scale;
  return result;
}

std::vector<float> OTSEncoder::transform(std::span<const std::uint32_t> categories) const {
  const std::uint64_t n = categories.size();
  std::vector<float> result(n);
  // This is ceiling division, so n = 0 gives no blocks and an empty result.
  const std::uint64_t blocks = (n + TRANSFORM_BLOCK - 1) / TRANSFORM_BLOCK;
  cpu::TaskPool::global().map_pieces(
      blocks, [] { return 0; },
      [&](int&, std::uint64_t block) {
        const std::uint64_t end = std::min(n, (block + 1) * TRANSFORM_BLOCK);
        for (std::uint64_t r = block * TRANSFORM_BLOCK; r < end; ++r) {
          const auto at = std::lower_bound(categories_.begin(), categories_.end(), categories[r]);
          // Categories absent from the fitted data get prior_ unchanged rather than a smoothed
          // value.
          result[r] = at == categories_.end() || *at != categories[r]
                          ? prior_
                          : smoothed(stats_[static_cast<std::size_t>(at - categories_.begin())]);
        }
        return true;
      });
  return result;
}

}  // namespace tarnix::py::legacy
