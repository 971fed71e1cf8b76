// CompiledContinuousArtifact: a prepared continuous analysis kept resident between runs.

#include "py/src/artifact.h"

#include <new>
#include <string>

#include "py/src/common/args.h"
#include "py/src/common/backend_facts.h"
#include "py/src/common/py_ref.h"
#include "py/src/module.h"
#include "py/src/py_api/config.h"
#include "py/src/py_api/entry_points.h"
#include "py/src/py_api/input.h"

namespace tarnix::py {
namespace {

// Message for calls that find the record closed or its run state already dropped; analyze raises
// it as invalid input, the other methods as ValueError.
constexpr const char* CLOSED = "compiled artifact is closed";

// Instance layout of the Python type. The record sits after the object header in raw memory from
// tp_alloc, so wrap_compiled_artifact constructs it with placement new and artifact_dealloc runs
// its destructor by hand. owner_thread and borrows are the two fields every entry point checks
// before touching the record.
struct PyCompiledContinuousArtifact {
  PyObject_HEAD
  CompiledArtifactRecord record;
  // Thread ident captured in wrap_compiled_artifact; check_thread and artifact_dealloc compare
  // against it.
  unsigned long owner_thread;
  // Only ExclusiveAccess writes this field, setting -1 and then back to 0; check_shared only reads
  // it.
  int borrows;  // > 0: shared readers, -1: one exclusive user, 0: free
};

// Valid only for instances of this type, because it relies on PyObject_HEAD being the first
// member.
PyCompiledContinuousArtifact* as_artifact(PyObject* self) {
  return reinterpret_cast<PyCompiledContinuousArtifact*>(self);
}

// Refuses use from a thread other than the creator's. Returns -1 with RuntimeError set.
int check_thread(PyCompiledContinuousArtifact* artifact) {
  // Ident comparison only; the calling thread holds the GIL here, so no locking is involved.
  if (PyThread_get_thread_ident() == artifact->owner_thread) return 0;
  PyErr_SetString(PyExc_RuntimeError,
                  "CompiledContinuousArtifact is bound to the thread that created it and cannot be used from another "
                  "thread");
  return -1;
}

/// Exclusive access for the duration of a mutating call; `ok()` is false (RuntimeError set)
/// on another thread or while the artifact is already in use.
class ExclusiveAccess {
 public:
  // The thread check runs first, so a foreign thread always gets the thread error rather than "in
  // use". Any nonzero borrows refuses the call, which stops a second mutating call from starting
  // while one is in progress. On refusal held_ stays false, so the destructor leaves the other
  // holder's -1 in place.
  explicit ExclusiveAccess(PyCompiledContinuousArtifact* artifact) : artifact_(artifact) {
    if (check_thread(artifact) != 0) return;
    if (artifact->borrows != 0) {
      PyErr_SetString(PyExc_RuntimeError, "CompiledContinuousArtifact is already in use");
      return;
    }
    artifact->borrows = -1;
    held_ = true;
  }
  // Resetting on scope exit releases the artifact on every early return in the calling method,
  // including error returns.
  ~ExclusiveAccess() {
    if (held_) artifact_->borrows = 0;
  }
  // Copying is deleted so that two objects can never both reset the same borrows field.
  ExclusiveAccess(const ExclusiveAccess&) = delete;
  ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;
  [[nodiscard]] bool ok() const { return held_; }

