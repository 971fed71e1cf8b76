// The continuous analysis and compile entry points.

#include "py/src/py_api/entry_points.h"

#include "py/src/artifact.h"
#include "py/src/common/args.h"
#include "py/src/common/py_ref.h"
#include "py/src/continuous/run.h"
#include "py/src/module.h"
#include "py/src/py_api/config.h"
#include "py/src/py_api/input.h"

namespace tarnix::py {
namespace {

/// How an entry point receives its feature matrix.
enum class InputShape { Flat, Rows, Buffers };

/// A parsed configuration and an engine-layout matrix.
struct EngineInput {
  // Filled by parse_engine_config after the data arguments have converted.
  EngineConfig config;
  // rows and cols come from the caller for the Flat and Buffers shapes, and from the flattened row
  // lists for Rows.
  std::uint64_t rows = 0;
  std::uint32_t cols = 0;
  // Row-major features in every shape; for Rows, flatten_continuous_rows has checked that the
  // length is rows*cols.
  std::vector<float> features;
  std::vector<float> target;
};

// The slots fill values[0..4] in this order; only the flat and buffer shapes accept rows and cols.
const Param FLAT_PARAMS[] = {{"config"}, {"features"}, {"target"}, {"rows", true, true}, {"cols", true, true}};
// With only three slots, values[3] and values[4] are never filled and must not be read for the
// Rows shape.
const Param ROWS_PARAMS[] = {{"config"}, {"features"}, {"target"}};

// The message carries the public function name, so the TypeError reads like an ordinary argument
// error.
int check_config_dict(const char* function, PyObject* config) {
  if (PyDict_Check(config)) return 0;
  PyErr_Format(PyExc_TypeError, "%s() argument 'config' must be dict, not %.100s", function, Py_TYPE(config)->tp_name);
  return -1;
}

int check_bytes(const char* function, const char* name, PyObject* object) {
  if (PyBytes_Check(object)) return 0;
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bytes, not %.100s", function, name,
               Py_TYPE(object)->tp_name);
  return -1;
}

// A view into the bytes object's own storage; it is valid only while that object is alive.
std::span<const std::uint8_t> bytes_of(PyObject* object) {
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object)),
          static_cast<std::size_t>(PyBytes_GET_SIZE(object))};
}

// Converts the arguments, parses the configuration and brings the input into the engine
// layout, in that order. Returns -1 with a Python exception set on failure.
int read_engine_input(const char* function, InputShape shape, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, EngineInput* out) {
  // Flat and Buffers both take explicit rows and cols; only Rows works them out from the data.
  const bool shaped = shape != InputShape::Rows;
  PyObject* values[5];
  if (bind_arguments(function, shaped ? std::span<const Param>(FLAT_PARAMS) : std::span<const Param>(ROWS_PARAMS), args,
                     nargs, kwnames, values) != 0) {
    return -1;
  }
  if (check_config_dict(function, values[0]) != 0) return -1;
  // Rows input waits in row_lists until the config has parsed, and is flattened only after that.
  std::vector<std::vector<float>> row_lists;
  switch (shape) {
    case InputShape::Flat:
      if (to_f32_vector(values[1], {function, "features"}, &out->features) != 0) return -1;
      if (to_f32_vector(values[2], {function, "target"}, &out->target) != 0) return -1;
      break;
    case InputShape::Rows:
      if (to_f32_vectors(values[1], {function, "features"}, &row_lists) != 0) return -1;
      if (to_f32_vector(values[2], {function, "target"}, &out->target) != 0) return -1;
      break;
    case InputShape::Buffers:
      // Buffers are only type-checked here. Decoding waits until the config parses, so a bad
      // config is reported before a byte length that is not a multiple of four.
      if (check_bytes(function, "features", values[1]) != 0 || check_bytes(function, "target", values[2]) != 0) {
        return -1;
      }
      break;
  }
  if (shaped) {
    if (to_u64(values[3], {function, "rows"}, &out->rows) != 0) return -1;
    if (to_u32(values[4], {function, "cols"}, &out->cols) != 0) return -1;
  }

  // The config contents are parsed only after every argument has converted, so argument type
  // errors are reported first.
  if (parse_engine_config(values[0], &out->config) != 0) return -1;
  if (shape == InputShape::Rows) {
    // target is moved into the flattening and taken back from its result; on failure it is lost,
    // and the function returns -1.
    auto flat = flatten_continuous_rows(std::move(row_lists), std::move(out->target));
    if (!flat) {
      raise_boundary_error(flat.error());
      return -1;
    }
    out->features = std::move(flat->features);
    out->target = std::move(flat->target);
    out->rows = flat->rows;
    out->cols = flat->cols;
  } else if (shape == InputShape::Buffers) {
    // The labels "feature" and "target" appear in the byte-length error message.
    auto features = decode_f32_le(bytes_of(values[1]), "feature");
    if (!features) {
      raise_boundary_error(features.error());
      return -1;
    }
    auto target = decode_f32_le(bytes_of(values[2]), "target");
    if (!target) {
      raise_boundary_error(target.error());
      return -1;
    }
    out->features = std::move(*features);
    out->target = std::move(*target);
  }
  return 0;
}

// Returns a new report object, or nullptr with an exception set; the input vectors are moved into
// a single analysis run.
PyObject* analyze_shape(const char* function, InputShape shape, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  EngineInput input;
  if (read_engine_input(function, shape, args, nargs, kwnames, &input) != 0) return nullptr;
  auto report = analyze_continuous_rows_once(input.config, input.rows, input.cols, std::move(input.features),
                                             std::move(input.target));
  if (!report) return raise_boundary_error(report.error());
  return wrap_continuous_report(std::move(*report));
}

