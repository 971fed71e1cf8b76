// The extension module object: attributes, classes and functions in their published order.

#include "py/src/module.h"

#include <string>

#include "py/src/common/args.h"
#include "py/src/common/version.h"

namespace tarnix::py {

// Each type pointer stays null until create_module builds the type. From then on it points to that
// type object for the rest of the process.
PyTypeObject* COMPILED_CONTINUOUS_ARTIFACT_TYPE = nullptr;
PyTypeObject* CONTINUOUS_RECORD_TYPE = nullptr;
PyTypeObject* CONTINUOUS_REPORT_TYPE = nullptr;
PyTypeObject* OTS_ENCODER_TYPE = nullptr;
PyTypeObject* BATCH_SCHEDULER_TYPE = nullptr;
PyTypeObject* CACHE_AWARE_SCHEDULER_TYPE = nullptr;
PyTypeObject* DATA_QUALITY_ANALYZER_TYPE = nullptr;
PyTypeObject* SMART_SCHEDULER_TYPE = nullptr;

// Always returns nullptr, so callers can write return not_implemented("name") in one statement.
PyObject* not_implemented(const char* name) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented in this build", name);
  return nullptr;
}

namespace {

// Passes the string with an explicit length, so the Python str is built from exactly
// version.size() bytes of the native version.
PyObject* native_version(PyObject*, PyObject*) {
  const std::string version = native_public_version();
  return PyUnicode_FromStringAndSize(version.data(), static_cast<Py_ssize_t>(version.size()));
}


// Every function here except native_version uses the fastcall-with-keywords convention through
// as_method. The all-null entry ends the table.
PyMethodDef MODULE_FUNCTIONS[] = {
    {"compile_continuous", as_method(compile_continuous), FASTCALL_KEYWORDS,
     "compile_continuous(config, features, target, *, rows, cols)\n--\n\n"},
    {"compile_continuous_rows", as_method(compile_continuous_rows), FASTCALL_KEYWORDS,
     "compile_continuous_rows(config, features, target)\n--\n\n"},
    {"compile_continuous_buffers", as_method(compile_continuous_buffers), FASTCALL_KEYWORDS,
     "compile_continuous_buffers(config, features, target, *, rows, cols)\n--\n\n"},
    {"analyze_continuous", as_method(analyze_continuous), FASTCALL_KEYWORDS,
     "analyze_continuous(config, features, target, *, rows, cols)\n--\n\n"},
    {"analyze_continuous_rows", as_method(analyze_continuous_rows), FASTCALL_KEYWORDS,
     "analyze_continuous_rows(config, features, target)\n--\n\n"},
    {"analyze_continuous_buffers", as_method(analyze_continuous_buffers), FASTCALL_KEYWORDS,
     "analyze_continuous_buffers(config, features, target, *, rows, cols)\n--\n\n"},
    {"analyze_continuous_cpu", as_method(analyze_continuous_cpu), FASTCALL_KEYWORDS,
     "analyze_continuous_cpu(features, target, max_arity=2, max_combinations_per_k=5000, metric_ids=None)\n--\n\n"},
    {"analyze_continuous_arrow", as_method(analyze_continuous_arrow), FASTCALL_KEYWORDS,
     "analyze_continuous_arrow(features, target, max_arity=2, max_combinations_per_k=5000, metric_ids=None)\n--\n\n"},
    {"compile_time_series", as_method(compile_time_series), FASTCALL_KEYWORDS,
     "compile_time_series(config, features, target, rows, cols, base_names, lags, windows, velocity=True)\n--\n\n"
     "time_series compile path: expand native lag/delta/velocity/acceleration and\n"
     "rolling mean/std/sum columns, then return a resident compiled continuous\n"
     "artifact over the expanded matrix."},
    {"analyze_time_series", as_method(analyze_time_series), FASTCALL_KEYWORDS,
     "analyze_time_series(config, features, target, rows, cols, base_names, lags, windows, velocity=True)\n--\n\n"
     "time_series family: expand the feature matrix with lag/delta/velocity/\n"
     "acceleration and rolling mean/std/sum columns, then mine the expanded matrix\n"
     "through the normal continuous path\n"
     "(which dispatches to CPU or GPU per config). The expanded matrix stays\n"
     "native; only the report + expanded feature names cross back. Returns\n"
     "(report, all_feature_names = base ++ time-series)."},
    {"compile_decision_path", as_method(compile_decision_path), FASTCALL_KEYWORDS,
     "compile_decision_path(config, features, target, rows, cols, base_names, max_depth, rounds, max_paths, "
     "max_bins, min_leaf, learning_rate)\n--\n\n"
     "decision_path compile path: discover native GBDT conjunction paths, retain a\n"
     "compact CUDA score artifact for the exact unary route, or otherwise return a\n"
     "resident continuous artifact over the established expanded matrix."},
    {"analyze_decision_path", as_method(analyze_decision_path), FASTCALL_KEYWORDS,
     "analyze_decision_path(config, features, target, rows, cols, base_names, max_depth, rounds, max_paths, "
     "max_bins, min_leaf, learning_rate)\n--\n\n"
     "decision_path family: discover depth-k GBDT conjunction paths (with residual\n"
     "boosting) natively. CUDA can score the exactly equivalent complete unary\n"
     "base-plus-path request through compact descriptors; all other shapes retain\n"
     "the established membership expansion and continuous scoring path. Returns\n"
     "(report, all_feature_names = base ++ path labels)."},
    {"native_version", native_version, METH_NOARGS, "native_version()\n--\n\n"},
    {"runtime_capabilities", as_method(runtime_capabilities), FASTCALL_KEYWORDS,
     "runtime_capabilities(backend=\"auto\", device_id=0, probe=False)\n--\n\n"
     "Runtime-only facts for public Python capability reporting. The function uses\n"
     "the same `GpuBackend::*_from_env` loader seam as normal execution; payload\n"
     "discovery can evolve behind that seam without changing the public shape."},
    {nullptr, nullptr, 0, nullptr},
};

// Classes are created and added to the module in this order. Each spec is paired with the global
// pointer that receives its type object.
const ClassRegistration CLASSES[] = {
    {&COMPILED_CONTINUOUS_ARTIFACT_SPEC, &COMPILED_CONTINUOUS_ARTIFACT_TYPE},
    {&CONTINUOUS_RECORD_SPEC, &CONTINUOUS_RECORD_TYPE},
    {&CONTINUOUS_REPORT_SPEC, &CONTINUOUS_REPORT_TYPE},
    {&OTS_ENCODER_SPEC, &OTS_ENCODER_TYPE},
    {&BATCH_SCHEDULER_SPEC, &BATCH_SCHEDULER_TYPE},
    {&CACHE_AWARE_SCHEDULER_SPEC, &CACHE_AWARE_SCHEDULER_TYPE},
    {&DATA_QUALITY_ANALYZER_SPEC, &DATA_QUALITY_ANALYZER_TYPE},
    {&SMART_SCHEDULER_SPEC, &SMART_SCHEDULER_TYPE},
};

// m_size 0 (not -1) so that every import calls the init function, which then decides
// between handing back the first module and refusing a second interpreter.
PyModuleDef MODULE_DEF = {PyModuleDef_HEAD_INIT, "tarnix_py", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// The module and interpreter from the first successful import. PyInit uses them to answer later
// imports.
PyObject* FIRST_MODULE = nullptr;
PyInterpreterState* FIRST_INTERPRETER = nullptr;

// Adds __version__ and BOUNDARY_NAME, then every class, then the functions. The first step that
// fails drops the partly built module and returns nullptr with the error left set.
PyObject* create_module() {
  PyObject* module = PyModule_Create(&MODULE_DEF);
  if (module == nullptr) return nullptr;
  // The lambda releases the only reference to the module, so a failed build leaves nothing behind.
  auto fail = [module]() -> PyObject* {
    Py_DECREF(module);
    return nullptr;
  };
  const std::string version = native_public_version();
  if (PyModule_AddStringConstant(module, "__version__", version.c_str()) != 0) return fail();
  if (PyModule_AddStringConstant(module, "BOUNDARY_NAME", BOUNDARY_NAME) != 0) return fail();
  for (const ClassRegistration& entry : CLASSES) {
    // A type object that already exists is reused rather than built again from its spec.
    if (*entry.type == nullptr) {
      // The type is tied to this module, so the type object keeps the module alive.
      PyObject* type = PyType_FromModuleAndSpec(module, entry.spec, nullptr);
      if (type == nullptr) return fail();
      *entry.type = reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
    }
    // PyModule_AddType adds its own reference and publishes the type under the name after the last
    // dot of its spec name, such as OTSEncoder.
    if (PyModule_AddType(module, *entry.type) != 0) return fail();
  }
  if (PyModule_AddFunctions(module, MODULE_FUNCTIONS) != 0) return fail();
  return module;
}

}  // namespace
}  // namespace tarnix::py

// The first call builds and caches the module. A later import in the same interpreter gets a new
// reference to the cached module, and an import from any other interpreter fails with ImportError.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarnix_py() {
  using namespace tarnix::py;
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  if (FIRST_MODULE != nullptr) {
    if (interpreter != FIRST_INTERPRETER) {
      PyErr_SetString(PyExc_ImportError, "tarnix_py can only be imported once per process");
      return nullptr;
    }
    // Returns a new reference, as an init function must, while the cached reference stays held.
    return Py_NewRef(FIRST_MODULE);
  }
  PyObject* module = create_module();
  if (module == nullptr) return nullptr;
  // The cache holds its own reference, so the module stays alive even after sys.modules drops it.
  FIRST_MODULE = Py_NewRef(module);
  FIRST_INTERPRETER = interpreter;
  return module;
}