 private:
  PyCompiledContinuousArtifact* artifact_;
  bool held_ = false;
};

// Shared access for attribute reads: only refused on another thread or during a mutating call.
int check_shared(PyCompiledContinuousArtifact* artifact) {
  // Thread check first, matching ExclusiveAccess, so the error on a foreign thread is the same for
  // reads and writes.
  if (check_thread(artifact) != 0) return -1;
  // Negative means an ExclusiveAccess is live. Reads with borrows at 0 pass without changing it.
  if (artifact->borrows < 0) {
    PyErr_SetString(PyExc_RuntimeError, "CompiledContinuousArtifact is already in use");
    return -1;
  }
  return 0;
}

// Dropping the optional destroys the backend matrices and plans. Callers test both closed and
// run_state, and calling this again on a closed record is harmless.
void close_record(CompiledArtifactRecord& record) {
  record.run_state.reset();
  record.closed = true;
}

// The record's destructor runs only on the owner thread. On any other thread an unraisable
// RuntimeError is reported and the destructor is skipped, but the object memory is still freed, so
// whatever the record owns is never released. The closing Py_DECREF balances the type reference
// held by every instance of a heap type.
void artifact_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyCompiledContinuousArtifact* artifact = as_artifact(self);
  if (PyThread_get_thread_ident() == artifact->owner_thread) {
    artifact->record.~CompiledArtifactRecord();
  } else {
    // Native state belongs to the creating thread; it is leaked rather than dropped here.
    PyErr_SetString(PyExc_RuntimeError,
                    "CompiledContinuousArtifact released on a thread other than its creator; its native state leaks");
    PyErr_WriteUnraisable(nullptr);
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// Re-screens after a target or seed change; a failure releases the run state.
BoundaryResult<void> replan(CompiledArtifactRecord& record, const orchestrator::EngineConfig& config) {
  // Rebuilds the screened plans for the stored shape on the backend already held in run_state, so
  // callers must have checked that run_state exists. On failure the record is untouched and the
  // caller decides whether to close it.
  auto run = prepare_screened_continuous_execution(config, record.rows, record.cols, record.run_state->backend);
  if (!run) return std::unexpected(run.error());
  // Read before *run is moved into replace_plans on the next line.
  record.max_arity = run->report_max_arity;
  record.run_state->replace_plans(std::move(*run));
  return {};
}

// Checks run in a fixed order before anything changes: exclusive access, closed, target_updatable,
// length equal to rows, then run state. Only a CPU matrix can take a new target. For other
// backends the record is closed only when the config names a GPU backend.
PyObject* replace_target(PyCompiledContinuousArtifact* artifact, std::vector<float> target) {
  ExclusiveAccess access(artifact);
  if (!access.ok()) return nullptr;
  CompiledArtifactRecord& record = artifact->record;
  if (record.closed) return raise_value_error(CLOSED);
  if (!record.target_updatable) {
    return raise_value_error(
        "update_target is unsupported for compiled target-derived decision-path features; recompile with the new "
        "target");
  }
  if (target.size() != record.rows) return raise_value_error("target length must match the compiled matrix rows");
  if (!record.run_state.has_value()) return raise_value_error(CLOSED);
  ContinuousRunState& state = *record.run_state;
  // Null when the backend variant holds something other than a CpuMatrix.
  auto* matrix = std::get_if<cpu::CpuMatrix>(&state.backend);
  if (matrix == nullptr) {
    if (orchestrator::is_gpu_backend(record.config.backend)) close_record(record);
    return raise_boundary_error(BoundaryUnsupported{"GPU payload execution is not available in this build"});
  }
  std::vector<float> host_copy;
  // The copy must be taken before the next line moves target into the CPU matrix, and only when a
  // host matrix exists to receive it.
  if (state.host_matrix.has_value()) host_copy = target;
  if (auto swapped = matrix->set_target(std::move(target)); !swapped) {
    return raise_boundary_error(from_orchestrator(swapped.error()));
  }
  if (state.host_matrix.has_value()) {
    // If this fails, the CPU matrix already holds the new target; the record is closed only for a
    // GPU backend.
    if (auto swapped = state.host_matrix->set_target(std::move(host_copy)); !swapped) {
      if (orchestrator::is_gpu_backend(record.config.backend)) close_record(record);
      return raise_boundary_error(from_orchestrator(swapped.error()));
    }
  }
  // Replans with the unchanged config. A failure here closes the record on every backend, unlike
  // the other failure paths.
  if (auto replanned = replan(record, record.config); !replanned) {
    close_record(record);
    return raise_boundary_error(replanned.error());
  }
  Py_RETURN_NONE;
}

// Runs the resident analysis under exclusive access, passing the stored config, metric ids, top-n
// and record.counters, which the cache getters read later. A failure closes the record only for
// GPU backends; a CPU record stays usable.
PyObject* artifact_analyze(PyObject* self, PyObject*) {
  PyCompiledContinuousArtifact* artifact = as_artifact(self);
  ExclusiveAccess access(artifact);
  if (!access.ok()) return nullptr;
  CompiledArtifactRecord& record = artifact->record;
  if (record.closed || !record.run_state.has_value()) return raise_boundary_error(BoundaryInvalidInput{CLOSED});
  auto report = execute_continuous_state(record.config, record.rows, record.cols, record.metric_ids,
                                         record.significance_top_n, *record.run_state, record.counters);
  if (!report) {
    if (orchestrator::is_gpu_backend(record.config.backend)) close_record(record);
    return raise_boundary_error(report.error());
  }
  return wrap_continuous_report(std::move(*report), record.decision_path_params);
}

// Thread and in-use are checked before the argument is converted, and replace_target checks them
// again when it takes exclusive access.
PyObject* artifact_update_target(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Param params[] = {{"target"}};
  PyObject* values[1];
  if (bind_arguments("update_target", params, args, nargs, kwnames, values) != 0) return nullptr;
  if (check_shared(as_artifact(self)) != 0) return nullptr;
  std::vector<float> target;
  if (to_f32_vector(values[0], {"update_target", "target"}, &target) != 0) return nullptr;
  return replace_target(as_artifact(self), std::move(target));
}

// PyBytes_Check accepts bytes and its subclasses only, so bytearray and memoryview are refused.
// The decoded floats go through the same replace_target checks as update_target.
PyObject* artifact_update_target_buffer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Param params[] = {{"target"}};
  PyObject* values[1];
  if (bind_arguments("update_target_buffer", params, args, nargs, kwnames, values) != 0) return nullptr;
  if (check_shared(as_artifact(self)) != 0) return nullptr;
  if (!PyBytes_Check(values[0])) {
    PyErr_Format(PyExc_TypeError, "update_target_buffer() argument 'target' must be bytes, not %.100s",
                 Py_TYPE(values[0])->tp_name);
    return nullptr;
  }
  // Borrowed pointer into the bytes object, which the caller's arguments keep alive for this call.
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(values[0]));
  auto target = decode_f32_le({data, static_cast<std::size_t>(PyBytes_GET_SIZE(values[0]))}, "target");
  if (!target) return raise_boundary_error(target.error());
  return replace_target(as_artifact(self), std::move(*target));
}

// The new seed goes into a copy of the config, and record.config is replaced only after replan
// succeeds. A failed reseed therefore leaves the old seed and old plans together; on GPU backends
// the record is also closed.
PyObject* artifact_reseed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Param params[] = {{"seed"}};
  PyObject* values[1];
  if (bind_arguments("reseed", params, args, nargs, kwnames, values) != 0) return nullptr;
  PyCompiledContinuousArtifact* artifact = as_artifact(self);
  ExclusiveAccess access(artifact);
  if (!access.ok()) return nullptr;
  CompiledArtifactRecord& record = artifact->record;
  if (record.closed || !record.run_state.has_value()) return raise_value_error(CLOSED);
  PythonSeed seed;
  if (parse_python_integer_seed(values[0], &seed) != 0) return nullptr;
  orchestrator::EngineConfig config = record.config;
  config.random_seed_words = std::move(seed.words);
  config.random_seed_key = seed.key;
  if (auto replanned = replan(record, config); !replanned) {
    if (orchestrator::is_gpu_backend(record.config.backend)) close_record(record);
    return raise_boundary_error(replanned.error());
  }
  record.config = std::move(config);
  Py_RETURN_NONE;
}

