/*
 * Exercises OwnedResultTable, which owns result buffers and exposes them through a ResultTableAbi
 * view that backends write into. Tests cover the zeroed initial state with empty combo slots, and
 * view pointers that stay valid across a move. They also cover commit_appended_rows turning
 * window-relative ranks and candidate ids into table-wide ones, and append_rows_from copying rows
 * from a narrower source. Each refused commit or append returns a message and leaves row_count
 * unchanged.
 */
#include "cpu/src/result.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tarnix::cpu {
namespace {

// Slot value that marks an unused combo position; combos narrower than max_arity are padded with
// it.
constexpr std::uint32_t EMPTY = orchestrator::EMPTY_COMBO_SLOT;

TEST(OwnedResultTable, NewTableHasInitialValuesAndAFilledView) {
  auto table = OwnedResultTable::create(3, 2, 4);
  const ResultTableAbi& view = table.view();
  EXPECT_EQ(view.abi_version, 0x00010000u);
  EXPECT_EQ(view.max_arity, 2u);
  EXPECT_EQ(view.metric_capacity, 4u);
  EXPECT_EQ(view.flags, 0u);
  EXPECT_EQ(view.capacity, 3u);
  EXPECT_EQ(view.row_count, 0u);
  EXPECT_EQ(view.backend_private, nullptr);
  for (std::uint8_t byte : view.reserved) EXPECT_EQ(byte, 0);
  for (std::uint64_t row = 0; row < 3; ++row) {
    EXPECT_EQ(std::vector<std::uint32_t>(table.combo(row).begin(), table.combo(row).end()),
              (std::vector<std::uint32_t>{EMPTY, EMPTY}));
    for (float m : table.metrics(row)) EXPECT_EQ(m, 0.0f);
    // The four per-row fields are summed so a single expectation covers them.
    EXPECT_EQ(table.rank(row) + table.backend_kind(row) + table.candidate_id(row) + table.graph_replayed(row), 0u);
  }
}

TEST(OwnedResultTable, ViewPointersSurviveAMove) {
  auto table = OwnedResultTable::create(2, 1, 1);
  const ResultTableAbi before = table.view();
  OwnedResultTable moved = std::move(table);
  // Equal pointers show the move hands over the buffers rather than copying them.
  EXPECT_EQ(moved.view().combos, before.combos);
  EXPECT_EQ(moved.view().metrics, before.metrics);
  // With a metric capacity of 1, metrics[1] is row 1's only metric, so a write through the view is
  // seen by the accessor.
  moved.view().metrics[1] = 0.5f;
  EXPECT_EQ(moved.metrics(1)[0], 0.5f);
  EXPECT_EQ(table.view().combos, nullptr);  // NOLINT(bugprone-use-after-move): a moved-from table is empty
  EXPECT_EQ(table.view().capacity, 0u);
}

TEST(OwnedResultTable, CommitMakesRanksAndCandidateIdsTableWide) {
  auto table = OwnedResultTable::create(5, 1, 1);
  // A zero-row commit is accepted and changes nothing.
  ASSERT_TRUE(table.commit_appended_rows(0, 0, 0));
  EXPECT_EQ(table.row_count(), 0u);
  ASSERT_TRUE(table.commit_appended_rows(0, 2, 0));
  // A backend writes a window of two rows at row 2 with window-relative ranks and ids.
  ResultTableAbi& view = table.view();
  view.candidate_ids[2] = 0;
  view.candidate_ids[3] = 1;
  // Committing rows 2 and 3 rewrites rank to the absolute row index (2, 3) and adds the base 100
  // to the written ids 0 and 1, giving 100 and 101.
  ASSERT_TRUE(table.commit_appended_rows(2, 2, 100));
  EXPECT_EQ(table.row_count(), 4u);
  EXPECT_EQ(table.rank(2), 2u);
  EXPECT_EQ(table.rank(3), 3u);
  EXPECT_EQ(table.candidate_id(2), 100u);
  EXPECT_EQ(table.candidate_id(3), 101u);
}

TEST(OwnedResultTable, CommitFailuresLeaveTheRowCount) {
  struct Case {
    const char* name;
    std::uint64_t start;
    std::uint64_t count;
    std::uint64_t base;
    std::string_view message;
  };
  // Each table has one committed row and capacity 4. The overflow case needs 1 + UINT64_MAX, which
  // would wrap to 0, so it is reported before the capacity check; 1 + 4 = 5 exceeds capacity 4.
  const Case cases[] = {
      {"start past the row count", 2, 1, 0, "appended result rows do not start at the current row count"},
      {"start before the row count", 0, 1, 0, "appended result rows do not start at the current row count"},
      {"count overflows", 1, UINT64_MAX, 0, "appended result row count overflows"},
      {"beyond capacity", 1, 4, 0, "appended result rows exceed destination capacity"},
      {"candidate id overflows", 1, 2, UINT64_MAX, "candidate id overflows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = OwnedResultTable::create(4, 1, 1);
    ASSERT_TRUE(table.commit_appended_rows(0, 1, 0));
    table.view().candidate_ids[2] = 1;  // the second committed row overflows with base UINT64_MAX
    auto committed = table.commit_appended_rows(c.start, c.count, c.base);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), c.message);
    // A refused commit keeps row_count at 1.
    EXPECT_EQ(table.row_count(), 1u);
  }
}

