/*
 * Turns each boundary error kind into one prefixed message and raises it in Python as ValueError.
 */
#include "py/src/common/boundary_error.h"

namespace tarnix::py {

std::string boundary_message(const PyBoundaryError& error) {
  if (const auto* e = std::get_if<BoundaryInvalidInput>(&error)) return "invalid v1 boundary input: " + e->text;
  if (const auto* e = std::get_if<BoundaryUnsupported>(&error)) return "unsupported v1 feature: " + e->text;
  if (const auto* e = std::get_if<BoundaryOrchestrator>(&error)) {
    return "v1 orchestrator error: " + orchestrator::debug_text(e->error);
  }
  // The three other alternatives returned above, so the variant can only hold BoundaryGpu here.
  return "v1 GPU boundary error: " + gpu_sys::display_text(std::get<BoundaryGpu>(error).error);
}

PyObject* raise_boundary_error(const PyBoundaryError& error) {
  const std::string message = boundary_message(error);
  // PyErr_SetString builds its own Python string from the text, so the local message may be
  // destroyed on return.
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

PyObject* raise_value_error(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  return nullptr;
}

}  // namespace tarnix::py
