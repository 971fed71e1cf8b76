// Arrow interchange entry points: analysis of Arrow tables and the report's struct export.

#include "py/src/module.h"
#include "py/src/py_api/entry_points.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "py/src/arrow/export.h"
#include "py/src/arrow/import.h"
#include "py/src/common/args.h"
#include "py/src/common/boundary_error.h"

namespace tarnix::py {
namespace {

constexpr const char* FUNCTION = "analyze_continuous_arrow";

constexpr Param PARAMS[] = {
    {"features"}, {"target"}, {"max_arity", false}, {"max_combinations_per_k", false}, {"metric_ids", false},
};

// Checks the feature columns in order and copies them into a row-major matrix.
// Returns -1 with an exception set on failure, 0 on success.
int features_from_arrow(const arrow::ImportedStruct& table, std::vector<float>* x) {
  const std::size_t rows = static_cast<std::size_t>(table.length);
  const std::size_t cols = table.columns.size();
  for (const arrow::ImportedColumn& column : table.columns) {
    if (column.format != arrow::FORMAT_FLOAT32) {
      raise_value_error("feature columns must be Float32 (cast in the loader)");
      return -1;
    }
    if (column.has_nulls()) {
      raise_value_error("null feature values are not supported");
      return -1;
    }
  }
  std::size_t cells = 0;
  if (__builtin_mul_overflow(rows, cols, &cells)) {
    PyErr_NoMemory();
    return -1;
  }
  x->resize(cells);
  // Fill X a band of rows at a time so the band stays in cache while every column lands in it.
  constexpr std::int64_t BAND_ROWS = 1024;
  for (std::int64_t first = 0; first < table.length; first += BAND_ROWS) {
    const std::int64_t count = std::min(BAND_ROWS, table.length - first);
    float* band = x->data() + static_cast<std::size_t>(first) * cols;
    for (std::size_t c = 0; c < cols; ++c) table.columns[c].copy_f32(first, count, band + c, cols);
  }
  return 0;
}

// Checks the one-column target against the feature rows and copies it out.
// Returns -1 with an exception set on failure, 0 on success.
int target_from_arrow(const arrow::ImportedStruct& table, std::int64_t rows, std::vector<float>* y) {
  if (table.columns.size() != 1) {
    raise_value_error("target must contain exactly one column");
    return -1;
  }
  const arrow::ImportedColumn& column = table.columns.front();
  if (column.format != arrow::FORMAT_FLOAT32) {
    raise_value_error("target column must be Float32");
    return -1;
  }
  if (column.has_nulls()) {
    raise_value_error("null target values are not supported");
    return -1;
  }
  if (table.length != rows) {
    raise_value_error("target length must match feature rows");
    return -1;
  }
  y->resize(static_cast<std::size_t>(rows));
  column.copy_f32(0, rows, y->data(), 1);
  return 0;
}

PyObject* analyze_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[std::size(PARAMS)] = {};
  if (bind_arguments(FUNCTION, PARAMS, args, nargs, kwnames, bound) != 0) return nullptr;
  CpuOptions options;
  if (convert_cpu_options(FUNCTION, bound[2], bound[3], bound[4], &options) != 0) return nullptr;

  std::vector<float> x;
  std::uint64_t rows = 0;
  std::uint32_t cols = 0;
  {
    // The feature batch is released as soon as its values are copied.
    arrow::ImportedStruct features;
    if (arrow::import_arrow_struct(bound[0], &features) != 0) return nullptr;
    if (features.length == 0 || features.columns.empty()) return raise_value_error("empty Arrow input");
    if (features.columns.size() > std::numeric_limits<std::uint32_t>::max()) return PyErr_NoMemory();
    if (features_from_arrow(features, &x) != 0) return nullptr;
    rows = static_cast<std::uint64_t>(features.length);
    cols = static_cast<std::uint32_t>(features.columns.size());
  }
  std::vector<float> y;
  {
    arrow::ImportedStruct target;
    if (arrow::import_arrow_struct(bound[1], &target) != 0) return nullptr;
    if (target_from_arrow(target, static_cast<std::int64_t>(rows), &y) != 0) return nullptr;
  }

  BoundaryResult<ContinuousReport> report = analyze_cpu_convenience(options, rows, cols, std::move(x), std::move(y));
  if (!report) return raise_boundary_error(report.error());
  return wrap_continuous_report(std::move(*report));
}

}  // namespace

PyObject* analyze_continuous_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    return analyze_arrow(args, nargs, kwnames);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    return raise_value_error("arrow stream import failed: internal error");
  }
}

PyObject* export_report_arrow(const ContinuousReport& report) {
  try {
    std::expected<arrow::ExportedStruct, std::string> exported = arrow::export_result_table(report.table);
    if (!exported) {
      const std::string message = "arrow ffi export failed: " + exported.error();
      return raise_value_error(message.c_str());
    }
    return arrow::to_capsule_pair(std::move(*exported));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

}  // namespace tarnix::py
