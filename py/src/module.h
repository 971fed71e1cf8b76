#pragma once

// Everything the module registers: class specs with their type slots, and the functions.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tarnix::py {

/// A class registered by the module: its spec and the slot that receives its type object.
struct ClassRegistration {
  PyType_Spec* spec;
  PyTypeObject** type;
};

extern PyType_Spec COMPILED_CONTINUOUS_ARTIFACT_SPEC;
extern PyType_Spec CONTINUOUS_RECORD_SPEC;
extern PyType_Spec CONTINUOUS_REPORT_SPEC;
extern PyType_Spec OTS_ENCODER_SPEC;
extern PyType_Spec BATCH_SCHEDULER_SPEC;
extern PyType_Spec CACHE_AWARE_SCHEDULER_SPEC;
extern PyType_Spec DATA_QUALITY_ANALYZER_SPEC;
extern PyType_Spec SMART_SCHEDULER_SPEC;

/// Type objects, set once during module initialisation.
extern PyTypeObject* COMPILED_CONTINUOUS_ARTIFACT_TYPE;
extern PyTypeObject* CONTINUOUS_RECORD_TYPE;
extern PyTypeObject* CONTINUOUS_REPORT_TYPE;
extern PyTypeObject* OTS_ENCODER_TYPE;
extern PyTypeObject* BATCH_SCHEDULER_TYPE;
extern PyTypeObject* CACHE_AWARE_SCHEDULER_TYPE;
extern PyTypeObject* DATA_QUALITY_ANALYZER_TYPE;
extern PyTypeObject* SMART_SCHEDULER_TYPE;

using FastcallFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyObject* compile_continuous(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* compile_continuous_rows(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* compile_continuous_buffers(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* analyze_continuous(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* analyze_continuous_rows(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* analyze_continuous_buffers(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* analyze_continuous_cpu(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* analyze_continuous_arrow(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* compile_time_series(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* analyze_time_series(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* compile_decision_path(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* analyze_decision_path(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* runtime_capabilities(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

/// Raises NotImplementedError naming a capability this build does not provide yet.
PyObject* not_implemented(const char* name);

}  // namespace tarnix::py
