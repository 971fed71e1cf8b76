/*
 * Tests the combination-planning helpers: feature orders drawn with the Python-compatible
 * generator, saturating binomial counts, feature-order validation, and the lexicographic subset
 * walk. Expected orders come with the Python statements that reproduce them, so a failure can be
 * checked against a Python session.
 */
#include "orchestrator/src/plan/combos.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "orchestrator/src/plan/legacy_rng.h"

namespace tarnix::orchestrator {
namespace {

using Order = std::vector<std::uint32_t>;

// Reference for the final shuffle: a fresh generator seeded from a single word, shuffling a copy
// of the list.
Order shuffled_with_seed(Order values, std::uint32_t seed) {
  const std::uint32_t key[] = {seed};
  PythonRandom rng = PythonRandom::from_seed_words(key);
  rng.shuffle(values);
  return values;
}

TEST(ComboOrderTest, UnaryOrderShufflesOnlyWhenTruncating) {
  const std::uint32_t seed[] = {42};
  // A candidate limit equal to or above the feature count returns the identity order and draws
  // nothing.
  EXPECT_EQ(legacy_unary_feature_order(10, 10, seed), (Order{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(legacy_unary_feature_order(10, 5000, seed), (Order{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // r = random.Random(42); l = list(range(10)); r.shuffle(l); l[:9] / l[:4]
  EXPECT_EQ(legacy_unary_feature_order(10, 9, seed), (Order{7, 3, 2, 8, 5, 6, 9, 4, 0}));
  // Both truncations take prefixes of the same shuffled list, so the 4-element order is the first
  // four of the 9-element one.
  EXPECT_EQ(legacy_unary_feature_order(10, 4, seed), (Order{7, 3, 2, 8}));
  EXPECT_TRUE(legacy_unary_feature_order(10, 0, seed).empty());
  EXPECT_TRUE(legacy_unary_feature_order(0, 0, seed).empty());
}

// Strengths for features 0..5 are 0.3, 0.8, 0.5, 0.1, 0.6, 0.9, so the top five are 5, 1, 4, 2, 0.
//   r = random.Random(42); [if limit < 6: s = list(range(6)); r.shuffle(s)]; t = [5, 1, 4, 2, 0]; r.shuffle(t)
TEST(ComboOrderTest, HigherOrderContinuesTheUnaryStream) {
  const std::vector<UnaryStrength> strengths{{0, 0.3f}, {1, 0.8f}, {2, 0.5f}, {3, 0.1f}, {4, 0.6f}, {5, 0.9f}};
  const std::uint32_t seed[] = {42};
  EXPECT_EQ(legacy_higher_feature_order(6, 6, 5, seed, strengths), (Order{2, 1, 4, 0, 5}));
  // A limit of 2 below 6 features triggers the unary shuffle first, which consumes output, so the
  // second shuffle yields a different order than with limit 6.
  EXPECT_EQ(legacy_higher_feature_order(6, 2, 5, seed, strengths), (Order{2, 4, 5, 0, 1}));
  // A top count of zero, or no strengths, gives an empty order.
  EXPECT_TRUE(legacy_higher_feature_order(6, 2, 0, seed, strengths).empty());
  EXPECT_TRUE(legacy_higher_feature_order(6, 2, 5, seed, {}).empty());
}

TEST(ComboOrderTest, HigherOrderRanksStablyWithoutPassingEqualsOrNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<UnaryStrength> strengths;
    std::uint32_t top;
    Order ranked;  // before the final shuffle
  };
  // Ranking is descending by strength and stable, and a top count above the number of strengths
  // takes them all.
  const Case cases[] = {
      {"ties keep input order", {{0, 0.5f}, {1, 0.9f}, {2, 0.9f}, {3, 0.1f}}, 2, {1, 2}},
      {"top count above length", {{7, 0.1f}, {3, 0.2f}}, 9, {3, 7}},
      {"signed zeros are equal", {{0, -0.0f}, {1, 0.0f}, {2, 0.0f}}, 3, {0, 1, 2}},
      // A NaN moves past nothing and nothing moves past it.
      {"nan pins its place", {{0, 0.2f}, {1, nan}, {2, 0.5f}, {3, 0.9f}}, 4, {0, 1, 3, 2}},
      {"nan leads", {{0, nan}, {1, 0.1f}, {2, 0.7f}}, 3, {0, 2, 1}},
  };
  const std::uint32_t seed[] = {42};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 5000 is above 100 features, so no truncating shuffle consumes output first, and
    // the expected order is the ranked list shuffled by a fresh seed-42 generator.
    EXPECT_EQ(legacy_higher_feature_order(100, 5000, c.top, seed, c.strengths), shuffled_with_seed(c.ranked, 42));
  }
}

TEST(ComboBinomialTest, CountsAndSaturates) {
  EXPECT_EQ(binomial_saturating_u128(5, 2), 10u);
  EXPECT_EQ(binomial_saturating_u128(5, 5), 1u);
  // Choosing more than n gives zero rather than failing.
  EXPECT_EQ(binomial_saturating_u128(3, 4), 0u);
  EXPECT_EQ(binomial_saturating_u128(1, 2), 0u);
  EXPECT_EQ(binomial_saturating_u128(7, 1), 7u);
  EXPECT_EQ(binomial_saturating_u128(50, 25), 126410606437752u);
  EXPECT_EQ(binomial_saturating_u128(100000, 4), UInt128{4166416671249975000u});
  // Only checked as above 2^100, which shows the result saturates rather than wrapping.
  const UInt128 huge = binomial_saturating_u128(UINT64_MAX, 64);
  EXPECT_GT(huge, UInt128{1} << 100);
}

TEST(ComboFeatureOrderTest, ValidatesRangeBeforeDuplicates) {
  struct Case {
    Order order;
    std::uint32_t feature_count;
    const char* message;  // nullptr: valid
  };
  // {3, 1, 9, 3} has both a duplicate and an unknown feature but reports the unknown one, as does
  // {3, 3, 4}, whose duplicate comes first. This shows the whole range check runs before duplicate
  // detection.
  const Case cases[] = {
      {{}, 4, nullptr},
      {{3, 1, 0, 2}, 4, nullptr},
      {{3, 1, 3}, 4, "continuous feature order contains a duplicate feature"},
      {{3, 1, 9, 3}, 4, "continuous feature order references an unknown feature"},
      {{3, 3, 4}, 4, "continuous feature order references an unknown feature"},
      {{0}, 0, "continuous feature order references an unknown feature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.order));
    const Status status = validate_feature_order(c.order, c.feature_count);
    if (c.message == nullptr) {
      EXPECT_TRUE(status.has_value());
    } else {
      ASSERT_FALSE(status.has_value());
      // Errors are compared through debug_text, which wraps the message as InvalidPlan("...").
      EXPECT_EQ(debug_text(status.error()), "InvalidPlan(\"" + std::string(c.message) + "\")");
    }
  }
}

TEST(ComboSubsetsTest, EnumeratesLexicographically) {
  LexicographicSubsets subsets(4, 2);
  std::vector<std::vector<std::size_t>> seen;
  for (; subsets.has_value(); subsets.advance()) {
    seen.emplace_back(subsets.positions().begin(), subsets.positions().end());
  }
  EXPECT_EQ(seen, (std::vector<std::vector<std::size_t>>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
  // Once exhausted, advance keeps reporting false.
  EXPECT_FALSE(subsets.advance());

  struct Case {
    std::size_t n, k, count;
  };
  // C(2, 3) has no subsets, while k = 0 has exactly one empty subset, even when n is 0.
  const Case cases[] = {{5, 3, 10}, {3, 3, 1}, {2, 3, 0}, {6, 1, 6}, {3, 0, 1}, {0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "C(" << c.n << ", " << c.k << ")");
    LexicographicSubsets walk(c.n, c.k);
    std::size_t count = 0;
    for (; walk.has_value(); walk.advance()) ++count;
    EXPECT_EQ(count, c.count);
  }
}

}  // namespace
}  // namespace tarnix::orchestrator
