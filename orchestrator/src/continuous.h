#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "orchestrator/src/config.h"
#include "orchestrator/src/error.h"
#include "orchestrator/src/plan/abi.h"
#include "orchestrator/src/plan/plan.h"

namespace tarnix::orchestrator {

/// Source of descriptor generations; starts at 1 and never hands out 0.
extern std::atomic<std::uint64_t> NEXT_DESCRIPTOR_GENERATION;

/// Takes the next process-wide descriptor generation (relaxed fetch-add, skipping 0).
[[nodiscard]] std::uint64_t take_descriptor_generation();

/// A validated plan with its budget decision, result-table shape and generation. Built by
/// `prepare_continuous_execution_for_feature_orders`, immutable afterwards.
struct PreparedContinuousExecution {
  bool budget_enforced = false;
  std::uint64_t budget_bytes = 0;
  CompiledPlan plan;
  std::uint64_t candidate_count = 0;
  std::uint64_t result_rows = 0;
  std::uint32_t max_arity = 0;
  std::uint32_t metric_count = 0;
  std::uint32_t backend_kind = 0;
  std::uint64_t descriptor_generation = 0;
  std::uint64_t sample_count = 0;
  std::uint32_t feature_count = 0;

  /// The plan's view with flag bit 2 set and this execution's generation; it points into `plan`.
  [[nodiscard]] Result<LaunchProtocol> try_launch_protocol() const;
};

/// Plans one chunk per arity (1, or 2 when `include_unary` is false, up to the budget's max
/// arity) over the two orders, checks the host-memory and device-memory budgets and
/// validates the plan; the device significance block is filled only for CUDA on request.
[[nodiscard]] Result<PreparedContinuousExecution> prepare_continuous_execution_for_feature_orders(
    const EngineConfig& config, std::uint64_t sample_count, std::uint32_t feature_count,
    std::span<const std::uint32_t> unary_order, std::span<const std::uint32_t> higher_order, bool include_unary,
    bool request_device_significance);

/// Checks a ranking request against a plan: non-zero top_k, a primary metric of the plan,
/// no ties.
[[nodiscard]] Status validate_rank_override(const CompiledPlan& plan, const RankBlock& rank);

/// Saturating estimate of the device memory a GPU execution of the plan needs when it
/// keeps the top `top_k` rows (0: unranked).
[[nodiscard]] std::uint64_t continuous_plan_device_footprint_bytes_for_rank(std::uint64_t sample_count,
                                                                            std::uint32_t feature_count,
                                                                            const CompiledPlan& plan,
                                                                            std::uint64_t top_k);

/// MI bins for a chunk shape: the largest ladder value v <= clamp(requested, 2, max_bins)
/// with sample_count >= 8 * v * v, and 2 when none qualifies.
[[nodiscard]] std::uint32_t mi_shape_bins(std::uint64_t sample_count, std::uint32_t requested,
                                          std::uint32_t max_bins);

/// Largest MI bin count a backend kind accepts: 48 for Metal, 96 otherwise.
[[nodiscard]] constexpr std::uint32_t max_mi_bins_for_backend(std::uint32_t backend_kind) {
  return backend_kind == BACKEND_METAL ? 48 : 96;
}

}  // namespace tarnix::orchestrator
