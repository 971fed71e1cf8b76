#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "py/src/common/boundary_error.h"
#include "py/src/continuous/report.h"

namespace tarnix::py {

/// The trailing options of the convenience CPU entry points.
struct CpuOptions {
  std::uint32_t max_arity = 2;
  std::uint64_t max_combinations_per_k = 5000;
  std::vector<std::uint32_t> metric_ids;  // empty: pearson and r2
};

/// Converts `max_arity`, `max_combinations_per_k` and `metric_ids` (each may be nullptr for
/// "omitted"); returns -1 with TypeError/OverflowError set on failure, 0 on success.
[[nodiscard]] int convert_cpu_options(const char* function, PyObject* max_arity, PyObject* max_combinations_per_k,
                                      PyObject* metric_ids, CpuOptions* out);

/// Runs the fixed CPU configuration over an engine-layout matrix (X row-major, y): the metric
/// ids default to pearson and r2 when none are given, then the configuration is checked and
/// the analysis runs once.
[[nodiscard]] BoundaryResult<ContinuousReport> analyze_cpu_convenience(const CpuOptions& options, std::uint64_t rows,
                                                                       std::uint32_t cols, std::vector<float> features,
                                                                       std::vector<float> target);

/// Wraps a report record as a Python `ContinuousReport`; nullptr with an exception on failure.
[[nodiscard]] PyObject* wrap_continuous_report(ContinuousReport report,
                                               std::vector<DecisionPathResultParams> decision_path_params = {});

/// The report's Arrow export: a (schema capsule, array capsule) tuple.
[[nodiscard]] PyObject* export_report_arrow(const ContinuousReport& report);

}  // namespace tarnix::py