TEST(OwnedResultTable, AppendCopiesRowsAndPadsNarrowerCombos) {
  auto source = OwnedResultTable::create(2, 1, 2);
  ResultTableAbi& from = source.view();
  for (std::uint32_t r = 0; r < 2; ++r) {
    from.combos[r] = 10 + r;
    // Metrics are laid out row by row, metric_capacity floats per row.
    from.metrics[2 * r] = 0.25f + static_cast<float>(r);
    from.metrics[2 * r + 1] = -1.0f;
    from.ranks[r] = 99;
    from.backend_kinds[r] = 2;
    from.candidate_ids[r] = 40 + r;
    from.graph_replayed[r] = 1;
  }
  from.row_count = 2;
  // The source flag must be carried into the destination.
  from.flags = orchestrator::RESULT_FLAG_GRAPH_REPLAYED;

  auto destination = OwnedResultTable::create(4, 3, 2);
  ASSERT_TRUE(destination.commit_appended_rows(0, 1, 0));
  destination.view().combos[3] = 5;  // row 1 held stale slots before the append
  // Appended rows start at the destination's row count 1, so source rows 0 and 1 land in rows 1
  // and 2.
  ASSERT_TRUE(destination.append_rows_from(source));
  EXPECT_EQ(destination.row_count(), 3u);
  EXPECT_EQ(destination.flags(), orchestrator::RESULT_FLAG_GRAPH_REPLAYED);
  for (std::uint32_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    const std::uint64_t d = 1 + r;
    // Each combo is widened from arity 1 to 3 with EMPTY, overwriting the stale 5 in row 1.
    EXPECT_EQ(std::vector<std::uint32_t>(destination.combo(d).begin(), destination.combo(d).end()),
              (std::vector<std::uint32_t>{10 + r, EMPTY, EMPTY}));
    EXPECT_EQ(destination.metrics(d)[0], 0.25f + static_cast<float>(r));
    EXPECT_EQ(destination.metrics(d)[1], -1.0f);
    // Rank becomes the destination row index instead of the source's 99, while candidate id, kind
    // and replay marker are copied as written.
    EXPECT_EQ(destination.rank(d), d);
    EXPECT_EQ(destination.backend_kind(d), 2u);
    EXPECT_EQ(destination.candidate_id(d), 40u + r);
    EXPECT_EQ(destination.graph_replayed(d), 1u);
  }
}

TEST(OwnedResultTable, AppendRefusals) {
  struct Case {
    const char* name;
    std::uint64_t capacity;
    std::uint32_t source_arity;
    std::uint32_t source_width;
    std::string_view message;
  };
  // The destination always has arity 2, metric width 2 and two committed rows. A source may have a
  // smaller arity but must match the width exactly; in the last case 2 + 2 rows exceed capacity 3.
  const Case cases[] = {
      {"wider source", 8, 3, 2, "source result arity exceeds destination arity"},
      {"other metric width", 8, 2, 3, "source and destination metric widths differ"},
      {"narrower metric width", 8, 2, 1, "source and destination metric widths differ"},
      {"too many rows", 3, 2, 2, "source rows exceed destination capacity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = OwnedResultTable::create(2, c.source_arity, c.source_width);
    ASSERT_TRUE(source.commit_appended_rows(0, 2, 0));
    auto destination = OwnedResultTable::create(c.capacity, 2, 2);
    ASSERT_TRUE(destination.commit_appended_rows(0, 2, 0));
    auto appended = destination.append_rows_from(source);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), c.message);
    // No refused append changes the destination's row count.
    EXPECT_EQ(destination.row_count(), 2u);
  }
}

}  // namespace
}  // namespace tarnix::cpu