// Same flow as analyze_shape, but it ends in a compiled artifact object instead of a report.
PyObject* compile_shape(const char* function, InputShape shape, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  EngineInput input;
  if (read_engine_input(function, shape, args, nargs, kwnames, &input) != 0) return nullptr;
  auto record = compile_continuous_record(input.config, input.rows, input.cols, std::move(input.features),
                                          std::move(input.target));
  if (!record) return raise_boundary_error(record.error());
  return wrap_compiled_artifact(std::move(*record));
}

}  // namespace

// A nullptr argument keeps the CpuOptions default. None counts as omitted only for metric_ids; for
// the two counts, None is passed on to the converter.
int convert_cpu_options(const char* function, PyObject* max_arity, PyObject* max_combinations_per_k,
                        PyObject* metric_ids, CpuOptions* out) {
  if (max_arity != nullptr && to_u32(max_arity, {function, "max_arity"}, &out->max_arity) != 0) return -1;
  if (max_combinations_per_k != nullptr &&
      to_u64(max_combinations_per_k, {function, "max_combinations_per_k"}, &out->max_combinations_per_k) != 0) {
    return -1;
  }
  if (metric_ids != nullptr && metric_ids != Py_None &&
      to_u32_vector(metric_ids, {function, "metric_ids"}, &out->metric_ids) != 0) {
    return -1;
  }
  return 0;
}

BoundaryResult<ContinuousReport> analyze_cpu_convenience(const CpuOptions& options, std::uint64_t rows,
                                                         std::uint32_t cols, std::vector<float> features,
                                                         std::vector<float> target) {
  // The options' list is copied, so the empty default can be replaced without changing the
  // caller's options.
  std::vector<std::uint32_t> metric_ids = options.metric_ids;
  if (metric_ids.empty()) metric_ids = {orchestrator::METRIC_PEARSON, orchestrator::METRIC_R2};
  TARNIX_TRY(EngineConfig config,
             continuous_config_for_cpu(options.max_arity, options.max_combinations_per_k, std::move(metric_ids)));
  return analyze_continuous_rows_once(config, rows, cols, std::move(features), std::move(target));
}

// Each wrapper fixes the input shape and the public name used in its error messages.
PyObject* compile_continuous(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return compile_shape("compile_continuous", InputShape::Flat, args, nargs, kwnames);
}
PyObject* compile_continuous_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return compile_shape("compile_continuous_rows", InputShape::Rows, args, nargs, kwnames);
}
PyObject* compile_continuous_buffers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return compile_shape("compile_continuous_buffers", InputShape::Buffers, args, nargs, kwnames);
}
PyObject* analyze_continuous(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return analyze_shape("analyze_continuous", InputShape::Flat, args, nargs, kwnames);
}
PyObject* analyze_continuous_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return analyze_shape("analyze_continuous_rows", InputShape::Rows, args, nargs, kwnames);
}
PyObject* analyze_continuous_buffers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return analyze_shape("analyze_continuous_buffers", InputShape::Buffers, args, nargs, kwnames);
}

// Unlike the config entry points, this one takes no config dict: only feature rows, a target and
// three optional limits with fixed defaults.
PyObject* analyze_continuous_cpu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* FUNCTION = "analyze_continuous_cpu";
  const Param params[] = {{"features"}, {"target"}, {"max_arity", false}, {"max_combinations_per_k", false},
                          {"metric_ids", false}};
  PyObject* values[5];
  // convert_cpu_options treats nullptr in the three optional slots as omitted.
  if (bind_arguments(FUNCTION, params, args, nargs, kwnames, values) != 0) return nullptr;
  std::vector<std::vector<float>> rows;
  std::vector<float> target;
  CpuOptions options;
  if (to_f32_vectors(values[0], {FUNCTION, "features"}, &rows) != 0) return nullptr;
  if (to_f32_vector(values[1], {FUNCTION, "target"}, &target) != 0) return nullptr;
  if (convert_cpu_options(FUNCTION, values[2], values[3], values[4], &options) != 0) return nullptr;

  // The rows are flattened here rather than through flatten_continuous_rows. The first row's
  // length sets cols, and an empty list passes a 0 by 0 shape on to the analysis.
  const std::size_t cols = rows.empty() ? 0 : rows.front().size();
  for (const auto& row : rows) {
    // A ragged input such as [[1,2],[3]] is refused with a ValueError before anything is copied.
    if (row.size() != cols) return raise_value_error("feature rows must all have the same length");
  }
  // cols is a size_t, so it is range-checked before the narrowing cast below.
  if (cols > UINT32_MAX) return raise_boundary_error(BoundaryInvalidInput{"X feature count exceeds the supported range"});
  std::vector<float> features;
  features.reserve(rows.size() * cols);
  for (auto& row : rows) {
    features.insert(features.end(), row.begin(), row.end());
    // Swapping with an empty vector frees each row as soon as it is copied, so the full matrix is
    // never held twice. Example: [[1,2],[3,4]] becomes 1,2,3,4 with 2 rows and 2 cols.
    std::vector<float>().swap(row);
  }
  auto report = analyze_cpu_convenience(options, rows.size(), static_cast<std::uint32_t>(cols), std::move(features),
                                        std::move(target));
  if (!report) return raise_boundary_error(report.error());
  return wrap_continuous_report(std::move(*report));
}

}  // namespace tarnix::py
