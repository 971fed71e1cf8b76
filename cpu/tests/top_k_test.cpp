/*
 * Tests TopKSelector, which keeps up to k RankedRows ordered by score, descending or ascending,
 * with ties broken by the smaller ordinal in both directions. Rows enter either through append
 * followed by sort_and_truncate, or one at a time through admits, which judges a candidate against
 * the last held row, followed by admit. Both paths are checked against a stable sort that uses
 * ranks_before.
 */
#include "cpu/src/top_k.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace tarnix::cpu {
namespace {

// Builds a test row from a score and an ordinal; the ordinal is narrowed to 32 bits for the
// leading member.
RankedRow row(float score, std::uint64_t ordinal) { return RankedRow{{static_cast<std::uint32_t>(ordinal)}, {score}, ordinal, score}; }

std::vector<std::uint64_t> ordinals(const TopKSelector& selector) {
  std::vector<std::uint64_t> out;
  for (const auto& r : selector.rows()) out.push_back(r.ordinal);
  return out;
}

TEST(TopKSelector, OrdersByScoreThenOrdinalInBothDirections) {
  struct Case {
    bool descending;
    std::vector<std::uint64_t> expected;
  };
  // Scores by ordinal: 0 → 2, 1 → 5, 2 → 2, 3 → -1, 4 → 5.
  const Case cases[] = {{true, {1, 4, 0, 2, 3}}, {false, {3, 0, 2, 1, 4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descending);
    TopKSelector selector(10, c.descending);
    // Rows arrive out of order, so the result depends on the sort and not on insertion order.
    for (auto [score, ordinal] : {std::pair{5.0f, 4}, {2.0f, 2}, {-1.0f, 3}, {5.0f, 1}, {2.0f, 0}}) {
      selector.append(row(score, ordinal));
    }
    selector.sort_and_truncate();
    EXPECT_EQ(ordinals(selector), c.expected);
  }
}

TEST(TopKSelector, TruncatesToK) {
  TopKSelector selector(3, true);
  for (std::uint64_t i = 0; i < 5; ++i) selector.append(row(static_cast<float>(i), i));
  selector.sort_and_truncate();
  // With k = 3 and scores 0..4 descending, only the three highest remain: ordinals 4, 3 and 2.
  EXPECT_EQ(ordinals(selector), (std::vector<std::uint64_t>{4, 3, 2}));
}

TEST(TopKSelector, AdmissionAgainstTheLastHeldRow) {
  TopKSelector selector(2, true);
  // An empty selector with room admits any score.
  EXPECT_TRUE(selector.admits(-100.0f, 0));
  selector.admit(row(1.0f, 4));
  selector.admit(row(3.0f, 5));
  // After both admits the held rows are score 3.0 (ordinal 5) then 1.0 (ordinal 4), so candidates
  // are judged against 1.0 at ordinal 4.
  EXPECT_FALSE(selector.admits(1.0f, 6));  // equal score, later ordinal
  EXPECT_FALSE(selector.admits(0.5f, 6));
  EXPECT_TRUE(selector.admits(1.5f, 6));
  EXPECT_TRUE(selector.admits(1.0f, 3));  // a tie is won only by an earlier ordinal

  TopKSelector none(0, true);
  // With k = 0 nothing is ever admitted.
  EXPECT_FALSE(none.admits(1.0f, 0));
}

// Incremental admission (the sorted-prefix fast path above 20 rows) and a full sort of
// shuffled rows must agree with a reference stable sort, for selections large and small.
TEST(TopKSelector, IncrementalAndFullSortsMatchAStableReference) {
  std::mt19937 rng(7);
  // Sixteen scores over 500 rows give about 31 rows per score, so the ordinal tie-break decides
  // most placements.
  std::uniform_int_distribution<int> scores(0, 15);  // many ties
  for (const std::uint64_t k : {3ull, 20ull, 25ull, 200ull}) {
    for (const bool descending : {true, false}) {
      SCOPED_TRACE(testing::Message() << "k=" << k << " descending=" << descending);
      std::vector<RankedRow> all;
      for (std::uint64_t i = 0; i < 500; ++i) all.push_back(row(static_cast<float>(scores(rng)), i));
      std::vector<RankedRow> reference = all;
      // A stable sort keeps tied rows in build order, which is ascending ordinal.
      std::stable_sort(reference.begin(), reference.end(),
                       [&](const RankedRow& a, const RankedRow& b) { return ranks_before(a, b, descending); });
      reference.resize(std::min<std::size_t>(k, reference.size()));

      TopKSelector incremental(k, descending);
      for (const auto& r : all) {
        // Rows are offered in ordinal order, and only those that admits accepts are added.
        if (incremental.admits(r.score, r.ordinal)) incremental.admit(r);
      }
      // Shuffling after the reference is built makes the full path sort from scrambled input.
      std::shuffle(all.begin(), all.end(), rng);
      TopKSelector full(k, descending);
      for (const auto& r : all) full.append(r);
      full.sort_and_truncate();

      std::vector<std::uint64_t> expected;
      for (const auto& r : reference) expected.push_back(r.ordinal);
      EXPECT_EQ(ordinals(incremental), expected);
      EXPECT_EQ(ordinals(full), expected);
    }
  }
}

}  // namespace
}  // namespace tarnix::cpu
