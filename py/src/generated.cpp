// Generated feature families (time series, decision paths).
#include "py/src/module.h"

namespace tarnix::py {

// Each of these four entry points ignores its arguments and returns what not_implemented gives for
// its own name, so no analysis runs.
PyObject* compile_time_series(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return not_implemented("compile_time_series");
}
PyObject* analyze_time_series(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return not_implemented("analyze_time_series");
}
PyObject* compile_decision_path(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return not_implemented("compile_decision_path");
}
PyObject* analyze_decision_path(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return not_implemented("analyze_decision_path");
}

}  // namespace tarnix::py
