/*
 * Turns tuple/dict constructor arguments into the flat array plus keyword-name tuple that
 * bind_arguments takes, and raises ValueError from helper error strings.
 */
#include "py/src/legacy_helpers/class_support.h"

#include <vector>

#include "py/src/common/py_ref.h"

namespace tarnix::py {

int bind_call_arguments(const char* function, std::span<const Param> params, PyObject* args, PyObject* kwargs,
                        PyObject** out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
  // Positional arguments come first, then keyword values in the same order as their names in
  // kwnames. All of them are borrowed references.
  std::vector<PyObject*> stack(static_cast<std::size_t>(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) stack[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  PyRef kwnames;
  if (nkw > 0) {
    kwnames = PyRef::steal(PyTuple_New(nkw));
    if (!kwnames) return -1;
    Py_ssize_t position = 0;
    Py_ssize_t k = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      // PyTuple_SET_ITEM takes over the new reference to the key, and kwnames releases the tuple
      // when it goes out of scope.
      PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
      stack[static_cast<std::size_t>(nargs + k)] = value;
      ++k;
    }
  }
  return bind_arguments(function, params, stack.data(), nargs, kwnames.get(), out);
}

PyObject* raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  // Returning nullptr lets a wrapper return this call directly as its error result.
  return nullptr;
}

}  // namespace tarnix::py
