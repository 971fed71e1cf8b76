/*
 * Tests execute_compiled_plan_with_protocol against FakeBackend, a ComputeBackend that records the
 * LaunchProtocol it receives and returns results set by the test. The executor builds the protocol
 * from the plan plus the generation, rank and significance blocks passed in by the caller. When
 * given an enforced budget, it first asks the backend for its device-memory peak and compares it
 * with the budget, and only then executes. The tests check the protocol contents, this gating
 * order and the number of peak queries and executions.
 */
#include "orchestrator/src/executor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/src/continuous.h"

namespace tarnix::orchestrator {
namespace {

// Records what the executor hands over and answers with configured results.
struct FakeBackend {
  // Defaults are no reported peak and stats of 2 launches, 0 graph replays and 10 rows, which
  // match the 10-candidate plan.
  Result<std::optional<std::uint64_t>> peak = std::optional<std::uint64_t>{};
  Result<BackendExecutionStats> stats = BackendExecutionStats{2, 0, 10};
  int peak_queries = 0;
  int executions = 0;
  std::optional<LaunchProtocol> executed;

  // Each call is counted and its protocol kept. On success rows_written is copied into the table,
  // so tests can see the table passed through; on an error the table is left untouched.
  Result<BackendExecutionStats> execute(const MatrixHandle&, const LaunchProtocol& protocol, ResultTableAbi& table) {
    ++executions;
    executed = protocol;
    if (stats) table.row_count = stats->rows_written;
    return stats;
  }
  Result<std::optional<std::uint64_t>> execution_device_memory_peak_bytes(const MatrixHandle&,
                                                                          const LaunchProtocol&) {
    ++peak_queries;
    return peak;
  }
};
// Fails to compile if the fake stops satisfying the concept the executor accepts.
static_assert(ComputeBackend<FakeBackend>);

constexpr std::uint64_t MIB = 1048576;

// A prepared CUDA execution over 4 features (4 singles and 6 pairs) with approximate MI.
PreparedContinuousExecution prepared_execution() {
  EngineConfig config;
  config.backend = BACKEND_CUDA;
  // mi_approximate sets PLAN_FLAG_MI_APPROXIMATE, which the protocol must carry through.
  config.mi_approximate = true;
  const std::vector<std::uint32_t> order{0, 1, 2, 3};
  Result<PreparedContinuousExecution> prepared =
      prepare_continuous_execution_for_feature_orders(config, 100, 4, order, order, true, false);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_TRUE(prepared.has_value());
  return std::move(*prepared);
}

// This overload takes no budget and never queries the peak. Rank and significance in the protocol
// come from the arguments, while the plan keeps its own unranked block and a generation of 0 in
// its ABI view.
TEST(ExecutorTest, HostFormLaunchesTheAssembledProtocol) {
  const PreparedContinuousExecution prepared = prepared_execution();
  FakeBackend backend;
  backend.peak = std::optional<std::uint64_t>{UINT64_MAX};  // never asked without a budget
  const RankBlock rank{.top_k = 3, .primary_metric = METRIC_R2, .descending = 1};
  const SignificanceBlock significance{.permutation_tests = 9, .permutation_seed = 17};
  ResultTableAbi table{};
  const MatrixHandle matrix{.backend_kind = BACKEND_CORE, .rows = 100, .cols = 4};

  const Result<BackendExecutionStats> stats = execute_compiled_plan_with_protocol(
      prepared.plan, prepared.descriptor_generation, rank, significance, backend, matrix, table);
  ASSERT_TRUE(stats.has_value()) << debug_text(stats.error());
  EXPECT_EQ(stats->launches, 2u);
  EXPECT_EQ(stats->rows_written, 10u);
  EXPECT_EQ(table.row_count, 10u);
  EXPECT_EQ(backend.peak_queries, 0);
  ASSERT_EQ(backend.executions, 1);

  const LaunchProtocol& protocol = *backend.executed;
  EXPECT_EQ(protocol.flags, PLAN_FLAG_MI_APPROXIMATE | PLAN_FLAG_DESCRIPTOR_GENERATION);
  EXPECT_EQ(protocol.descriptor_generation, prepared.descriptor_generation);
  EXPECT_EQ(protocol.rank.top_k, 3u);
  EXPECT_EQ(protocol.rank.primary_metric, METRIC_R2);
  EXPECT_EQ(protocol.rank.descending, 1u);
  EXPECT_EQ(protocol.significance.permutation_tests, 9u);
  EXPECT_EQ(protocol.significance.permutation_seed, 17u);
  EXPECT_EQ(protocol.combo_index, prepared.plan.combo_index().data());
  EXPECT_EQ(protocol.chunks, prepared.plan.chunks().data());
  EXPECT_EQ(protocol.chunk_count, 2u);
  // The plan itself keeps its own blocks.
  EXPECT_EQ(prepared.plan.rank().top_k, 0u);
  EXPECT_EQ(prepared.plan.abi_view().descriptor_generation, 0u);
}

// Under an enforced budget the peak is queried once before executing. A peak above the budget, or
// a failed query, stops before execute, and the query error is returned unchanged. A peak equal to
// the budget, or no reported peak, runs. An unenforced budget never queries. An execute error is
// returned after the peak check.
TEST(ExecutorTest, DeviceBudgetGatesExecution) {
  struct Case {
    const char* name;
    ExecutionBudget budget;
    Result<std::optional<std::uint64_t>> peak;
    Result<BackendExecutionStats> stats;
    std::string expected;
    int peak_queries;
    int executions;
  };
  const BackendExecutionStats ok_stats{2, 1, 10};
  const std::string over_budget = "Unsupported(\"continuous execution device-memory peak exceeds budget.vram_budget_mb\")";
  const Case cases[] = {
      {"peak above budget", {true, MIB}, std::optional<std::uint64_t>{2 * MIB}, ok_stats, over_budget, 1, 0},
      {"budget not enforced", {false, MIB}, std::optional<std::uint64_t>{2 * MIB}, ok_stats, "ok", 0, 1},
      {"no peak reported", {true, MIB}, std::optional<std::uint64_t>{}, ok_stats, "ok", 1, 1},
      {"peak equal to budget", {true, MIB}, std::optional<std::uint64_t>{MIB}, ok_stats, "ok", 1, 1},
      {"peak query error", {true, MIB}, backend_status(-3), ok_stats, "BackendStatus(-3)", 1, 0},
      {"execute error", {true, MIB}, std::optional<std::uint64_t>{1}, invalid_plan("matrix backend does not match GPU backend"),
       "InvalidPlan(\"matrix backend does not match GPU backend\")", 1, 1},
  };
  const PreparedContinuousExecution prepared = prepared_execution();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.peak = c.peak;
    backend.stats = c.stats;
    ResultTableAbi table{};
    const Result<BackendExecutionStats> stats = execute_compiled_plan_with_protocol(
        prepared.plan, prepared.descriptor_generation, prepared.plan.rank(), prepared.plan.significance(), c.budget,
        backend, MatrixHandle{.backend_kind = BACKEND_CUDA}, table);
    EXPECT_EQ(stats ? "ok" : debug_text(stats.error()), c.expected);
    EXPECT_EQ(backend.peak_queries, c.peak_queries);
    EXPECT_EQ(backend.executions, c.executions);
    if (stats) {
      // Successful runs return the fake's stats unchanged, so ok_stats' single graph replay comes
      // back out.
      EXPECT_EQ(stats->graph_replays, 1u);
    }
  }
}

TEST(ExecutorTest, EveryLaunchOfAnExecutionCarriesItsGeneration) {
  const PreparedContinuousExecution prepared = prepared_execution();
  FakeBackend backend;
  ResultTableAbi table{};
  // The budget is taken from the prepared CUDA execution, whose defaults enforce it, so each run
  // queries the peak.
  const ExecutionBudget budget{prepared.budget_enforced, prepared.budget_bytes};
  for (int launch = 0; launch < 2; ++launch) {
    ASSERT_TRUE(execute_compiled_plan_with_protocol(prepared.plan, prepared.descriptor_generation, prepared.plan.rank(),
                                                    prepared.plan.significance(), budget, backend, MatrixHandle{},
                                                    table)
                    .has_value());
    EXPECT_EQ(backend.executed->descriptor_generation, prepared.descriptor_generation);
  }
  EXPECT_EQ(backend.peak_queries, 2) << "a CUDA execution under the default budget asks for the peak";
}

}  // namespace
}  // namespace tarnix::orchestrator