// Needs exclusive access, so close fails from another thread or while a mutating call runs.
// Closing an already closed artifact succeeds.
PyObject* artifact_close(PyObject* self, PyObject*) {
  PyCompiledContinuousArtifact* artifact = as_artifact(self);
  ExclusiveAccess access(artifact);
  if (!access.ok()) return nullptr;
  close_record(artifact->record);
  Py_RETURN_NONE;
}

// Used by every getter and by repr. The reader gets a const record and runs only after the thread
// and in-use checks. Getters do not check closed, so they still answer after close().
template <class Read>
PyObject* read_shared(PyObject* self, Read read) {
  PyCompiledContinuousArtifact* artifact = as_artifact(self);
  if (check_shared(artifact) != 0) return nullptr;
  return read(artifact->record);
}

// Defines a getset getter named `name` that evaluates `expr` with `r` bound to the record through
// read_shared.
#define TARNIX_GETTER(name, expr) \
  PyObject* name(PyObject* self, void*) { return read_shared(self, [](const CompiledArtifactRecord& r) -> PyObject* { return expr; }); }

// graph_requested is false when run_state is gone or has no complete family, and otherwise tests
// PLAN_FLAG_GRAPH in that plan's flags.
TARNIX_GETTER(get_rows, PyLong_FromUnsignedLongLong(r.rows))
TARNIX_GETTER(get_cols, PyLong_FromUnsignedLong(r.cols))
TARNIX_GETTER(get_max_arity, PyLong_FromUnsignedLong(r.max_arity))
TARNIX_GETTER(get_metric_ids, list_from(std::span<const std::uint32_t>(r.metric_ids)))
TARNIX_GETTER(get_backend_name, PyUnicode_FromString(backend_facts(r.config.backend).backend_name))
TARNIX_GETTER(get_device, PyUnicode_FromString(backend_facts(r.config.backend).device))
TARNIX_GETTER(get_is_gpu, PyBool_FromLong(backend_facts(r.config.backend).is_gpu))
TARNIX_GETTER(get_selected_backend, PyUnicode_FromString(backend_facts(r.config.backend).selected_backend))
TARNIX_GETTER(get_execution_placement, PyUnicode_FromString(backend_facts(r.config.backend).execution_placement))
TARNIX_GETTER(get_closed, PyBool_FromLong(r.closed))
TARNIX_GETTER(get_graph_requested,
              PyBool_FromLong(r.run_state.has_value() && r.run_state->run.complete_family.has_value() &&
                              (r.run_state->run.complete_family->plan.flags() & orchestrator::PLAN_FLAG_GRAPH) != 0))
