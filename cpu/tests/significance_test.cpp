/*
 * Tests the CPU significance code. Seeded streams (SplitMix64, permutation_target,
 * bootstrap_sample_indices) must reproduce fixed draws. Permutation p-values must equal
 * (exceedances + 1) / (permutations + 1) against each permutation's maximum over a null family,
 * with ties counted, while bootstrap repeats give a mean and population std, and results must be
 * bit-identical across worker counts and gather strategies. Validation tests pin the order in
 * which selected rows, null-family plans and adaptive-search settings are checked. Helpers build a
 * seeded interaction matrix, a plan of all singles and pairs, observed rows from the scoring
 * kernel, and bit patterns for exact comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string_view>
#include <vector>

#include "cpu/src/significance.h"
#include "orchestrator/src/continuous.h"
#include "cpu/tests/matrix_fixture.h"

namespace tarnix::cpu {
namespace {

using fixtures::matrix_from_columns;

using orchestrator::CompiledPlan;
using orchestrator::EngineConfig;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();
using Combos = std::vector<std::vector<std::uint32_t>>;
using Rows = std::vector<std::vector<float>>;

// `cols` normal features; the target is f0 × f1 plus a little noise, so the pair (0, 1)
// carries a strong interaction and the rest is noise.
CpuMatrix interaction_matrix(std::size_t rows, std::size_t cols, std::uint32_t seed) {
  // A fixed seed makes the matrix, and so every expected figure, reproducible.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> columns(cols, std::vector<float>(rows));
  for (auto& column : columns) {
    for (auto& v : column) v = normal(rng);
  }
  std::vector<float> target(rows);
  // Only features 0 and 1 enter the target, and only through their product.
  for (std::size_t i = 0; i < rows; ++i) target[i] = columns[0][i] * columns[1][i] + 0.2f * normal(rng);
  return matrix_from_columns(columns, std::move(target));
}

// The validated plan of every feature alone and every pair, as a run prepares it.
CompiledPlan pairs_plan(const CpuMatrix& matrix, std::vector<std::uint32_t> metric_ids,
                        std::uint32_t backend = orchestrator::BACKEND_CORE) {
  EngineConfig config;
  config.metric_ids = std::move(metric_ids);
  config.backend = backend;
  // The same identity feature order is passed for both order arguments.
  std::vector<std::uint32_t> order(matrix.cols());
  std::iota(order.begin(), order.end(), 0u);
  auto prepared = orchestrator::prepare_continuous_execution_for_feature_orders(config, matrix.rows(), matrix.cols(),
                                                                                order, order, true, false);
  EXPECT_TRUE(prepared.has_value());
  return prepared->plan;
}

std::vector<float> observed_row(const CpuMatrix& matrix, const std::vector<std::uint32_t>& combo,
                                const std::vector<std::uint8_t>& codes) {
  ContinuousScoreScratch scratch;
  // Scores the combo directly with the kernel at 96 MI bins, giving the observed row the tests
  // feed in.
  auto scores = score_continuous_combo_into(matrix, combo, codes, 96, false, scratch);
  EXPECT_TRUE(scores.has_value());
  return {scores->begin(), scores->end()};
}

std::string_view error_text(const orchestrator::OrchestratorError& error) { return orchestrator::message_of(error); }

// Bit patterns make NaN compare equal to NaN and keep 0 and −0 apart, so comparisons are exact.
std::vector<std::uint32_t> float_bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits;
  for (const float v : values) bits.push_back(std::bit_cast<std::uint32_t>(v));
  return bits;
}

// Flattens the p-values, means and stds of each result, in order, into one bit list.
std::vector<std::uint32_t> bits_of(const std::vector<CandidateSignificance>& results) {
  std::vector<std::uint32_t> bits;
  for (const auto& r : results) {
    for (const auto* values : {&r.pvalues, &r.means, &r.stds}) {
      for (const float v : *values) bits.push_back(std::bit_cast<std::uint32_t>(v));
    }
  }
  return bits;
}

TEST(SignificanceStreamTest, SplitMix64FollowsTheReferenceSequence) {
  // Material −γ starts the state at mix(0) = 0, so the draws are the reference
  // generator's outputs for seed 0.
  SplitMix64 stream(0 - SplitMix64::GAMMA);
  // The first two draws are pinned to exact values, so any change to the state step or the mixing
  // shows here.
  EXPECT_EQ(stream.next(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(stream.next(), 0x6e789e6aa1b965f4ULL);
}

TEST(SignificanceStreamTest, PermutationTargetMatchesKnownShuffles) {
  struct Case {
    std::uint64_t seed;
    std::uint32_t index;
    std::vector<float> expected;
  };
  // Each shuffle of 0..7 is fixed by seed and permutation index alone; the extreme seed UINT64_MAX
  // is included.
  const Case cases[] = {
      {0, 0, {5, 0, 1, 6, 3, 7, 4, 2}},
      {0, 1, {3, 5, 7, 6, 1, 2, 4, 0}},
      {42, 0, {3, 5, 1, 2, 7, 4, 6, 0}},
      {42, 7, {3, 2, 0, 1, 5, 7, 6, 4}},
      {UINT64_MAX, 3, {5, 6, 1, 4, 7, 3, 0, 2}},
  };
  const std::vector<float> target{0, 1, 2, 3, 4, 5, 6, 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << " index " << c.index);
    EXPECT_EQ(permutation_target(target, c.seed, c.index), c.expected);
    // A second call returns the same shuffle, so nothing carries over between calls.
    EXPECT_EQ(permutation_target(target, c.seed, c.index), c.expected);
  }
  // An empty target yields an empty result, and a single NaN comes back unchanged.
  EXPECT_EQ(permutation_target(std::vector<float>{}, 5, 2), std::vector<float>{});
  EXPECT_EQ(permutation_target(std::vector<float>{NaN}, 5, 2).size(), 1u);
  EXPECT_TRUE(std::isnan(permutation_target(std::vector<float>{NaN}, 5, 2)[0]));

  std::vector<float> long_target(1000);
  std::iota(long_target.begin(), long_target.end(), 0.0f);
  const auto first = permutation_target(long_target, 9, 0);
  const auto second = permutation_target(long_target, 9, 1);
  // On 1000 values, different indices give different shuffles and the shuffle moves something, yet
  // keeps exactly the same values.
  EXPECT_NE(first, second);
  EXPECT_NE(first, long_target);
  EXPECT_TRUE(std::is_permutation(first.begin(), first.end(), long_target.begin()));
}

TEST(SignificanceStreamTest, BootstrapIndicesMatchKnownDraws) {
  // Draws are with replacement: index 4 repeats in the first list and 3 appears three times in the
  // second.
  EXPECT_EQ(bootstrap_sample_indices(6, 0, 0), (std::vector<std::uint64_t>{5, 4, 1, 4, 3, 0}));
  EXPECT_EQ(bootstrap_sample_indices(6, 42, 1), (std::vector<std::uint64_t>{3, 1, 2, 3, 3, 5}));
  EXPECT_TRUE(bootstrap_sample_indices(0, 42, 1).empty());
}

TEST(SignificanceStreamTest, ResampledMeanSkipsNonFiniteValues) {
  struct Case {
    std::vector<float> column;
    std::vector<std::uint64_t> indices;
    double mean;
  };
  // Means over gathered values: {1, 1, 4} gives 2; {NaN, 1, 4, NaN} keeps 1 and 4 for 2.5; {INF,
  // 3, −INF, 3} keeps the two 3s; {NaN, NaN} has nothing finite, so NaN.
  const Case cases[] = {
      {{1, 2, 4}, {0, 0, 2}, 2.0},
      {{1, NaN, 4}, {1, 0, 2, 1}, 2.5},
      {{INF, 3, -INF}, {0, 1, 2, 1}, 3.0},
      {{NaN, 3}, {0, 0}, NaN},
  };
  for (const Case& c : cases) {
    const ResampledColumn gathered = gather_resampled_column(c.column, c.indices);
    ASSERT_EQ(gathered.values.size(), c.indices.size());
    for (std::size_t i = 0; i < c.indices.size(); ++i) {
      // Gathered values are copied bit for bit, non-finite ones included.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(gathered.values[i]),
                std::bit_cast<std::uint32_t>(c.column[c.indices[i]]));
    }
    if (std::isnan(c.mean)) {
      EXPECT_TRUE(std::isnan(gathered.mean));
    } else {
      EXPECT_EQ(gathered.mean, c.mean);
    }
  }
}

TEST(SignificanceSettingsTest, MiBinsAreClampedSnappedAndSampleLimited) {
  struct Case {
    std::uint32_t backend;
    std::uint32_t requested;
    std::uint64_t rows;
    std::uint32_t bins;
  };
  // Core keeps 96 at 100000 rows while Metal lowers it to 48, and to 32 at 10000 rows. A request
  // of 0 rises to 2, CUDA turns 70 into 64, and core with only 600 rows cuts 100 down to 8.
  const Case cases[] = {
      {orchestrator::BACKEND_METAL, 96, 10000, 32}, {orchestrator::BACKEND_METAL, 96, 100000, 48},
      {orchestrator::BACKEND_CORE, 96, 100000, 96}, {orchestrator::BACKEND_CORE, 100, 600, 8},
      {orchestrator::BACKEND_CORE, 0, 100000, 2},   {orchestrator::BACKEND_CUDA, 70, 100000, 64},
  };
  for (const Case& c : cases) {
    SignificanceSettings settings;
    settings.backend = c.backend;
    settings.mi_bins = c.requested;
    EXPECT_EQ(significance_mi_bins(settings, c.rows), c.bins) << c.backend << " " << c.requested << " " << c.rows;
  }
  SignificanceSettings settings;
  // Fixed-width binning is off by default and turned on either by mi_approximate or by the ROCm
  // backend.
  EXPECT_FALSE(significance_uses_fixed_width(settings));
  settings.mi_approximate = true;
  EXPECT_TRUE(significance_uses_fixed_width(settings));
  settings = SignificanceSettings{};
  settings.backend = orchestrator::BACKEND_ROCM;
  EXPECT_TRUE(significance_uses_fixed_width(settings));
}

TEST(SignificancePermutationTest, PvaluesCompareAbsoluteObservedStatistics) {
  // Feature 0 is the target, so a permuted target never reaches |r| = 1 and −1 is tested as
  // 1; feature 2 is constant and scores exactly 0 under every permutation, so an observed 0
  // ties with the maximum and a tie counts as an exceedance.
  const CpuMatrix base = interaction_matrix(120, 3, 5);
  std::vector<float> target(base.target().begin(), base.target().end());
  const CpuMatrix matrix = matrix_from_columns(
      {target, std::vector<float>(base.column(1).begin(), base.column(1).end()), std::vector<float>(120, 2.5f)},
      target);
  const Combos family{{0}, {1}, {0, 1}};
  const Combos constant_family{{2}};
  SignificanceSettings settings;
  settings.seed = 11;
  settings.permutations = 9;
  struct Case {
    const Combos* family;
    float observed;
    float pvalue;
  };
  // With 9 permutations p = (exceedances + 1) / 10: ±1 is never reached, giving 0.1; 0 is met by
  // every permutation, giving 1; non-finite observations also get 1. On the constant family every
  // maximum is 0, so 0 and −0 tie for 1 while 1e-6 beats them all for 0.1.
  const Case cases[] = {{&family, 1.0f, 0.1f},         {&family, -1.0f, 0.1f},        {&family, 0.0f, 1.0f},
                        {&family, NaN, 1.0f},          {&family, -INF, 1.0f},         {&family, INF, 1.0f},
                        {&constant_family, 0.0f, 1.0f}, {&constant_family, -0.0f, 1.0f}, {&constant_family, 1e-6f, 0.1f}};
  const std::vector<std::uint8_t> codes{METRIC_CODE_PEARSON};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.observed << (c.family == &family ? "" : " constant family"));
    // The selected combo only has to belong to the family; its observed score is supplied
    // directly.
    const Combos selected{{0}};
    const Rows observed{{c.observed}};
    auto results = evaluate_impl(matrix, selected, observed, ExplicitNullFamily{*c.family}, codes, 1, settings);
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ((*results)[0].pvalues[0], c.pvalue);
  }
}

TEST(SignificancePermutationTest, ExceedanceCountsMatchASequentialFold) {
  const CpuMatrix matrix = interaction_matrix(150, 4, 7);
  // Four metric codes make every observed and result row four wide.
  const std::vector<std::uint8_t> codes{0, 1, 2, 3};
  const Combos family{{0}, {1}, {2}, {3}, {0, 1}, {0, 2}, {1, 3}, {2, 3}};
  const Combos selected{{0, 1}, {2}, {1, 3}};
  Rows observed;
  for (const auto& combo : selected) observed.push_back(observed_row(matrix, combo, codes));
  observed[1][0] = -observed[1][0];  // the sign of a correlation does not matter
  SignificanceSettings settings;
  settings.seed = 3;
  settings.permutations = 20;
  auto results = evaluate_impl(matrix, selected, observed, ExplicitNullFamily{family}, codes, 4, settings);
  ASSERT_TRUE(results.has_value());

  // The reference fold resolves the bin count from the same settings and row count.
  const std::uint32_t bins = significance_mi_bins(settings, matrix.rows());
  std::vector<std::uint32_t> counts(selected.size() * 4, 0);
  ContinuousScoreScratch scratch;
  // Rebuilds each permutation's family-wide maxima and counts, per selected row and metric, those
  // at or above the observed statistic.
  for (std::uint32_t b = 0; b < settings.permutations; ++b) {
    const auto target = permutation_target(matrix.target(), settings.seed, b);
    // Maxima start at −INF so the first family score always replaces them.
    std::vector<float> maxima(4, -INF);
    fixed_permutation_maxima(matrix, target, ExplicitNullFamily{family}, codes, bins, false, scratch, maxima);
    for (std::size_t i = 0; i < selected.size(); ++i) {
      for (std::size_t k = 0; k < 4; ++k) {
        if (maxima[k] >= significance_statistic(observed[i][k], codes[k])) ++counts[i * 4 + k];
      }
    }
  }
  for (std::size_t i = 0; i < selected.size(); ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      // Twenty permutations give a denominator of 21.
      EXPECT_EQ((*results)[i].pvalues[k], (static_cast<float>(counts[i * 4 + k]) + 1.0f) / 21.0f) << i << " " << k;
    }
  }
  // The planted pair beats every permutation on Pearson; noise does not.
  EXPECT_EQ((*results)[0].pvalues[0], 1.0f / 21.0f);
  EXPECT_GT((*results)[1].pvalues[0], 1.0f / 21.0f);
}

TEST(SignificancePermutationTest, PearsonAndR2MaximaMatchTheKernelBitForBit) {
  // An odd row count and a feature with NaN samples (scored by the kernel's filtering path).
  const CpuMatrix base = interaction_matrix(151, 4, 12);
  std::vector<std::vector<float>> columns;
  for (std::uint32_t j = 0; j < 4; ++j) columns.emplace_back(base.column(j).begin(), base.column(j).end());
  // Every 13th sample of feature 3 becomes NaN, 12 samples in all.
  for (std::size_t i = 0; i < 151; i += 13) columns[3][i] = NaN;
  const CpuMatrix matrix = matrix_from_columns(columns, {base.target().begin(), base.target().end()});
  // The family mixes singles, pairs and an unsorted triple.
  const Combos family{{0}, {1}, {3}, {0, 1}, {1, 3}, {0, 2, 1}, {2, 3}};
  const std::vector<std::uint8_t> codes{METRIC_CODE_R2, METRIC_CODE_PEARSON};
  SignificanceSettings settings;
  settings.seed = 21;
  settings.permutations = 9;

  Rows kernel_maxima;
  ContinuousScoreScratch scratch;
  for (std::uint32_t b = 0; b < settings.permutations; ++b) {
    const auto target = permutation_target(matrix.target(), settings.seed, b);
    // The reference copies the matrix with the permuted target and scores every family combo
    // through the kernel, keeping the largest statistic per metric.
    CpuMatrix permuted = matrix;
    ASSERT_TRUE(permuted.set_target(target).has_value());
    std::vector<float> expected(2, -INF);
    for (const auto& combo : family) {
      const auto scores = *score_continuous_combo_into(permuted, combo, codes, 96, false, scratch);
      for (std::size_t k = 0; k < 2; ++k) expected[k] = std::max(expected[k], significance_statistic(scores[k], codes[k]));
    }
    std::vector<float> maxima(2, -INF);
    fixed_permutation_maxima(matrix, target, ExplicitNullFamily{family}, codes, 96, false, scratch, maxima);
    // The grouped maxima must equal the per-combo kernel maxima in every bit.
    EXPECT_EQ(float_bits(maxima), float_bits(expected)) << "permutation " << b;
    kernel_maxima.push_back(expected);
  }

  // Observed values sitting exactly on each permutation's maxima: a tie counts, so a maximum
  // one ulp off in the grouped permutation loop would change a count.
  const Combos selected(settings.permutations, std::vector<std::uint32_t>{0});
  auto results = evaluate_impl(matrix, selected, kernel_maxima, ExplicitNullFamily{family}, codes, 2, settings);
  ASSERT_TRUE(results.has_value());
  for (std::size_t i = 0; i < selected.size(); ++i) {
    for (std::size_t k = 0; k < 2; ++k) {
      // Each row ties with its own permutation's maximum, so its count is at least 1 and its
      // p-value at least 2/10.
      const auto count = std::count_if(kernel_maxima.begin(), kernel_maxima.end(),
                                       [&](const auto& m) { return m[k] >= kernel_maxima[i][k]; });
      EXPECT_EQ((*results)[i].pvalues[k], (static_cast<float>(count) + 1.0f) / 10.0f) << i << " " << k;
    }
  }
}

TEST(SignificancePermutationTest, DisabledPermutationsAndBootstrapKeepTheObservedRow) {
  const CpuMatrix matrix = interaction_matrix(80, 3, 2);
  const Combos family{{0}, {1}, {2}, {0, 1}};
  const Combos selected{{0, 1}, {2}};
  const Rows observed{{0.5f, -0.25f}, {NaN, 0.125f}};
  // With no permutations and repeats of 0 or 1, p-values are NaN, means echo the observed row bit
  // for bit (NaN included) and stds are 0.
  for (const std::uint32_t repeats : {0u, 1u}) {
    SignificanceSettings settings;
    settings.permutations = 0;
    settings.repeats = repeats;
    auto results = evaluate_impl(matrix, selected, observed, ExplicitNullFamily{family},
                                 std::vector<std::uint8_t>{0, 3}, 2, settings);
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(std::isnan((*results)[i].pvalues[0]) && std::isnan((*results)[i].pvalues[1]));
      EXPECT_EQ(float_bits((*results)[i].means), float_bits(observed[i]));
      EXPECT_EQ((*results)[i].stds, (std::vector<float>{0.0f, 0.0f}));
    }
  }
  SignificanceSettings settings;
  settings.permutations = 3;
  // An empty selection gives an empty result, even with permutations requested and no metrics.
  EXPECT_TRUE(evaluate_impl(matrix, {}, {}, ExplicitNullFamily{family}, {}, 0, settings)->empty());
}

TEST(SignificanceBootstrapTest, TwoRepeatsGiveThePopulationStd) {
  // Feature 1 holds NaN samples: the pair's resample mean must skip them, or the whole
  // signal would turn NaN and score 0.
  const CpuMatrix base = interaction_matrix(90, 2, 4);
  std::vector<float> f0(base.column(0).begin(), base.column(0).end());
  std::vector<float> f1(base.column(1).begin(), base.column(1).end());
  for (std::size_t i = 0; i < f1.size(); i += 7) f1[i] = NaN;
  const CpuMatrix matrix = matrix_from_columns({f0, f1}, {base.target().begin(), base.target().end()});
  const std::vector<std::uint8_t> codes{METRIC_CODE_PEARSON, METRIC_CODE_R2};
  // The pair is listed as {1, 0}; the reference below multiplies its features in that order.
  const Combos selected{{0}, {1, 0}};
  const Rows observed{{0.0f, 0.0f}, {0.0f, 0.0f}};
  SignificanceSettings settings;
  settings.seed = 77;
  settings.repeats = 2;
  auto results = evaluate_impl(matrix, selected, observed, ExplicitNullFamily{}, codes, 2, settings);
  ASSERT_TRUE(results.has_value());

  ContinuousScoreScratch scratch;
  std::vector<std::vector<float>> values(selected.size() * 2);
  // Reference: per repeat, draw the bootstrap indices, gather the target and score a signal built
  // from the resampled features.
  for (std::uint32_t r = 0; r < 2; ++r) {
    const auto indices = bootstrap_sample_indices(matrix.rows(), settings.seed, r);
    std::vector<float> target;
    for (const auto i : indices) target.push_back(matrix.target()[i]);
    for (std::size_t s = 0; s < selected.size(); ++s) {
      std::vector<float> signal(indices.size(), 1.0f);
      for (const std::uint32_t f : selected[s]) {
        const ResampledColumn column = gather_resampled_column(matrix.column(f), indices);
        for (std::size_t i = 0; i < signal.size(); ++i) {
          // A single feature is used as drawn; a pair becomes the product of each resampled column
          // minus its finite-only mean, starting from 1.
          signal[i] = selected[s].size() == 1 ? column.values[i]
                                              : signal[i] * (column.values[i] - static_cast<float>(column.mean));
        }
      }
      const auto scores = score_signal_into(signal, target, codes, 96, false, scratch);
      for (std::size_t k = 0; k < 2; ++k) values[s * 2 + k].push_back(scores[k]);
    }
  }
  for (std::size_t s = 0; s < selected.size(); ++s) {
    for (std::size_t k = 0; k < 2; ++k) {
      const double a = values[s * 2 + k][0];
      const double b = values[s * 2 + k][1];
      // The mean of the two repeat scores is taken in double and rounded once.
      EXPECT_EQ((*results)[s].means[k], static_cast<float>((a + b) / 2.0));
      // For two values the population std is |a − b| / 2; scores 0.4 and 0.6 give mean 0.5 and std
      // 0.1.
      EXPECT_EQ((*results)[s].stds[k], static_cast<float>(std::sqrt(((a - b) / 2.0) * ((a - b) / 2.0))));
    }
  }
  EXPECT_GT(std::fabs((*results)[1].means[0]), 0.3f);  // the interaction survives the NaN samples
  EXPECT_GT((*results)[1].stds[0], 0.0f);
  EXPECT_TRUE(std::isnan((*results)[0].pvalues[0]));
}

TEST(SignificancePoolTest, FiguresDoNotDependOnTheWorkerCount) {
  // One worker takes all 7 permutations as one group, four workers groups of two.
  const CpuMatrix matrix = interaction_matrix(160, 5, 9);
  const CompiledPlan plan = pairs_plan(matrix, {1, 2, 3, 4});
  const Combos selected{{0, 1}, {3}, {2, 4}};
  SignificanceSettings settings;
  settings.seed = 123;
  settings.permutations = 7;
  settings.repeats = 5;
  TaskPool one(1);
  TaskPool four(4);
  for (const std::vector<std::uint8_t>& codes : {std::vector<std::uint8_t>{0, 1, 2, 3}, std::vector<std::uint8_t>{3, 0}}) {
    SCOPED_TRACE(codes.size());
    Rows observed;
    for (const auto& combo : selected) observed.push_back(observed_row(matrix, combo, codes));
    const AdaptiveSearch search{{0, 1, 2, 3, 4}, {123}, 10, 5, 2, 4};
    auto adaptive_one =
        evaluate_with_adaptive_search(matrix, selected, observed, plan, codes, codes.size(), settings, search, one);
    auto adaptive_four =
        evaluate_with_adaptive_search(matrix, selected, observed, plan, codes, codes.size(), settings, search, four);
    ASSERT_TRUE(adaptive_one.has_value() && adaptive_four.has_value());
    // The adaptive search and, below, the plan-backed family must each agree in every bit across
    // pool sizes.
    EXPECT_EQ(bits_of(*adaptive_one), bits_of(*adaptive_four));

    // Builds the null family from the validated plan's descriptor batch.
    const PlanNullFamily family{plan.descriptor_batch_source_validated()};
    auto plan_one = evaluate_impl(matrix, selected, observed, family, codes, codes.size(), settings, one);
    auto plan_four = evaluate_impl(matrix, selected, observed, family, codes, codes.size(), settings, four);
    ASSERT_TRUE(plan_one.has_value() && plan_four.has_value());
    EXPECT_EQ(bits_of(*plan_one), bits_of(*plan_four));
  }
}

TEST(SignificancePoolTest, SharedAndPerComboGathersAgree) {
  // 32 concurrent repeats lower the shared-gather bound to 8 MiB, below 3 features × 700000
  // rows × 4 bytes, so the wide pool gathers per combo while one worker shares columns.
  const CpuMatrix matrix = interaction_matrix(700000, 3, 1);
  const std::vector<std::uint8_t> codes{METRIC_CODE_PEARSON};
  const Combos selected{{0, 1}, {2}, {1, 2}};
  const Rows observed{{0.5f}, {0.0f}, {0.0f}};
  SignificanceSettings settings;
  settings.seed = 5;
  settings.repeats = 32;
  TaskPool one(1);
  TaskPool wide(32);
  auto shared = evaluate_impl(matrix, selected, observed, ExplicitNullFamily{}, codes, 1, settings, one);
  auto per_combo = evaluate_impl(matrix, selected, observed, ExplicitNullFamily{}, codes, 1, settings, wide);
  ASSERT_TRUE(shared.has_value() && per_combo.has_value());
  EXPECT_EQ(bits_of(*shared), bits_of(*per_combo));
  // A mean Pearson above 0.9 shows the planted pair (0, 1) keeps its signal across the resamples.
  EXPECT_GT((*shared)[0].means[0], 0.9f);
}

TEST(SignificanceValidationTest, SelectedRowsAreCheckedInOrder) {
  const CpuMatrix matrix = interaction_matrix(40, 3, 6);
  const CompiledPlan plan = pairs_plan(matrix, {1});
  const Combos explicit_family{{0}, {2}, {0, 1}};
  struct Case {
    const char* name;
    Combos selected;
    Rows observed;
    std::size_t metric_count;
    std::string_view message;  // empty: accepted
  };
  // Cases follow check order. A length mismatch comes first, and an empty selection passes even
  // with no metrics. An empty combo is caught before its row's width, and feature 3 is out of
  // range for 3 columns. A width of 2 fails with one metric, and plan membership is
  // order-sensitive: {0, 1} is accepted but {1, 0} is not.
  const Case cases[] = {
      {"lengths", {{0}}, {}, 1, "selected significance combos and observed rows differ in length"},
      {"nothing selected", {}, {}, 0, ""},
      {"no metrics", {{0}}, {{}}, 0, "selected significance rows require metrics"},
      {"empty before width", {{0}, {}}, {{1.0f}, {}}, 1, "selected significance combo is empty"},
      {"feature", {{0, 3}}, {{1.0f}}, 1, "selected significance combo exceeds matrix features"},
      {"width", {{0, 1}}, {{1.0f, 2.0f}}, 1, "selected significance metric row has the wrong width"},
      {"reversed pair", {{1, 0}}, {{1.0f}}, 1, "selected significance combo is absent from the null family"},
      {"members", {{0, 1}, {2}, {0}}, {{1.0f}, {1.0f}, {1.0f}}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = validate_selected_rows(matrix.cols(), c.selected, c.observed,
                                              PlanNullFamily{plan.descriptor_batch_source_validated()}, c.metric_count);
    if (c.message.empty()) {
      EXPECT_TRUE(check.has_value());
    } else {
      ASSERT_FALSE(check.has_value());
      EXPECT_TRUE(std::holds_alternative<orchestrator::InvalidPlan>(check.error()));
      EXPECT_EQ(error_text(check.error()), c.message);
    }
  }
  const Combos in_list{{0, 1}, {2}};
  const Combos not_in_list{{1, 2}};
  const Rows one{{1.0f}, {1.0f}};
  // An explicit family accepts the combos it lists and rejects {1, 2}, which it does not list.
  EXPECT_TRUE(validate_selected_rows(3, in_list, one, ExplicitNullFamily{explicit_family}, 1).has_value());
  const auto absent =
      validate_selected_rows(3, not_in_list, Rows{{1.0f}}, ExplicitNullFamily{explicit_family}, 1);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(error_text(absent.error()), "selected significance combo is absent from the null family");
}

TEST(SignificanceValidationTest, NullFamilyPlanMustMatchTheRun) {
  const CpuMatrix matrix = interaction_matrix(40, 3, 6);
  const CpuMatrix other_rows = interaction_matrix(41, 3, 6);
  const CpuMatrix other_cols = interaction_matrix(40, 4, 6);
  SignificanceSettings core;
  SignificanceSettings cuda;
  cuda.backend = orchestrator::BACKEND_CUDA;
  struct Case {
    const char* name;
    CompiledPlan plan;
    const CpuMatrix* matrix;
    SignificanceSettings settings;
    std::string_view message;
  };
  // A default CompiledPlan fails its ABI check before any shape check. Plans built for 40 rows and
  // 3 columns reject matrices of 41 rows or 4 columns. A core plan rejects CUDA settings, while a
  // CUDA plan with CUDA settings passes.
  const Case cases[] = {
      {"unvalidated", CompiledPlan{}, &matrix, core, "ABI version mismatch"},
      {"rows", pairs_plan(matrix, {1}), &other_rows, core, "significance null family does not match the CPU matrix"},
      {"cols", pairs_plan(matrix, {1}), &other_cols, core, "significance null family does not match the CPU matrix"},
      {"backend", pairs_plan(matrix, {1}), &matrix, cuda,
       "significance null family backend does not match the observed backend"},
      {"matching", pairs_plan(matrix, {1}, orchestrator::BACKEND_CUDA), &matrix, cuda, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = check_null_family(c.plan, *c.matrix, c.settings);
    if (c.message.empty()) {
      EXPECT_TRUE(check.has_value());
    } else {
      ASSERT_FALSE(check.has_value());
      EXPECT_EQ(error_text(check.error()), c.message);
    }
  }
}

TEST(SignificanceValidationTest, AdaptiveSearchIsCheckedInOrderBeforeScoring) {
  const CpuMatrix matrix = interaction_matrix(60, 4, 8);
  const CompiledPlan plan = pairs_plan(matrix, {1});
  const std::vector<std::uint8_t> codes{METRIC_CODE_PEARSON};
  const AdaptiveSearch valid{{0, 1, 2, 3}, {0}, 6, 4, 2, 4};
  struct Case {
    const char* name;
    AdaptiveSearch search;
    Combos selected;
    std::string_view message;
  };
  // Copies the valid search and applies one change, so each case breaks exactly the fields it
  // names.
  const auto with = [&](auto change) {
    AdaptiveSearch s = valid;
    change(s);
    return s;
  };
  // All but the last case break two settings and expect the error of the earlier check. This pins
  // the order: plan membership, unary count, arity, combination limit, shortlist, candidate count,
  // unary range and finally duplicates.
  const Case cases[] = {
      {"plan membership first", with([](auto& s) { s.unary_features = {0}; }), {{3, 0}},
       "selected significance combo is absent from the null family"},
      {"one unary feature", with([](auto& s) { s.unary_features = {0}; s.max_arity = 1; }), {{0}},
       "adaptive significance search requires at least two unary features"},
      {"arity", with([](auto& s) { s.max_arity = 1; s.combination_limit = 0; }), {{0}},
       "adaptive significance search requires higher-order candidates"},
      {"limit", with([](auto& s) { s.combination_limit = 0; s.shortlist = 1; }), {{0}},
       "adaptive significance search requires a non-zero combination limit"},
      {"shortlist", with([](auto& s) { s.shortlist = 1; s.candidate_features = 9; }), {{0}},
       "adaptive significance search requires a shortlist of at least two features"},
      {"candidates", with([](auto& s) { s.candidate_features = 5; s.unary_features = {0, 6}; }), {{0}},
       "adaptive significance candidate feature count exceeds matrix features"},
      {"unary range", with([](auto& s) { s.candidate_features = 3; s.unary_features = {0, 3, 3}; }), {{0}},
       "adaptive significance unary feature exceeds candidate features"},
      {"duplicate", with([](auto& s) { s.unary_features = {2, 0, 2}; }), {{0}},
       "adaptive significance unary features contain a duplicate"},
  };
  SignificanceSettings settings;
  settings.permutations = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rows observed(c.selected.size(), std::vector<float>{0.5f});
    const auto results =
        evaluate_with_adaptive_search(matrix, c.selected, observed, plan, codes, 1, settings, c.search);
    ASSERT_FALSE(results.has_value());
    EXPECT_TRUE(std::holds_alternative<orchestrator::InvalidPlan>(results.error()));
    EXPECT_EQ(error_text(results.error()), c.message);
  }
  const Rows observed{{0.5f}};
  // The unchanged search with a combo the plan holds is accepted.
  EXPECT_TRUE(evaluate_with_adaptive_search(matrix, Combos{{0, 1}}, observed, plan, codes, 1, settings, valid));
}

}  // namespace
}  // namespace tarnix::cpu
