#pragma once

// The one place where a compiled plan meets a backend. Header-only so the orchestrator never
// links a backend: each backend instantiates it where its type is known.

#include <cstdint>
#include <optional>

#include "orchestrator/src/backend.h"
#include "orchestrator/src/error.h"
#include "orchestrator/src/plan/abi.h"
#include "orchestrator/src/plan/plan.h"

namespace tarnix::orchestrator {

/// The device-memory budget of a prepared execution; checked only when `enforced`.
struct ExecutionBudget {
  bool enforced = false;
  std::uint64_t bytes = 0;
};

/// The plan's view with the given rank and significance blocks, flag bit 2 set and the
/// generation stored; its pointers refer to `plan`.
[[nodiscard]] inline LaunchProtocol assemble_launch_protocol(const CompiledPlan& plan, std::uint64_t generation,
                                                             const RankBlock& rank,
                                                             const SignificanceBlock& significance) {
  LaunchProtocol protocol = plan.abi_view();
  protocol.rank = rank;
  protocol.significance = significance;
  protocol.flags |= PLAN_FLAG_DESCRIPTOR_GENERATION;
  protocol.descriptor_generation = generation;
  return protocol;
}

/// Launches the plan on a backend with a budget: when enforced, a reported device-memory
/// peak above `budget.bytes` fails before `execute` runs; no reported peak proceeds.
/// Backend errors are returned unchanged. The rank block is not validated here.
template <ComputeBackend Backend>
[[nodiscard]] Result<BackendExecutionStats> execute_compiled_plan_with_protocol(
    const CompiledPlan& plan, std::uint64_t generation, const RankBlock& rank, const SignificanceBlock& significance,
    const ExecutionBudget& budget, Backend& backend, const MatrixHandle& matrix, ResultTableAbi& table) {
  const LaunchProtocol protocol = assemble_launch_protocol(plan, generation, rank, significance);
  if (budget.enforced) {
    TARNIX_TRY(const std::optional<std::uint64_t> peak, backend.execution_device_memory_peak_bytes(matrix, protocol));
    if (peak.has_value() && *peak > budget.bytes) {
      return unsupported("continuous execution device-memory peak exceeds budget.vram_budget_mb");
    }
  }
  return backend.execute(matrix, protocol, table);
}

/// Launches the plan on a backend without a device-memory budget (the host form).
template <ComputeBackend Backend>
[[nodiscard]] Result<BackendExecutionStats> execute_compiled_plan_with_protocol(
    const CompiledPlan& plan, std::uint64_t generation, const RankBlock& rank, const SignificanceBlock& significance,
    Backend& backend, const MatrixHandle& matrix, ResultTableAbi& table) {
  return execute_compiled_plan_with_protocol(plan, generation, rank, significance, ExecutionBudget{}, backend, matrix,
                                             table);
}

}  // namespace tarnix::orchestrator
