/*
 * Tests the CPU scoring kernels: Pearson sums and r, scoring of feature combinations and of a
 * single signal against a target, position sorting, cached target orders, quantile and fixed-width
 * binning, choice of mutual-information bin counts, ranks, Spearman, and metric id conversion.
 * Inputs come from seeded mt19937 normal draws, so each case is reproducible. Many tests build a
 * plain reference next to the kernel and compare float or double results by bit pattern. Others
 * check that a reused scratch or workspace gives the same bits as a fresh one.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "cpu/src/kernels/metrics.h"
#include "cpu/src/kernels/score.h"
#include "cpu/src/simd/covariance.h"
#include "cpu/src/simd/histogram.h"
#include "cpu/tests/matrix_fixture.h"

namespace tarnix::cpu {
namespace {

using fixtures::matrix_from_columns;

// 128-bit unsigned, so the reference quantile walk can form c × (s + e) without overflow. That
// product can reach about 2n², which exceeds 64 bits for very large n.
__extension__ typedef unsigned __int128 Wide;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();
// Every metric code from 0 to 3 in order, so a result's index equals its code. The tests below
// read index 1 as Spearman and index 2 as mutual information.
const std::vector<std::uint8_t> ALL_CODES{0, 1, 2, 3};

// Draws n values from a normal distribution with mean 0 and standard deviation scale. A fixed seed
// gives the same vector on every run.
std::vector<float> random_values(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> out(n);
  for (auto& v : out) v = normal(rng);
  return out;
}

// Scores one combination for all four codes with a fresh scratch and copies the scores out before
// the scratch is destroyed. On an error it records a test failure and returns an empty vector.
std::vector<float> scores_of(const CpuMatrix& matrix, std::vector<std::uint32_t> combo, bool fixed_width = false,
                             std::uint32_t bins = 96) {
  ContinuousScoreScratch scratch;
  auto scores = score_continuous_combo_into(matrix, combo, ALL_CODES, bins, fixed_width, scratch);
  EXPECT_TRUE(scores);
  return scores ? std::vector<float>(scores->begin(), scores->end()) : std::vector<float>{};
}

// Reinterprets each float as its bits, so EXPECT_EQ compares results exactly. This tells −0 from
// +0 and makes identical NaNs compare equal.
std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> out;
  for (float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

// The Pearson sums exactly as defined, one scalar operation at a time.
PearsonSums reference_pearson_sums(const std::vector<float>& x, const std::vector<float>& y) {
  PearsonSums s;
  const std::size_t n = x.size();
  bool all_finite = true;
  // Finiteness is checked over every pair first. A single non-finite value switches to the plain
  // two-pass path, which skips the bad pairs.
  for (std::size_t i = 0; i < n; ++i) all_finite = all_finite && std::isfinite(x[i]) && std::isfinite(y[i]);
  // Empty input returns the default sums with count 0.
  if (n == 0) return s;
  if (!all_finite) {
    double tx = 0.0, ty = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
      tx += x[i];
      ty += y[i];
      ++s.count;
    }
    // When no pair is finite, every field is zero, which the end of the next test checks.
    if (s.count == 0) return PearsonSums{};
    s.mean_x = tx / static_cast<double>(s.count);
    s.mean_y = ty / static_cast<double>(s.count);
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
      const double dx = x[i] - s.mean_x, dy = y[i] - s.mean_y;
      s.sxy += dx * dy;
      s.sxx += dx * dx;
      s.syy += dy * dy;
    }
    return s;
  }
  // The all-finite path keeps the additions in the same order as two interleaved lanes. Even
  // indices and odd indices are summed separately, the two lanes are added, and an odd tail is
  // added last. Floating-point addition is not associative, so bit equality needs this exact
  // order. For n = 5: indices 0 and 2 go to ex, 1 and 3 go to ox, then tx = (ex + ox) + x[4].
  const std::size_t paired = n / 2 * 2;
  double ex = 0, ox = 0, ey = 0, oy = 0;
  for (std::size_t i = 0; i < paired; ++i) {
    (i % 2 == 0 ? ex : ox) += x[i];
    (i % 2 == 0 ? ey : oy) += y[i];
  }
  double tx = ex + ox, ty = ey + oy;
  if (n % 2 != 0) {
    tx += x[n - 1];
    ty += y[n - 1];
  }
  s.count = n;
  s.mean_x = tx / static_cast<double>(n);
  s.mean_y = ty / static_cast<double>(n);
  // The second pass sums deviations from the means in the same even/odd lanes as the first pass.
  double exx = 0, oxx = 0, eyy = 0, oyy = 0, exy = 0, oxy = 0;
  for (std::size_t i = 0; i < paired; ++i) {
    const double dx = x[i] - s.mean_x, dy = y[i] - s.mean_y;
    (i % 2 == 0 ? exx : oxx) += dx * dx;
    (i % 2 == 0 ? eyy : oyy) += dy * dy;
    (i % 2 == 0 ? exy : oxy) += dx * dy;
  }
  // The lanes are combined before the tail term is added, matching the order used for the means.
  s.sxx = exx + oxx;
  s.syy = eyy + oyy;
  s.sxy = exy + oxy;
  if (n % 2 != 0) {
    const double dx = x[n - 1] - s.mean_x, dy = y[n - 1] - s.mean_y;
    s.sxx += dx * dx;
    s.syy += dy * dy;
    s.sxy += dx * dy;
  }
  return s;
}

TEST(PearsonSums, VectorPathEqualsTheScalarDefinitionBitForBit) {
  // Lengths 0 to 17 cover every small tail. The three large lengths exercise long runs, both even
  // and odd.
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 17; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {1000, 1001, 4099});
  // Gaps: none; early ones; only the very last value (after every block the vector pass
  // checks, or in the odd tail); one deep into the sequence.
  for (const std::size_t n : lengths) {
    for (const int gap : {0, 1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " gap=" << gap);
      // x is spread near ±1000 and y is 0.5x plus noise near 0.001. The two are strongly
      // correlated yet differ greatly in magnitude, which makes rounding differences visible.
      auto x = random_values(n, 11 + static_cast<std::uint32_t>(n), 1000.0f);
      auto y = random_values(n, 97 + static_cast<std::uint32_t>(n), 0.001f);
      for (std::size_t i = 0; i < n; ++i) y[i] += 0.5f * x[i];
      // Puts NaN in x near the middle and −∞ in y at index 1. The n > 2 guard keeps both indices
      // in range.
      if (gap == 1 && n > 2) {
        x[n / 2] = NaN;
        y[1] = -INF;
      }
      if (gap == 2 && n > 0) x[n - 1] = INF;
      if (gap == 3 && n > 0) y[n * 3 / 4] = NaN;
      const PearsonSums got = pearson_sums(x, y);
      const PearsonSums want = reference_pearson_sums(x, y);
      EXPECT_EQ(got.count, want.count);
      // Doubles are compared through their 64-bit patterns, so any rounding difference fails the
      // test.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.mean_x), std::bit_cast<std::uint64_t>(want.mean_x));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.mean_y), std::bit_cast<std::uint64_t>(want.mean_y));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.sxx), std::bit_cast<std::uint64_t>(want.sxx));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.syy), std::bit_cast<std::uint64_t>(want.syy));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.sxy), std::bit_cast<std::uint64_t>(want.sxy));
    }
  }
  // Unequal lengths and no finite pair give all zeros.
  EXPECT_EQ(pearson_sums(std::vector<float>{1, 2}, std::vector<float>{1}).count, 0u);
  // Pair 0 has NaN in x and pair 1 has ∞ in y, so no finite pair is left.
  const PearsonSums none = pearson_sums(std::vector<float>{NaN, 1}, std::vector<float>{1, INF});
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.sxx, 0.0);
  EXPECT_EQ(none.mean_x, 0.0);
}

// The last field is the cross sum. A ratio just beyond ±1 from rounding must clamp to exactly ±1.
// A zero sum of squares, or a zero count, must give 0 rather than NaN or infinity.
TEST(PearsonR, ClampsRoundingNoiseAndIsZeroWhenDegenerate) {
  EXPECT_EQ(pearson_r({2, 0, 0, 1.0, 1.0, 1.0000000001}), 1.0);
  EXPECT_EQ(pearson_r({2, 0, 0, 1.0, 1.0, -1.0000000001}), -1.0);
  EXPECT_EQ(pearson_r({2, 0, 0, 0.0, 4.0, 1.0}), 0.0);
  EXPECT_EQ(pearson_r({0, 0, 0, 1.0, 1.0, 1.0}), 0.0);
}

// The feature is exactly 3 × target + 7. Codes 0, 1 and 3 must reach 1 within 1e-6 without
// exceeding it. Mutual information (code 2) is a binned estimate, so it is only required to exceed
// 0.5.
TEST(ScoreContinuousCombo, LinearFeatureScoresOneAndNeverAbove) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    const auto target = random_values(997, seed, 3.0f);
    std::vector<float> feature(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) feature[i] = 3.0f * target[i] + 7.0f;
    // The combination {0} scores a single column on its own.
    const auto scores = scores_of(matrix_from_columns({feature}, target), {0});
    EXPECT_NEAR(scores[0], 1.0f, 1e-6f);
    EXPECT_LE(scores[0], 1.0f);
    EXPECT_NEAR(scores[1], 1.0f, 1e-6f);
    EXPECT_LE(scores[1], 1.0f);
    EXPECT_NEAR(scores[3], 1.0f, 1e-6f);
    EXPECT_LE(scores[3], 1.0f);
    EXPECT_GT(scores[2], 0.5f);
  }
}

TEST(ScoreContinuousCombo, HigherAritySignalIsTheProductOfCentredColumns) {
  const std::vector<float> a{1, 2, 3, 5, 8, 13, 21, 34};
  const std::vector<float> b{2, -1, 4, 0.5f, 3, -2, 1, 6};
  const std::vector<float> c{1, 1, 2, 2, 3, 3, 5, 4};
  const std::vector<float> target{0.5f, 1, -3, 2, 7, 1, 0, -1};
  std::vector<float> a_shifted(a), b_shifted(b);
  for (auto& v : a_shifted) v += 16.0f;
  for (auto& v : b_shifted) v -= 4.0f;
  const CpuMatrix matrix = matrix_from_columns({a, b, c}, target);
  const CpuMatrix shifted = matrix_from_columns({a_shifted, b_shifted, c}, target);

  ContinuousScoreScratch scratch;
  // An empty code list still fills scratch.signal with the combination's signal.
  ASSERT_TRUE(score_continuous_combo_into(matrix, std::vector<std::uint32_t>{0, 1, 2}, {}, 96, false, scratch));
  const float ma = matrix.column_means()[0], mb = matrix.column_means()[1], mc = matrix.column_means()[2];
  for (std::size_t i = 0; i < a.size(); ++i) {
    // This follows the kernel's float evaluation order, starting from 1.0f times the first centred
    // column, so exact equality is expected.
    const float expected = (1.0f * (a[i] - ma)) * (b[i] - mb) * (c[i] - mc);
    EXPECT_EQ(scratch.signal[i], expected) << i;
  }
  // Shifting columns a and b by constants must leave every score bit-identical, because each
  // column is centred before the product is taken.
  for (const bool fixed : {false, true}) {
    SCOPED_TRACE(fixed);
    EXPECT_EQ(bits_of(scores_of(matrix, {0, 1}, fixed)), bits_of(scores_of(shifted, {0, 1}, fixed)));
  }
  // An empty metric list still succeeds, with no scores.
  auto empty = score_continuous_combo_into(matrix, std::vector<std::uint32_t>{1, 2}, {}, 96, false, scratch);
  // An empty metric list is a success that yields zero scores, not an error.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ScoreContinuousCombo, ComboErrors) {
  // Two features with three rows each, so only indices 0 and 1 are valid.
  const CpuMatrix matrix = matrix_from_columns({{1, 2, 3}, {3, 1, 2}}, {1, 2, 4});
  struct Case {
    std::vector<std::uint32_t> combo;
    std::string_view message;
  };
  // An out-of-range index is refused in any position of the combination, and an empty combination
  // has its own message. Each failure is an InvalidPlan.
  const Case cases[] = {{{}, "continuous combo is empty"},
                        {{2}, "continuous combo feature is out of bounds"},
                        {{0, 2}, "continuous combo feature is out of bounds"},
                        {{2, 0}, "continuous combo feature is out of bounds"}};
  ContinuousScoreScratch scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto scores = score_continuous_combo_into(matrix, c.combo, ALL_CODES, 96, false, scratch);
    ASSERT_FALSE(scores);
    EXPECT_TRUE(std::holds_alternative<orchestrator::InvalidPlan>(scores.error()));
    EXPECT_EQ(orchestrator::message_of(scores.error()), c.message);
  }
  // The scratch stays usable.
  EXPECT_TRUE(score_continuous_combo_into(matrix, std::vector<std::uint32_t>{0, 1}, ALL_CODES, 96, false, scratch));
}

TEST(ScoreSignal, DegenerateInputsScoreZero) {
  const auto target = random_values(300, 5);
  struct Case {
    const char* name;
    std::vector<float> signal;
    std::vector<float> target;
  };
  // Only index 17 is finite, so exactly one pair survives filtering.
  std::vector<float> one_finite(300, NaN);
  one_finite[17] = 2.0f;
  const Case cases[] = {
      {"constant signal", std::vector<float>(300, 4.5f), target},
      {"constant target", target, std::vector<float>(300, -1.0f)},
      {"no finite pair", std::vector<float>(300, NaN), target},
      {"one finite pair", one_finite, target},
      {"empty", {}, {}},
      {"unequal lengths", {1, 2, 3}, {1, 2}},
  };
  ContinuousScoreScratch scratch;
  for (const Case& c : cases) {
    for (const bool fixed : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << " fixed=" << fixed);
      const auto scores = score_signal_into(c.signal, c.target, ALL_CODES, 96, fixed, scratch);
      // In both binning modes, each degenerate input must give exactly 0 for all four codes.
      EXPECT_EQ(std::vector<float>(scores.begin(), scores.end()), std::vector<float>(4, 0.0f));
    }
  }
}

TEST(ScoreSignal, NonFinitePairsAreDroppedByEveryMetric) {
  const auto x = random_values(700, 21);
  auto y = random_values(700, 22);
  // y depends on x², a nonlinear relation, so every metric has signal to measure.
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += x[i] * x[i];
  std::vector<float> x_gaps = x, y_gaps = y;
  const float poison[] = {NaN, INF, -INF};
  // Every 37th index from 3 is poisoned, in x for odd i and in y for even i, with poison[i % 3].
  // For example, i = 3 sets x_gaps[3] to NaN and i = 40 sets y_gaps[40] to ∞.
  for (std::size_t i = 3; i < x.size(); i += 37) (i % 2 ? x_gaps : y_gaps)[i] = poison[i % 3];
  const FinitePairs kept = finite_pairs(x_gaps, y_gaps);
  ASSERT_LT(kept.x.size(), x.size());
  ASSERT_EQ(kept.x.size(), kept.y.size());

  ContinuousScoreScratch scratch;
  for (const bool fixed : {false, true}) {
    SCOPED_TRACE(fixed);
    const auto filtered = score_signal_into(kept.x, kept.y, ALL_CODES, 96, fixed, scratch);
    const std::vector<float> expected(filtered.begin(), filtered.end());
    const auto with_gaps = score_signal_into(x_gaps, y_gaps, ALL_CODES, 96, fixed, scratch);
    // Scoring with gaps must match, bit for bit, scoring the pairs finite_pairs kept beforehand.
    EXPECT_EQ(bits_of({with_gaps.begin(), with_gaps.end()}), bits_of(expected));
    // The shared sorted orders give what the standalone kernels give.
    EXPECT_EQ(expected[1], spearman(x_gaps, y_gaps));
    EXPECT_EQ(expected[2], fixed ? mutual_info_fixed(x_gaps, y_gaps, 96) : mutual_info(x_gaps, y_gaps, 96));
  }
  // finite_pairs keeps order and refuses unequal lengths.
  const FinitePairs small = finite_pairs(std::vector<float>{1, NaN, 3, 4}, std::vector<float>{5, 6, -INF, 8});
  EXPECT_EQ(small.x, (std::vector<float>{1, 4}));
  EXPECT_EQ(small.y, (std::vector<float>{5, 8}));
  EXPECT_TRUE(finite_pairs(std::vector<float>{1}, std::vector<float>{1, 2}).x.empty());
}

TEST(SortPositions, IntegerAndRadixPathsGiveTheValuePositionOrder) {
  std::mt19937 rng(51);
  std::uniform_int_distribution<int> pick(0, 9);
  // The specials are ±0, NaN, ±∞, a subnormal, a negative, a duplicated 2.0 and a large value.
  // Together they test ordering of zeros, non-finite values and ties.
  const float specials[] = {0.0f, -0.0f, NaN, INF, -INF, 1e-40f, -3.5f, 2.0f, 2.0f, 1e30f};
  // Sizes sit on both sides of 256, with one large case, to reach both sorting paths.
  for (const std::size_t n : {0u, 1u, 7u, 255u, 256u, 257u, 5000u}) {
    SCOPED_TRACE(n);
    auto values = random_values(n, 52 + static_cast<std::uint32_t>(n), 1e3f);
    for (auto& v : values) {
      // About 40% of the values are replaced by a special value.
      if (pick(rng) < 4) v = specials[pick(rng)];
    }
    std::vector<std::uint64_t> expected(n);
    std::iota(expected.begin(), expected.end(), 0);
    // Value ascending (±0 equal, NaN last), ties by position.
    std::stable_sort(expected.begin(), expected.end(), [&](std::uint64_t a, std::uint64_t b) {
      if (std::isnan(values[a])) return false;
      return std::isnan(values[b]) || values[a] < values[b];
    });
    SortedPositions sorted;
    std::vector<std::uint64_t> buffer;
    detail::sort_positions(values, sorted, buffer);
    EXPECT_EQ(sorted.order, expected);
    // Neighbouring keys are equal exactly when the values are equal (so never for NaNs).
    ASSERT_EQ(sorted.keys.size(), n);
    for (std::size_t p = 1; p < n; ++p) {
      const float a = values[sorted.order[p - 1]], b = values[sorted.order[p]];
      // Adjacent keys must be equal exactly when the values compare equal, so NaN pairs never
      // share a key. Keys must also never decrease along the order.
      EXPECT_EQ(sorted.keys[p - 1] == sorted.keys[p] && !std::isnan(a), a == b) << p;
      EXPECT_LE(sorted.keys[p - 1], sorted.keys[p]) << p;
    }
  }
}

TEST(PrepareOrders, TheKeptTargetOrderIsAFreshSortOfTheKeptValues) {
  // The target is sorted once; a combination that drops positions reads the order of the
  // kept values off that sort. It must be the (value, kept position) order a fresh sort of
  // the kept values gives, with the same keys, over ties, ±0 and non-finite targets.
  std::mt19937 rng(71);
  std::uniform_int_distribution<int> pick(0, 99);
  struct Case {
    const char* name;
    std::size_t n;
    int target_ties;   // percent of target values drawn from a few repeated ones
    int x_drops;       // percent of signal values made non-finite
    bool target_gaps;  // the target holds NaN and ±infinity too
  };
  const Case cases[] = {
      {"nothing dropped, small", 50, 30, 0, false},  {"nothing dropped, radix", 3000, 30, 0, false},
      {"few drops, small", 50, 30, 5, false},        {"few drops, radix", 3000, 30, 2, false},
      {"many drops, radix", 3000, 60, 50, false},    {"target gaps, radix", 3000, 30, 3, true},
      {"target gaps only", 3000, 0, 0, true},        {"all dropped", 40, 0, 100, false},
  };
  // Both zeros appear among the repeated values, so a target can hold ties between −0 and +0.
  const float repeated[] = {0.0f, -0.0f, 1.5f, -2.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = random_values(c.n, 72);
    auto x = random_values(c.n, 73);
    for (std::size_t i = 0; i < c.n; ++i) {
      // target_ties percent of the positions take one of the repeated values. With target_gaps,
      // about 5% become NaN or ±∞. x_drops percent of the x values become NaN or −∞.
      if (pick(rng) < c.target_ties) target[i] = repeated[pick(rng) % 4];
      if (c.target_gaps && pick(rng) < 5) target[i] = std::array{NaN, INF, -INF}[pick(rng) % 3];
      if (pick(rng) < c.x_drops) x[i] = pick(rng) % 2 ? NaN : -INF;
    }
    KernelWorkspace workspace;
    // A first call with another target, then one with this target and nothing dropped, so
    // the derived order is also checked after the target changed and was cached.
    const auto other = random_values(c.n, 74);
    for (const std::vector<float>* first : std::array<const std::vector<float>*, 2>{&other, &target}) {
      // The vector is paired with itself, so signal and target hold the same values. Only a
      // vector's own non-finite entries can cause drops.
      const bool dropped = detail::keep_finite_pairs(*first, *first, workspace);
      detail::prepare_orders(*first, *first, dropped ? workspace.finite_x : *first, dropped, workspace);
    }
    const bool dropped = detail::keep_finite_pairs(x, target, workspace);
    // The kept target is copied before prepare_orders so the fresh sort starts from the same
    // values.
    const std::vector<float> kept_y = dropped ? workspace.finite_y : target;
    detail::prepare_orders(x, target, dropped ? workspace.finite_x : x, dropped, workspace);

    SortedPositions fresh;
    std::vector<std::uint64_t> buffer;
    detail::sort_positions(kept_y, fresh, buffer);
    // Both the order and the keys read off the cached target sort must equal those of a fresh sort
    // of the kept values.
    EXPECT_EQ(detail::y_order(workspace).order, fresh.order);
    EXPECT_EQ(detail::y_order(workspace).keys, fresh.keys);
    SortedPositions fresh_x;
    detail::sort_positions(dropped ? workspace.finite_x : x, fresh_x, buffer);
    EXPECT_EQ(workspace.sorted_x.order, fresh_x.order);
  }
}

TEST(AdaptiveBinIndices, QuantileBinsEqualTheRunByRunDivision) {
  // The quantile walk divides only when a bin boundary is crossed; this is the rule as
  // stated, one 128-bit division per run of equal values.
  const auto reference = [](const std::vector<float>& values, std::uint32_t bins) {
    const std::uint64_t n = values.size();
    std::vector<std::uint64_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return values[a] < values[b]; });
    std::vector<float> distinct(values);
    std::sort(distinct.begin(), distinct.end());
    const std::uint64_t u = std::unique(distinct.begin(), distinct.end()) - distinct.begin();
    AdaptiveBins out{std::vector<std::uint64_t>(n, 0), 1};
    // A single sample, a single distinct value, or a bin count at or above the number of distinct
    // values is not handled by the quantile rule. These cases return one bin and are skipped
    // below.
    if (n == 1 || u <= 1 || bins >= u) return out;  // only the quantile case is compared
    const Wide c = std::min<std::uint64_t>(n, bins);
    std::uint64_t bin = 0;
    Wide previous = 0;
    for (std::uint64_t s = 0; s < n;) {
      std::uint64_t e = s;
      while (e + 1 < n && values[order[e + 1]] == values[order[s]]) ++e;
      // q is the bin of the run's middle place. For n = 4 distinct values and 2 bins: places 0 and
      // 1 give q = 0 (0/8 and 4/8 floored), and places 2 and 3 give q = 1 (8/8 and 12/8 floored).
      // The result is {0, 0, 1, 1}.
      const Wide q = c * (s + e) / (2 * static_cast<Wide>(n));
      // A new bin starts only when q changes, so bin numbers stay consecutive even when q skips
      // values.
      if (s > 0 && q != previous) ++bin;
      previous = q;
      for (std::uint64_t p = s; p <= e; ++p) out.bins[order[p]] = bin;
      s = e + 1;
    }
    out.count = bin + 1;
    return out;
  };
  std::mt19937 rng(81);
  for (const std::size_t n : {2u, 3u, 17u, 100u, 999u, 5000u}) {
    for (const std::uint32_t bins : {2u, 3u, 8u, 12u, 96u}) {
      for (const int levels : {3, 40, 0}) {  // values from a few levels, many levels, all distinct
        SCOPED_TRACE(testing::Message() << "n=" << n << " bins=" << bins << " levels=" << levels);
        auto values = random_values(n, rng());
        if (levels > 0) {
          // Rounding v × levels / 4 leaves only a few distinct values, giving long runs of ties. A
          // level of 0 keeps all values distinct.
          for (auto& v : values) v = std::round(v * static_cast<float>(levels) / 4.0f);
        }
        const AdaptiveBins want = reference(values, bins);
        if (want.count == 1) continue;
        const AdaptiveBins got = adaptive_bin_indices(values, bins);
        EXPECT_EQ(got.bins, want.bins);
        EXPECT_EQ(got.count, want.count);
      }
    }
  }
}

TEST(ScoreSignal, AReusedScratchScoresLikeAFreshOne) {
  // The scratch keeps the target's order, ranks and bins between calls; changing the
  // target's values, its finite pairs or the bin request must not reuse stale ones.
  const auto x1 = random_values(900, 61);
  const auto x2 = random_values(900, 62);
  auto t1 = random_values(900, 63);
  for (std::size_t i = 0; i < t1.size(); ++i) t1[i] += x1[i] - x2[i];
  auto t2 = t1;
  // Same multiset of values in a different order. A cache keyed on the values alone would wrongly
  // reuse the sort.
  std::swap(t2[10], t2[500]);  // same values, another order
  auto x_gap = x1;
  x_gap[77] = NaN;
  auto x_gaps = x2;
  for (std::size_t i = 5; i < x_gaps.size(); i += 41) x_gaps[i] = i % 2 ? NaN : -INF;
  auto t_gap = t1;
  t_gap[3] = NaN;
  t_gap[600] = INF;
  struct Step {
    const std::vector<float>* signal;
    const std::vector<float>* target;
    std::uint32_t bins;
  };
  // The steps switch signal, target, finite pattern and bin count in turn. Each cached item
  // therefore has to be dropped or kept at least once.
  const Step steps[] = {{&x1, &t1, 96},     {&x2, &t1, 96},     {&x1, &t2, 96},     {&x_gap, &t2, 96},
                        {&x2, &t2, 96},     {&x2, &t2, 8},      {&x1, &t1, 4},      {&x1, &t1, 96},
                        {&x_gap, &t1, 96},  {&x_gaps, &t1, 96}, {&x_gap, &t1, 96},  {&x1, &t1, 96},
                        {&x1, &t_gap, 96},  {&x_gaps, &t_gap, 8}, {&x2, &t_gap, 8}, {&x2, &t1, 8}};
  ContinuousScoreScratch reused;
  for (std::size_t k = 0; k < std::size(steps); ++k) {
    SCOPED_TRACE(k);
    const Step& step = steps[k];
    const auto got = score_signal_into(*step.signal, *step.target, ALL_CODES, step.bins, false, reused);
    const std::vector<float> got_copy(got.begin(), got.end());
    ContinuousScoreScratch fresh;
    const auto want = score_signal_into(*step.signal, *step.target, ALL_CODES, step.bins, false, fresh);
    // Each step's result from the reused scratch must equal, bit for bit, the result from a new
    // scratch.
    EXPECT_EQ(bits_of(got_copy), bits_of({want.begin(), want.end()}));
  }
}

TEST(Rankdata, AverageZeroBasedRanks) {
  struct Case {
    std::vector<float> values;
    std::vector<float> ranks;
  };
  // Tied values get the mean of their places. For example, {2, 1, 2} puts the 2s at places 1 and
  // 2, so both get rank 1.5. −0 and +0 tie.
  const Case cases[] = {
      {{2, 1, 2}, {1.5f, 0, 1.5f}},
      {{1, 1, 3}, {0.5f, 0.5f, 2}},
      {{5, -1, 0.0f, -0.0f}, {3, 0, 1.5f, 1.5f}},
      {{NaN, 1, NaN}, {1, 0, 2}},  // NaNs sort last and never tie
      {{7}, {0}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    EXPECT_EQ(rankdata(c.values), c.ranks);
  }
}

TEST(Spearman, HandWorkedValue) {
  // Ranks (0,1,2,3) and (0,2,1,3): centred cross sum 4 over √(5 × 5).
  EXPECT_EQ(spearman(std::vector<float>{1, 2, 3, 4}, std::vector<float>{10, 30, 20, 40}), 0.8f);
  // An exactly reversed order gives exactly −1.
  EXPECT_EQ(spearman(std::vector<float>{1, 2, 3}, std::vector<float>{3, 2, 1}), -1.0f);
}

TEST(AdaptiveBinIndices, DenseAndQuantileBins) {
  struct Case {
    std::vector<float> values;
    std::uint32_t bins;
    std::vector<std::uint64_t> expected;
    std::uint64_t count;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, 2, {0, 0, 1, 1}, 2},
      {{1, 2, 3, 4}, 8, {0, 1, 2, 3}, 4},
      {{4, 3, 2, 1}, 4, {3, 2, 1, 0}, 4},
      {{5, 5, 5}, 2, {0, 0, 0}, 1},
      {{9}, 4, {0}, 1},
      // Ties share a bin: the run of three 1s sits at places 0..2.
      {{1, 1, 1, 2, 3, 4}, 2, {0, 0, 0, 1, 1, 1}, 2},
      {{3, 1, 3, 2, 3, 0}, 2, {1, 0, 1, 0, 1, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.values) << " B=" << c.bins);
    const AdaptiveBins got = adaptive_bin_indices(c.values, c.bins);
    EXPECT_EQ(got.bins, c.expected);
    EXPECT_EQ(got.count, c.count);
  }
}

TEST(MiBins, LadderSnapAndSampleLimit) {
  struct Case {
    std::uint32_t requested;
    std::uint64_t samples;
    std::uint32_t snapped;
    std::uint32_t limited;
  };
  // Requests snap down to a ladder step: 0 and 3 snap to 2, and anything above 96 snaps to 96. The
  // limited column fits this rule: take the largest step not above the snapped request with 8 × b²
  // ≤ samples. So 128 = 8 × 4² allows 4, 1152 = 8 × 12² allows 12, and 73728 = 8 × 96² allows 96.
  const Case cases[] = {
      {0, 1000000, 2, 2},    {3, 1000000, 2, 2},      {7, 1000000, 4, 4},      {11, 1000000, 8, 8},
      {95, 1000000, 64, 64}, {500, 1000000, 96, 96},  {96, 100, 96, 2},        {2, 100, 2, 2},
      {96, 600, 96, 8},      {96, 127, 96, 2},        {96, 128, 96, 4},        {96, 512, 96, 8},
      {96, 1152, 96, 12},    {96, 73727, 96, 64},     {96, 73728, 96, 96},     {24, 73728, 24, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.requested << " bins, " << c.samples << " samples");
    EXPECT_EQ(snap_mi_bins(c.requested), c.snapped);
    EXPECT_EQ(sample_limited_mi_bins(c.requested, c.samples), c.limited);
  }
}

TEST(MutualInfo, AdaptiveTargetsBinsBySampleCount) {
  // With 100 pairs only 2 bins per axis are used whatever the request.
  const auto x = random_values(100, 31);
  auto y = random_values(100, 32);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += x[i];
  // With 100 pairs, 8 × 4² = 128 exceeds 100, so requests of 2, 12 and 96 all reduce to 2 bins and
  // must give identical results.
  const float two = mutual_info(x, y, 2);
  EXPECT_GT(two, 0.0f);
  EXPECT_EQ(mutual_info(x, y, 96), two);
  EXPECT_EQ(mutual_info(x, y, 12), two);
  // With 600 pairs a request of 96 bins uses 8.
  const auto x6 = random_values(600, 33);
  auto y6 = random_values(600, 34);
  for (std::size_t i = 0; i < y6.size(); ++i) y6[i] += x6[i];
  // 600 pairs allow 8 bins (8 × 12² = 1152 is too many) but not fewer than asked for 8. A request
  // of 4 therefore gives a different value.
  EXPECT_EQ(mutual_info(x6, y6, 96), mutual_info(x6, y6, 8));
  EXPECT_NE(mutual_info(x6, y6, 96), mutual_info(x6, y6, 4));
}

TEST(MutualInfo, HandWorkedIdentityOfATwoValuedVariable) {
  // x takes 0 and 1 equally often and y = x: ln 2 less the correction 1/(2n); the fixed
  // variant divides by ln 2.
  for (const std::size_t n : {64u, 100u, 1000u}) {
    SCOPED_TRACE(n);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i % 2);
    const double ln2 = std::log(2.0);
    const double f = static_cast<double>(n);
    EXPECT_EQ(mutual_info_fixed(x, x, 2), static_cast<float>((ln2 - 1.0 / (2.0 * f)) / ln2));
    EXPECT_EQ(mutual_info_fixed(x, x, 96), static_cast<float>((ln2 - 1.0 / (2.0 * f)) / ln2));
    // The adaptive variant is compared within 1e-7 rather than exactly.
    EXPECT_NEAR(mutual_info(x, x, 96), static_cast<float>(ln2 - 1.0 / (2.0 * f)), 1e-7f);
  }
}

TEST(FixedWidthBin, ThirtyTwoBitStepsAndEdges) {
  // u = scale × (value − min) in float; 0 when not positive, b − 1 at or above b − 1.
  EXPECT_EQ(fixed_width_bin(0.0f, 0.0f, 4.0f, 4), 0u);
  EXPECT_EQ(fixed_width_bin(-1.0f, 0.0f, 4.0f, 4), 0u);
  EXPECT_EQ(fixed_width_bin(0.2f, 0.0f, 4.0f, 4), 0u);
  // With scale 4 and min 0: 0.5 gives u = 2, so bin 2. 0.2 gives u = 0.8, which truncates to bin
  // 0. 1.0 gives u = 4, which clamps to bin 3.
  EXPECT_EQ(fixed_width_bin(0.5f, 0.0f, 4.0f, 4), 2u);
  EXPECT_EQ(fixed_width_bin(0.75f, 0.0f, 4.0f, 4), 3u);
  EXPECT_EQ(fixed_width_bin(1.0f, 0.0f, 4.0f, 4), 3u);
  EXPECT_EQ(fixed_width_bin(1.0f, 0.0f, INF, 4), 3u);
  EXPECT_EQ(fixed_width_bin(0.0f, 0.0f, INF, 4), 0u);  // ∞ × 0 is NaN: not positive
  // The histogram fill equals the scalar bin rule applied pair by pair.
  const auto x = random_values(1234, 41);
  const auto y = random_values(1234, 42, 7.0f);
  const auto [min_x, max_x] = std::minmax_element(x.begin(), x.end());
  const auto [min_y, max_y] = std::minmax_element(y.begin(), y.end());
  FixedWidthHistogram h;
  fill_fixed_width_histogram(x, y, 24, *min_x, *max_x, *min_y, *max_y, h);
  FixedWidthHistogram expected;
  // The scale is bins / (max − min), as the kernel receives it.
  const float sx = 24.0f / (*max_x - *min_x), sy = 24.0f / (*max_y - *min_y);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const std::uint32_t bx = fixed_width_bin(x[i], *min_x, sx, 24), by = fixed_width_bin(y[i], *min_y, sy, 24);
    ++expected.x[bx];
    ++expected.y[by];
    // The joint histogram is row-major, with the x bin selecting the row of 24 y bins.
    ++expected.joint[bx * 24 + by];
  }
  EXPECT_EQ(h.x, expected.x);
  EXPECT_EQ(h.y, expected.y);
  EXPECT_EQ(h.joint, expected.joint);
  // The minimum of x must land in bin 0 and the maximum in bin 23.
  EXPECT_EQ(h.x[23] > 0 && h.x[0] > 0, true);
}

TEST(MetricCodes, ConvertsIdsInOrderAndRefusesUnknownIds) {
  // Ids 1 to 4 become codes 0 to 3, with the input order kept.
  auto codes = metric_codes_from_ids(std::vector<std::uint32_t>{4, 1, 3, 2});
  ASSERT_TRUE(codes);
  EXPECT_EQ(*codes, (std::vector<std::uint8_t>{3, 0, 2, 1}));
  // Ids 0 and 5 lie outside 1 to 4. Either one fails the whole list with Unsupported.
  for (const std::uint32_t bad : {0u, 5u}) {
    auto refused = metric_codes_from_ids(std::vector<std::uint32_t>{1, bad});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<orchestrator::Unsupported>(refused.error()));
    EXPECT_EQ(orchestrator::message_of(refused.error()), "unknown metric id");
  }
}

}  // namespace
}  // namespace tarnix::cpu
