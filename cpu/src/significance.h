#pragma once

// Host permutation significance: family-wise permutation p-values (maximum statistic over a
// null family under each permuted target) and bootstrap means and standard deviations.

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include "cpu/src/kernels/score.h"
#include "cpu/src/matrix.h"
#include "cpu/src/task_pool.h"
#include "orchestrator/src/config.h"
#include "orchestrator/src/error.h"
#include "orchestrator/src/plan/plan.h"

namespace tarnix::cpu {

/// What the run driver asks of host significance.
struct SignificanceSettings {
  std::uint64_t seed = 0;          ///< seed of every permutation and bootstrap stream
  std::uint32_t permutations = 0;  ///< permuted targets P; 0 disables p-values
  std::uint32_t repeats = 0;       ///< bootstrap repeats R; below 2 disables the bootstrap
  std::uint32_t mi_bins = 96;      ///< the configured MI bin request
  std::uint32_t backend = orchestrator::BACKEND_CORE;  ///< backend kind of the observed run
  bool mi_approximate = false;     ///< the configured MI variant
};

/// The SplitMix64 generator: seeded with material x, the state starts at mix(x + γ); each
/// draw adds γ to the state and returns mix(state).
class SplitMix64 {
 public:
  static constexpr std::uint64_t GAMMA = 0x9e3779b97f4a7c15ULL;

  explicit constexpr SplitMix64(std::uint64_t material) noexcept : state_(mix(material + GAMMA)) {}

  [[nodiscard]] static constexpr std::uint64_t mix(std::uint64_t z) noexcept {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
  }

  [[nodiscard]] constexpr std::uint64_t next() noexcept {
    state_ += GAMMA;
    return mix(state_);
  }

