#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnix::py {

/// A METH_FASTCALL | METH_KEYWORDS implementation and its flags, for method tables.
using FastcallKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline constexpr int FASTCALL_KEYWORDS = METH_FASTCALL | METH_KEYWORDS;
/// The function as the PyCFunction a PyMethodDef stores.
[[nodiscard]] inline PyCFunction as_method(FastcallKeywords function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

/// One parameter of a METH_FASTCALL | METH_KEYWORDS function.
struct Param {
  const char* name;
  bool required = true;
  bool keyword_only = false;
};

/// Binds positional and keyword arguments to `params` in CPython's wording for argument
/// errors. `out[i]` receives a borrowed reference, or nullptr for an omitted optional.
/// Returns -1 with an exception set on failure, 0 on success.
[[nodiscard]] int bind_arguments(const char* function, std::span<const Param> params, PyObject* const* args,
                                 Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

/// Names the value being converted, for error messages: "fn() argument 'name'", or
/// "config key 'name'" when `function` is null.
struct ArgName {
  const char* function;
  const char* parameter;
};

// Converters: each returns -1 with TypeError or OverflowError set on failure, 0 on success.

/// An integer (anything with __index__) in the unsigned 32-bit range.
[[nodiscard]] int to_u32(PyObject* object, ArgName name, std::uint32_t* out);
/// An integer in the unsigned 64-bit range.
[[nodiscard]] int to_u64(PyObject* object, ArgName name, std::uint64_t* out);
/// An integer in the signed 32-bit range.
[[nodiscard]] int to_i32(PyObject* object, ArgName name, std::int32_t* out);
/// An integer in the signed 64-bit range.
[[nodiscard]] int to_i64(PyObject* object, ArgName name, std::int64_t* out);
/// A Python float or anything convertible with __float__ / __index__, as a 32-bit float.
[[nodiscard]] int to_f32(PyObject* object, ArgName name, float* out);
/// A Python float (or int), as a 64-bit float.
[[nodiscard]] int to_f64(PyObject* object, ArgName name, double* out);
/// A Python bool (or a NumPy boolean scalar); any other type is a TypeError.
[[nodiscard]] int to_bool(PyObject* object, ArgName name, bool* out);
/// A str, as UTF-8.
[[nodiscard]] int to_string(PyObject* object, ArgName name, std::string* out);

/// A sequence of numbers (numpy arrays and other buffers of numbers included), each item
/// rounded to the nearest 32-bit float. A str is refused.
[[nodiscard]] int to_f32_vector(PyObject* object, ArgName name, std::vector<float>* out);
/// A sequence of integers, each in the unsigned 32-bit range.
[[nodiscard]] int to_u32_vector(PyObject* object, ArgName name, std::vector<std::uint32_t>* out);
/// A sequence of integers, each in the signed 32-bit range.
[[nodiscard]] int to_i32_vector(PyObject* object, ArgName name, std::vector<std::int32_t>* out);
/// A sequence of sequences of unsigned 32-bit integers.
[[nodiscard]] int to_u32_vectors(PyObject* object, ArgName name, std::vector<std::vector<std::uint32_t>>* out);
/// A sequence of sequences of signed 32-bit integers.
[[nodiscard]] int to_i32_vectors(PyObject* object, ArgName name, std::vector<std::vector<std::int32_t>>* out);
/// A sequence of sequences of numbers (2-D numpy arrays included), as 32-bit floats.
[[nodiscard]] int to_f32_vectors(PyObject* object, ArgName name, std::vector<std::vector<float>>* out);

// Builders: each returns a new reference, or nullptr with an exception set.

[[nodiscard]] PyObject* list_from(std::span<const std::uint32_t> values);
[[nodiscard]] PyObject* list_from(std::span<const std::uint64_t> values);
[[nodiscard]] PyObject* list_from(std::span<const std::int32_t> values);
[[nodiscard]] PyObject* list_from(std::span<const float> values);
[[nodiscard]] PyObject* list_from(std::span<const double> values);

}  // namespace tarnix::py
