// Placeholders for entry points whose implementations land separately.
#include "py/src/module.h"

namespace tarnix::py {
namespace {
// The stub types only carry the required zero terminator, so they get default behaviour and no
// methods or attributes.
PyType_Slot STUB_SLOTS[] = {{0, nullptr}};
}  // namespace

// Each stub spec has a plain PyObject layout and the same final flags as the full types, so none
// of these types can be instantiated from Python.
#define TARNIX_STUB_SPEC(var, name)                                                                          \
  PyType_Spec var = {"tarnix_py." name, sizeof(PyObject), 0,                                                 \
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, STUB_SLOTS};
// Each stub function below ignores its arguments and returns not_implemented with its own name,
// turned into a string by the macro.
TARNIX_STUB_SPEC(COMPILED_CONTINUOUS_ARTIFACT_SPEC, "CompiledContinuousArtifact")
TARNIX_STUB_SPEC(CONTINUOUS_RECORD_SPEC, "ContinuousRecord")
TARNIX_STUB_SPEC(CONTINUOUS_REPORT_SPEC, "ContinuousReport")

#define TARNIX_STUB_FN(fn) \
  PyObject* fn(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_implemented(#fn); }
TARNIX_STUB_FN(compile_continuous)
TARNIX_STUB_FN(compile_continuous_rows)
TARNIX_STUB_FN(compile_continuous_buffers)
TARNIX_STUB_FN(analyze_continuous)
TARNIX_STUB_FN(analyze_continuous_rows)
TARNIX_STUB_FN(analyze_continuous_buffers)
TARNIX_STUB_FN(analyze_continuous_cpu)
TARNIX_STUB_FN(analyze_continuous_arrow)
TARNIX_STUB_FN(runtime_capabilities)
}  // namespace tarnix::py