 private:
  std::uint64_t state_;
};

/// Stream material of permutation `index` and of bootstrap repeat `repeat`.
[[nodiscard]] constexpr std::uint64_t permutation_stream_material(std::uint64_t seed, std::uint32_t index) noexcept {
  return seed ^ 0xbed010958f848289ULL ^ (static_cast<std::uint64_t>(index) * 0xd1b54a32d192ed03ULL);
}
[[nodiscard]] constexpr std::uint64_t bootstrap_stream_material(std::uint64_t seed, std::uint32_t repeat) noexcept {
  return seed ^ 0x2242f1c5f1310162ULL ^ (static_cast<std::uint64_t>(repeat) * 0xd1b54a32d192ed03ULL);
}

/// A copy of `target` shuffled from the end (j = draw mod (i + 1)) by the stream of
/// permutation `index`; unchanged for one value or none.
[[nodiscard]] std::vector<float> permutation_target(std::span<const float> target, std::uint64_t seed,
                                                    std::uint32_t index);

/// The `n` sample indices (with replacement, draw mod n) of bootstrap repeat `repeat`.
[[nodiscard]] std::vector<std::uint64_t> bootstrap_sample_indices(std::uint64_t n, std::uint64_t seed,
                                                                  std::uint32_t repeat);

/// The statistic a metric value is compared by: −∞ when not finite, the absolute value for
/// the correlation codes 0 and 1, the value itself otherwise.
[[nodiscard]] inline float significance_statistic(float value, std::uint8_t code) noexcept {
  if (!std::isfinite(value)) return -std::numeric_limits<float>::infinity();
  return code <= METRIC_CODE_SPEARMAN ? (value < 0.0f ? -value : value) : value;
}

/// Parameters of a null family that re-runs the observed run's screening under every
/// permuted target: unary pass, strength order, then the higher-order combinations.
struct AdaptiveSearch {
  std::vector<std::uint32_t> unary_features;  ///< the observed run's unary candidates
  std::vector<std::uint32_t> seed_words;      ///< the planning seed words
  std::uint64_t combination_limit = 0;        ///< largest number of combinations per arity
  std::uint32_t candidate_features = 0;       ///< leading features that may be used
  std::uint32_t max_arity = 0;
  std::uint32_t shortlist = 0;                ///< features kept for the higher orders
};

/// A validated plan's combinations, streamed in descriptor batches.
struct PlanNullFamily {
  orchestrator::DescriptorBatchSource source;
};
/// An explicit list of combinations (feature indices in scoring order).
struct ExplicitNullFamily {
  std::span<const std::vector<std::uint32_t>> combos;
};

/// A null family whose members are listed up front.
using ListedNullFamily = std::variant<PlanNullFamily, ExplicitNullFamily>;
/// The candidates the maximum statistic of a permutation is taken over.
using NullFamily = std::variant<PlanNullFamily, ExplicitNullFamily, AdaptiveSearch>;

/// One selected combination's result, one value per metric in the run's metric order.
struct CandidateSignificance {
  std::vector<float> pvalues;
  std::vector<float> means;
  std::vector<float> stds;
};

/// One feature gathered at the indices of one bootstrap sample, with the mean of its finite
/// values (NaN when none is finite).
struct ResampledColumn {
  std::vector<float> values;
  double mean = 0.0;
};

/// `column` gathered at `indices`; the mean is the 64-bit sum of the gathered finite values
/// in sample order divided by their count, the rule of the matrix's column means.
[[nodiscard]] ResampledColumn gather_resampled_column(std::span<const float> column,
                                                      std::span<const std::uint64_t> indices);

/// Checks a null-family plan against the matrix and the observed backend: the plan's own
/// validation first, then shape, backend, candidates and family kind.
[[nodiscard]] orchestrator::Status check_null_family(const orchestrator::CompiledPlan& plan, const CpuMatrix& matrix,
                                                     const SignificanceSettings& settings);

/// Checks the selected combos and their observed rows, then that every selected combo is a
/// member of the family (as an exact index sequence).
[[nodiscard]] orchestrator::Status validate_selected_rows(std::uint32_t feature_count,
                                                          std::span<const std::vector<std::uint32_t>> selected,
                                                          std::span<const std::vector<float>> observed,
                                                          const ListedNullFamily& family, std::size_t metric_count);

/// MI bins of every significance score: the request clamped to [2, 48] for Metal or
/// [2, 96] otherwise, snapped to the ladder and limited by the matrix's sample count.
[[nodiscard]] std::uint32_t significance_mi_bins(const SignificanceSettings& settings, std::uint64_t rows);
/// Whether significance scores MI with the fixed-width kernel (approximate, or any GPU run).
[[nodiscard]] bool significance_uses_fixed_width(const SignificanceSettings& settings);

/// Raises `maxima` (one per code) to the statistics of every candidate of a listed family
/// scored against `target`. The family's combinations must lie within the matrix.
void fixed_permutation_maxima(const CpuMatrix& matrix, std::span<const float> target, const ListedNullFamily& family,
                              std::span<const std::uint8_t> codes, std::uint32_t mi_bins, bool fixed_width,
                              ContinuousScoreScratch& scratch, std::span<float> maxima);

/// Permutation p-values ((count + 1) / (P + 1), NaN when P = 0) and bootstrap means and
/// population stds (the observed row and zeros when R < 2) of each selected combo, in order.
/// `codes` holds `metric_count` codes. Permutations and repeats run on `pool`; the figures do
/// not depend on its size.
[[nodiscard]] orchestrator::Result<std::vector<CandidateSignificance>> evaluate_impl(
    const CpuMatrix& matrix, std::span<const std::vector<std::uint32_t>> selected,
    std::span<const std::vector<float>> observed, const NullFamily& family, std::span<const std::uint8_t> codes,
    std::size_t metric_count, const SignificanceSettings& settings, TaskPool& pool = TaskPool::global());

/// Checks the plan as a null family, the selected rows against it and the search parameters,
/// then evaluates with the adaptive search as the null family.
[[nodiscard]] orchestrator::Result<std::vector<CandidateSignificance>> evaluate_with_adaptive_search(
    const CpuMatrix& matrix, std::span<const std::vector<std::uint32_t>> selected,
    std::span<const std::vector<float>> observed, const orchestrator::CompiledPlan& plan,
    std::span<const std::uint8_t> codes, std::size_t metric_count, const SignificanceSettings& settings,
    const AdaptiveSearch& search, TaskPool& pool = TaskPool::global());

}  // namespace tarnix::cpu
