#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "orchestrator/src/config.h"
#include "py/src/common/boundary_error.h"
#include "py/src/continuous/report.h"
#include "py/src/continuous/run.h"

namespace tarnix::py {

/// The native state of a compiled continuous analysis.
struct CompiledArtifactRecord {
  std::optional<ContinuousRunState> run_state;
  orchestrator::EngineConfig config;
  std::vector<std::uint32_t> metric_ids;
  std::vector<DecisionPathResultParams> decision_path_params;
  std::uint64_t rows = 0;
  SignificanceCounters counters;
  std::uint32_t cols = 0;
  std::uint32_t max_arity = 0;
  std::uint32_t significance_top_n = 0;
  bool target_updatable = true;
  bool closed = false;
};

/// Validates the shape and builds the run state once, keeping it in an artifact record.
[[nodiscard]] BoundaryResult<CompiledArtifactRecord> compile_continuous_record(const orchestrator::EngineConfig& config,
                                                                               std::uint64_t rows, std::uint32_t cols,
                                                                               std::vector<float> features,
                                                                               std::vector<float> target);

/// Wraps a record as a Python `CompiledContinuousArtifact` bound to the calling thread.
[[nodiscard]] PyObject* wrap_compiled_artifact(CompiledArtifactRecord record);

}  // namespace tarnix::py
