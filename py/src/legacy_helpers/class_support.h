#pragma once

// Plumbing shared by the helper classes' Python wrappers: constructor argument binding and
// the lifetime of the engine record held by value inside each object.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "py/src/common/args.h"

namespace tarnix::py {

/// Binds the tuple/dict arguments of a constructor call to `params`, with the same rules and
/// wording as `bind_arguments`. Returns -1 with an exception set on failure, 0 on success.
[[nodiscard]] int bind_call_arguments(const char* function, std::span<const Param> params, PyObject* args,
                                      PyObject* kwargs, PyObject** out);

/// Raises ValueError with `message`; returns nullptr.
PyObject* raise_value_error(const std::string& message);

/// Allocates an instance of `type` and constructs its engine record in place from `args`.
/// `Wrapper` has `bool constructed` and `engine` members behind its PyObject_HEAD.
template <class Wrapper, class... Args>
PyObject* new_wrapper(PyTypeObject* type, Args&&... args) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* wrapper = reinterpret_cast<Wrapper*>(self);
  std::construct_at(&wrapper->engine, std::forward<Args>(args)...);
  wrapper->constructed = true;
  return self;
}

/// tp_dealloc for a wrapper made by `new_wrapper`.
template <class Wrapper>
void dealloc_wrapper(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  auto* wrapper = reinterpret_cast<Wrapper*>(self);
  if (wrapper->constructed) std::destroy_at(&wrapper->engine);
  type->tp_free(self);
  Py_DECREF(type);
}

/// The engine record of a wrapper object.
template <class Wrapper>
auto& engine_of(PyObject* self) noexcept {
  return reinterpret_cast<Wrapper*>(self)->engine;
}

}  // namespace tarnix::py
