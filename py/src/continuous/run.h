#pragma once

// The continuous run driver: resident matrix, unary screening, higher-arity planning and
// execution into one result table.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "cpu/src/matrix.h"
#include "cpu/src/result.h"
#include "orchestrator/src/backend.h"
#include "orchestrator/src/config.h"
#include "orchestrator/src/continuous.h"
#include "orchestrator/src/plan/combos.h"
#include "py/src/common/boundary_error.h"
#include "py/src/continuous/report.h"

namespace tarnix::py {

using orchestrator::EngineConfig;
using orchestrator::PreparedContinuousExecution;

/// Higher-arity execution of a screened run, with the unary results already computed.
struct ScreenedContinuousExecution {
  PreparedContinuousExecution higher;
  cpu::OwnedResultTable unary_table;
};

/// The prepared executions of one planning and the shape of the report they produce.
struct PreparedContinuousRun {
  std::optional<PreparedContinuousExecution> complete_family;
  std::optional<ScreenedContinuousExecution> screened;
  std::uint64_t report_rows = 0;
  std::uint32_t report_max_arity = 1;
  std::uint32_t report_metric_width = 0;
};

/// A matrix resident on a GPU payload (filled in by the payload adapter).
struct GpuResidentMatrix {
  std::uint32_t backend_kind = 0;
};

/// The resident matrix of a run: on the host for core, on a device otherwise.
using CompiledContinuousBackend = std::variant<cpu::CpuMatrix, GpuResidentMatrix>;

/// The three significance work counters, behind a single-owner borrow flag.
struct SignificanceCounters {
  std::uint64_t continuous_metric_cache_hits = 0;
  std::uint64_t continuous_metric_cache_builds = 0;
  std::uint64_t candidate_table_cache_hits = 0;
  bool borrowed = false;
};

/// Everything a run needs to execute repeatedly: its prepared executions, the resident
/// matrix and, for GPU runs that need host significance, a host copy.
struct ContinuousRunState {
  PreparedContinuousRun run;
  CompiledContinuousBackend backend;
  std::optional<cpu::CpuMatrix> host_matrix;

  /// The execution covering every planned candidate, or the missing-family error.
  [[nodiscard]] BoundaryResult<const PreparedContinuousExecution*> complete_family() const;
  /// Swaps in a new planning; the backend and matrices stay.
  void replace_plans(PreparedContinuousRun replacement) { run = std::move(replacement); }
  /// The host matrix significance reads: the core matrix, or the GPU run's host copy.
  [[nodiscard]] const cpu::CpuMatrix* significance_matrix() const;
};

/// Strength of a metric row: the largest value, correlations by absolute value, NaN losing
/// against any number; 0 for a row without values.
[[nodiscard]] float row_strength(std::span<const float> values, std::span<const std::uint32_t> metric_ids);

[[nodiscard]] BoundaryResult<ContinuousRunState> build_continuous_state(const EngineConfig& config, std::uint64_t rows,
                                                                        std::uint32_t cols,
                                                                        std::vector<float> features,
                                                                        std::vector<float> target);

/// Plans a run; screened runs execute their unary pass here.
[[nodiscard]] BoundaryResult<PreparedContinuousRun> prepare_screened_continuous_execution(
    const EngineConfig& config, std::uint64_t rows, std::uint32_t cols, const CompiledContinuousBackend& backend);

[[nodiscard]] BoundaryResult<std::vector<orchestrator::UnaryStrength>> unary_strengths_from_table(
    const cpu::OwnedResultTable& table, std::span<const std::uint32_t> unary_order,
    std::span<const std::uint32_t> metric_ids);

[[nodiscard]] BoundaryResult<cpu::OwnedResultTable> execute_prepared_continuous(
    const CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared);

[[nodiscard]] BoundaryResult<orchestrator::BackendExecutionStats> execute_prepared_continuous_into(
    const CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    orchestrator::ResultTableAbi& table);

/// Runs a prepared state into a report record (significance included).
[[nodiscard]] BoundaryResult<ContinuousReport> execute_continuous_state(
    const EngineConfig& config, std::uint64_t rows, std::uint32_t cols, std::span<const std::uint32_t> metric_ids,
    std::uint32_t significance_top_n, const ContinuousRunState& state, SignificanceCounters& counters);

/// Validates the shape, builds a run state, executes it once and drops it.
[[nodiscard]] BoundaryResult<ContinuousReport> analyze_continuous_rows_once(const EngineConfig& config,
                                                                            std::uint64_t rows, std::uint32_t cols,
                                                                            std::vector<float> features,
                                                                            std::vector<float> target);

}  // namespace tarnix::py