TARNIX_GETTER(get_metric_cache_hits, PyLong_FromUnsignedLongLong(r.counters.continuous_metric_cache_hits))
TARNIX_GETTER(get_metric_cache_builds, PyLong_FromUnsignedLongLong(r.counters.continuous_metric_cache_builds))
TARNIX_GETTER(get_candidate_table_cache_hits, PyLong_FromUnsignedLongLong(r.counters.candidate_table_cache_hits))

PyObject* artifact_repr(PyObject* self) {
  // Goes through read_shared, so repr() itself raises on another thread or during a mutating call.
  // For rows=100, cols=8, max_arity=3 on a closed record the text ends "max_arity=3, closed)"; the
  // backend part is the selected_backend string from backend_facts.
  return read_shared(self, [](const CompiledArtifactRecord& r) -> PyObject* {
    const std::string text = "CompiledContinuousArtifact(rows=" + std::to_string(r.rows) + ", cols=" +
                             std::to_string(r.cols) + ", backend='" + backend_facts(r.config.backend).selected_backend +
                             "', max_arity=" + std::to_string(r.max_arity) + (r.closed ? ", closed" : "") + ")";
    return PyUnicode_FromString(text.c_str());
  });
}


// analyze and close take no arguments; the others use the fastcall keyword convention through
// as_method and bind_arguments. Each docstring's first line up to "--" gives the Python-visible
// signature.
PyMethodDef ARTIFACT_METHODS[] = {
    {"analyze", artifact_analyze, METH_NOARGS, "analyze($self)\n--\n\n"},
    {"reseed", as_method(artifact_reseed), FASTCALL_KEYWORDS,
     "reseed($self, seed)\n--\n\n"
     "Refresh stochastic planning and significance streams without uploading\n"
     "the resident feature matrix again. The Python wrapper uses this for\n"
     "`random_seed=None`, matching the legacy fresh-entropy-per-analysis rule."},
    {"update_target", as_method(artifact_update_target), FASTCALL_KEYWORDS,
     "update_target($self, target)\n--\n\n"
     "Resident-session reuse: swap the target in place and re-analyze without\n"
     "re-uploading the features. On GPU the resident device matrix keeps its\n"
     "feature buffers and only `y` is refreshed (the permutation/repeat pattern);\n"
     "on CPU the held matrix's target is replaced. The host significance matrix\n"
     "(GPU runs) is updated too so a subsequent analyze scores against the new y."},
    {"update_target_buffer", as_method(artifact_update_target_buffer), FASTCALL_KEYWORDS,
     "update_target_buffer($self, target)\n--\n\n"},
    {"close", artifact_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Every attribute is read-only because no setter is given, and every read passes through
// read_shared.
PyGetSetDef ARTIFACT_GETSET[] = {
    {"rows", get_rows, nullptr, nullptr, nullptr},
    {"cols", get_cols, nullptr, nullptr, nullptr},
    {"max_arity", get_max_arity, nullptr, nullptr, nullptr},
    {"metric_ids", get_metric_ids, nullptr, nullptr, nullptr},
    {"backend_name", get_backend_name, nullptr, nullptr, nullptr},
    {"device", get_device, nullptr, nullptr, nullptr},
    {"is_gpu", get_is_gpu, nullptr, nullptr, nullptr},
    {"selected_backend", get_selected_backend, nullptr, nullptr, nullptr},
    {"execution_placement", get_execution_placement, nullptr, nullptr, nullptr},
    {"closed", get_closed, nullptr, nullptr, nullptr},
    {"graph_requested", get_graph_requested, nullptr, nullptr, nullptr},
    {"continuous_metric_cache_hits", get_metric_cache_hits, nullptr, nullptr, nullptr},
    {"continuous_metric_cache_builds", get_metric_cache_builds, nullptr, nullptr, nullptr},
    {"candidate_table_cache_hits", get_candidate_table_cache_hits, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No tp_new slot is given; with instantiation disallowed, wrap_compiled_artifact is the only way
// to create an instance.
PyType_Slot ARTIFACT_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(artifact_dealloc)},
    {Py_tp_methods, ARTIFACT_METHODS},
    {Py_tp_getset, ARTIFACT_GETSET},
    {Py_tp_repr, reinterpret_cast<void*>(artifact_repr)},
    {Py_tp_doc, const_cast<char*>("A compiled continuous analysis: the matrix stays resident between analyze() calls.")},
    {0, nullptr},
};

}  // namespace

// basicsize covers the whole struct, so tp_alloc reserves room for the record constructed in place
// later.
PyType_Spec COMPILED_CONTINUOUS_ARTIFACT_SPEC = {
    "tarnix_py.CompiledContinuousArtifact", sizeof(PyCompiledContinuousArtifact), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, ARTIFACT_SLOTS};

// The shape is validated before any state is built, and build failures are returned as errors. The
// record copies config, metric ids and top-n. decision_path_params, counters and target_updatable
// keep their defaults.
BoundaryResult<CompiledArtifactRecord> compile_continuous_record(const orchestrator::EngineConfig& config,
                                                                 std::uint64_t rows, std::uint32_t cols,
                                                                 std::vector<float> features,
                                                                 std::vector<float> target) {
  if (auto shape = validate_shape(rows, cols, features.size(), target.size()); !shape) {
    return std::unexpected(shape.error());
  }
  TARNIX_TRY(ContinuousRunState state, build_continuous_state(config, rows, cols, std::move(features), std::move(target)));
  CompiledArtifactRecord record;
  // Read before state is moved into the record on the next line.
  record.max_arity = state.run.report_max_arity;
  record.run_state = std::move(state);
  record.config = config;
  record.metric_ids = config.metric_ids;
  record.rows = rows;
  record.cols = cols;
  record.significance_top_n = config.significance_top_n;
  return record;
}

// If tp_alloc fails, nothing is constructed, null is returned with Python's error set, and the
// record parameter is destroyed normally. The thread that calls this becomes the only thread
// allowed to use, mutate or fully release the artifact.
PyObject* wrap_compiled_artifact(CompiledArtifactRecord record) {
  PyObject* self = COMPILED_CONTINUOUS_ARTIFACT_TYPE->tp_alloc(COMPILED_CONTINUOUS_ARTIFACT_TYPE, 0);
  if (self == nullptr) return nullptr;
  PyCompiledContinuousArtifact* artifact = as_artifact(self);
  new (&artifact->record) CompiledArtifactRecord(std::move(record));
  artifact->owner_thread = PyThread_get_thread_ident();
  artifact->borrows = 0;
  return self;
}

}  // namespace tarnix::py
