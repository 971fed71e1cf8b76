#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cpu/src/result.h"
#include "orchestrator/src/config.h"
#include "py/src/common/boundary_error.h"
#include "py/src/continuous/report.h"
#include "py/src/continuous/run.h"

namespace tarnix::py {

/// Row indices of the strongest `significance_top_n` rows (at least one), best first, ties by
/// candidate id then row.
[[nodiscard]] std::vector<std::uint64_t> significance_order(const cpu::OwnedResultTable& table,
                                                            std::span<const std::uint32_t> metric_ids,
                                                            std::uint32_t significance_top_n);

/// The host route: permutation p-values over the run's null family (the adaptive search for
/// screened runs, the complete family's plan otherwise) and bootstrap means and deviations.
[[nodiscard]] BoundaryResult<std::vector<SignificanceEntry>> compute_cpu_significance(
    const EngineConfig& config, std::span<const std::uint32_t> metric_ids, std::uint32_t significance_top_n,
    SignificanceCounters& counters, const ContinuousRunState& state, const cpu::OwnedResultTable& table);

/// The significance step of a run with rows: chooses the route and returns one entry per
/// selected row (empty when no significance is requested), setting the counters.
[[nodiscard]] BoundaryResult<std::vector<SignificanceEntry>> compute_significance(
    const EngineConfig& config, std::span<const std::uint32_t> metric_ids, std::uint32_t significance_top_n,
    SignificanceCounters& counters, const ContinuousRunState& state, const cpu::OwnedResultTable& table);

}  // namespace tarnix::py
