/*
 * Converts Python call arguments and values to native C++ values, and native spans back to Python
 * lists. bind_arguments maps fastcall positional and keyword arguments onto a Param table. Typed
 * converters then check type and range, raising TypeError or OverflowError with messages built by
 * describe. Float vectors first try a one- or two-dimensional numeric buffer, read element by
 * element through a per-format reader, and otherwise fall back to converting a sequence item by
 * item. The int-returning conversion functions give 0 on success and -1 with an exception set.
 */
#include "py/src/common/args.h"

#include <cstring>
#include <limits>

#include "py/src/common/py_ref.h"

namespace tarnix::py {
namespace {

// "fn() argument 'name'", or "config key 'name'" for a configuration value.
std::string describe(ArgName name) {
  // For {"update_target", "target"} the result is "update_target() argument 'target'".
  if (name.function == nullptr) return std::string("config key '") + name.parameter + "'";
  return std::string(name.function) + "() argument '" + name.parameter + "'";
}

// Linear scan comparing the keyword as ASCII. The first match wins, and -1 tells the caller the
// keyword is unknown.
int index_of(std::span<const Param> params, PyObject* key) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Converts with __index__ into an unsigned 64-bit value no larger than `max`.
int to_unsigned(PyObject* object, ArgName name, std::uint64_t max, std::uint64_t* out) {
  // PyIndex_Check refuses float and str but lets bool through as an int subclass, so True converts
  // to 1.
  if (!PyIndex_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s must be int, not %.100s", describe(name).c_str(),
                 Py_TYPE(object)->tp_name);
    return -1;
  }
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return -1;
  // Comparing with False, which equals 0, detects negatives and reports them before
  // PyLong_AsUnsignedLongLong gives its own error. The comparison returns -1 on error.
  const int negative = PyObject_RichCompareBool(index.get(), Py_False, Py_LT);  // False == 0
  if (negative < 0) return -1;
  if (negative) {
    PyErr_Format(PyExc_OverflowError, "%s: can't convert negative int to unsigned", describe(name).c_str());
    return -1;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // All-ones is also a valid result, so only PyErr_Occurred marks failure. The library's error is
  // replaced by one naming the argument.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "%s: int too big to convert", describe(name).c_str());
    return -1;
  }
  // to_u32 passes 4294967295 as max, so 4294967296 converts above but is refused here with the
  // same message.
  if (value > max) {
    PyErr_Format(PyExc_OverflowError, "%s: int too big to convert", describe(name).c_str());
    return -1;
  }
  *out = value;
  return 0;
}

// The overflow flag catches values outside long long, and min/max narrows further; to_i32 passes
// the int32 limits, so 2147483648 is out of range.
int to_signed(PyObject* object, ArgName name, std::int64_t min, std::int64_t max, std::int64_t* out) {
  if (!PyIndex_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s must be int, not %.100s", describe(name).c_str(),
                 Py_TYPE(object)->tp_name);
    return -1;
  }
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return -1;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 alone is a valid value; only with an exception set is it an error.
  if (value == -1 && PyErr_Occurred()) return -1;
  if (overflow != 0 || value < min || value > max) {
    PyErr_Format(PyExc_OverflowError, "%s: int out of range", describe(name).c_str());
    return -1;
  }
  *out = value;
  return 0;
}

using ElementReader = double (*)(const char*);

// memcpy reads the element byte-wise, since strided buffer elements need not be aligned for T.
template <class T>
double read_element(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return static_cast<double>(value);
}

// Any nonzero byte counts as true.
double read_bool_element(const char* p) { return *p != 0 ? 1.0 : 0.0; }

// The reader of a numeric buffer format (native or little-endian byte order), or nullptr for
// formats that are not plain numbers.
ElementReader element_reader(const char* format) {
  // A null format means unsigned bytes under the buffer protocol.
  if (format == nullptr) format = "B";
  // Only one leading '@', '=' or '<' is stripped. Other prefixes stay and fail the length test, so
  // those buffers fall back to the sequence path.
  if (*format == '@' || *format == '=' || *format == '<') ++format;
  // Refuses repeat counts and composite formats such as "2f" or "Zf".
  if (std::strlen(format) != 1) return nullptr;
  switch (*format) {
    case 'f': return read_element<float>;
    case 'd': return read_element<double>;
    case 'b': return read_element<signed char>;
    case 'B': return read_element<unsigned char>;
    case '?': return read_bool_element;
    case 'h': return read_element<short>;
    case 'H': return read_element<unsigned short>;
    case 'i': return read_element<int>;
    case 'I': return read_element<unsigned>;
    case 'l': return read_element<long>;
    case 'L': return read_element<unsigned long>;
    case 'q': return read_element<long long>;
    case 'Q': return read_element<unsigned long long>;
    default: return nullptr;
  }
}

// A numeric buffer of one or two dimensions, read in C order. Returns 1 when read, 0 when
// the object is not such a buffer (no exception set), -1 on error.
int read_numeric_buffer(PyObject* object, int want_ndim, std::vector<float>* values, Py_ssize_t* rows,
                        Py_ssize_t* cols) {
  // bytes and bytearray are skipped here and reach the sequence path, where each byte converts as
  // an int.
  if (!PyObject_CheckBuffer(object) || PyBytes_Check(object) || PyByteArray_Check(object)) return 0;
  Py_buffer view;
  // A failed export counts as "not a buffer", so the error is cleared and the caller falls back.
  if (PyObject_GetBuffer(object, &view, PyBUF_STRIDED_RO | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return 0;
  }
  // Releases the view on every return below.
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  const ElementReader read = element_reader(view.format);
  // Returning 0 sends zero-dimensional, higher-dimensional or non-numeric buffers to the sequence
  // fallback.
  if (view.ndim < 1 || view.ndim > 2 || read == nullptr) return 0;
  // With want_ndim 1 a 2-D buffer is still accepted and flattened in C order: a 2x3 array yields
  // six values, and rows/cols report 2 and 3.
  if (want_ndim == 2 && view.ndim != 2) return 0;
  const Py_ssize_t n0 = view.shape[0];
  const Py_ssize_t n1 = view.ndim == 2 ? view.shape[1] : 1;
  values->clear();
  values->reserve(static_cast<std::size_t>(n0 * n1));
  for (Py_ssize_t i = 0; i < n0; ++i) {
    for (Py_ssize_t j = 0; j < n1; ++j) {
      // Addressing through strides handles non-contiguous and negative-stride views; in one
      // dimension j is always 0.
      const char* p = static_cast<const char*>(view.buf) + i * view.strides[0] + (view.ndim == 2 ? j * view.strides[1] : 0);
      values->push_back(static_cast<float>(read(p)));
    }
  }
  *rows = n0;
  *cols = n1;
  return 1;
}

// str is refused first because it would otherwise convert as a sequence of characters.
// PySequence_Fast also accepts other iterables such as generators. out is cleared first, so on a
// failed item it holds only the items converted before it.
template <class T, class Convert>
int to_vector(PyObject* object, ArgName name, std::vector<T>* out, Convert convert) {
  if (PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s must be a sequence, not str", describe(name).c_str());
    return -1;
  }
  PyRef fast = PyRef::steal(PySequence_Fast(object, ""));
  if (!fast) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be a sequence, not %.100s", describe(name).c_str(),
                 Py_TYPE(object)->tp_name);
    return -1;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  out->clear();
  out->reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    T value;
    // items are borrowed from fast, which stays alive until this function returns.
    if (convert(items[i], &value) != 0) return -1;
    out->push_back(value);
  }
  return 0;
}

// PyFloat_AsDouble accepts floats, ints and objects with __float__ or __index__.
int item_to_f32(PyObject* item, float* out) {
  const double value = PyFloat_AsDouble(item);
  if (value == -1.0 && PyErr_Occurred()) return -1;
  *out = static_cast<float>(value);
  return 0;
}

// PyList_SET_ITEM takes ownership of each item. If an item fails, PyRef releases the partly filled
// list, whose empty slots are still null.
template <class T>
PyObject* list_of(std::span<const T> values, PyObject* (*make)(T)) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = make(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace

// out must have one slot per param. Positional slots are the leading params that are not
// keyword-only, and keyword values follow the positional ones in args. With params {"a"} and
// keyword-only {"b"}, f(1, 2) fails as "takes at most 1 positional argument (2 given)". Optional
// params left unset stay null.
int bind_arguments(const char* function, std::span<const Param> params, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** out) {
  Py_ssize_t max_positional = 0;
  while (static_cast<std::size_t>(max_positional) < params.size() && !params[max_positional].keyword_only) {
    ++max_positional;
  }
  if (nargs > max_positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional argument%s (%zd given)", function,
                 max_positional, max_positional == 1 ? "" : "s", nargs);
    return -1;
  }
  for (std::size_t i = 0; i < params.size(); ++i) out[i] = nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const int i = index_of(params, key);
    if (i < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
      return -1;
    }
    // A keyword whose slot is already filled is reported as given both by name and by position,
    // with its 1-based position.
    if (out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%d)", function,
                   params[i].name, i + 1);
      return -1;
    }
    out[i] = args[nargs + k];
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (out[i] == nullptr && params[i].required) {
      if (params[i].keyword_only) {
        PyErr_Format(PyExc_TypeError, "%s() missing required keyword-only argument '%s'", function, params[i].name);
      } else {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function, params[i].name, i + 1);
      }
      return -1;
    }
  }
  return 0;
}

int to_u32(PyObject* object, ArgName name, std::uint32_t* out) {
  std::uint64_t value;
  // The cast cannot truncate because max was the uint32 limit.
  if (to_unsigned(object, name, std::numeric_limits<std::uint32_t>::max(), &value) != 0) return -1;
  *out = static_cast<std::uint32_t>(value);
  return 0;
}

int to_u64(PyObject* object, ArgName name, std::uint64_t* out) {
  return to_unsigned(object, name, std::numeric_limits<std::uint64_t>::max(), out);
}

int to_i32(PyObject* object, ArgName name, std::int32_t* out) {
  std::int64_t value;
  if (to_signed(object, name, INT32_MIN, INT32_MAX, &value) != 0) return -1;
  *out = static_cast<std::int32_t>(value);
  return 0;
}

int to_i64(PyObject* object, ArgName name, std::int64_t* out) {
  return to_signed(object, name, INT64_MIN, INT64_MAX, out);
}

int to_f64(PyObject* object, ArgName name, double* out) {
  // Almost any type with number slots passes this gate. PyFloat_AsDouble then raises TypeError for
  // objects without __float__ or __index__.
  if (!PyFloat_Check(object) && !PyIndex_Check(object) && Py_TYPE(object)->tp_as_number == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s must be float, not %.100s", describe(name).c_str(),
                 Py_TYPE(object)->tp_name);
    return -1;
  }
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return -1;
  *out = value;
  return 0;
}

int to_f32(PyObject* object, ArgName name, float* out) {
  double value;
  if (to_f64(object, name, &value) != 0) return -1;
  *out = static_cast<float>(value);
  return 0;
}

// Only real bools and NumPy bool scalars, matched by type name under both spellings, are accepted.
// The ints 0 and 1 are refused.
int to_bool(PyObject* object, ArgName name, bool* out) {
  if (PyBool_Check(object)) {
    *out = object == Py_True;
    return 0;
  }
  // NumPy boolean scalars are accepted as bools.
  const char* type_name = Py_TYPE(object)->tp_name;
  if (std::strcmp(type_name, "numpy.bool") == 0 || std::strcmp(type_name, "numpy.bool_") == 0) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return -1;
    *out = truth != 0;
    return 0;
  }
  PyErr_Format(PyExc_TypeError, "%s must be bool, not %.100s", describe(name).c_str(),
               type_name);
  return -1;
}

int to_string(PyObject* object, ArgName name, std::string* out) {
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", describe(name).c_str(),
                 Py_TYPE(object)->tp_name);
    return -1;
  }
  Py_ssize_t size;
  // Fails for strings that cannot be encoded as UTF-8. The explicit size keeps any embedded NUL
  // characters.
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return -1;
  out->assign(text, static_cast<std::size_t>(size));
  return 0;
}

int to_f32_vector(PyObject* object, ArgName name, std::vector<float>* out) {
  Py_ssize_t rows, cols;
  const int read = read_numeric_buffer(object, 1, out, &rows, &cols);
  // A read buffer returns 0 here; otherwise the object is converted as a sequence of floats.
  if (read != 0) return read < 0 ? -1 : 0;
  return to_vector<float>(object, name, out, item_to_f32);
}

int to_u32_vector(PyObject* object, ArgName name, std::vector<std::uint32_t>* out) {
  return to_vector<std::uint32_t>(object, name, out,
                                  [name](PyObject* item, std::uint32_t* value) { return to_u32(item, name, value); });
}

int to_i32_vector(PyObject* object, ArgName name, std::vector<std::int32_t>* out) {
  return to_vector<std::int32_t>(object, name, out,
                                 [name](PyObject* item, std::int32_t* value) { return to_i32(item, name, value); });
}

int to_u32_vectors(PyObject* object, ArgName name, std::vector<std::vector<std::uint32_t>>* out) {
  return to_vector<std::vector<std::uint32_t>>(
      object, name, out, [name](PyObject* item, std::vector<std::uint32_t>* value) { return to_u32_vector(item, name, value); });
}

int to_i32_vectors(PyObject* object, ArgName name, std::vector<std::vector<std::int32_t>>* out) {
  return to_vector<std::vector<std::int32_t>>(
      object, name, out, [name](PyObject* item, std::vector<std::int32_t>* value) { return to_i32_vector(item, name, value); });
}

// Only a 2-D buffer takes the fast path, split into rows of cols values; a 3x2 array gives three
// rows of two. The sequence path converts each item with to_f32_vector and does not require rows
// of equal length.
int to_f32_vectors(PyObject* object, ArgName name, std::vector<std::vector<float>>* out) {
  std::vector<float> flat;
  Py_ssize_t rows, cols;
  const int read = read_numeric_buffer(object, 2, &flat, &rows, &cols);
  if (read < 0) return -1;
  if (read > 0) {
    out->assign(static_cast<std::size_t>(rows), {});
    for (Py_ssize_t r = 0; r < rows; ++r) {
      (*out)[r].assign(flat.begin() + r * cols, flat.begin() + (r + 1) * cols);
    }
    return 0;
  }
  return to_vector<std::vector<float>>(
      object, name, out, [name](PyObject* item, std::vector<float>* value) { return to_f32_vector(item, name, value); });
}

// Each overload picks the PyLong or PyFloat constructor for its element type; float is widened to
// double.
PyObject* list_from(std::span<const std::uint32_t> values) {
  return list_of<std::uint32_t>(values, [](std::uint32_t v) { return PyLong_FromUnsignedLong(v); });
}
PyObject* list_from(std::span<const std::uint64_t> values) {
  return list_of<std::uint64_t>(values, [](std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); });
}
PyObject* list_from(std::span<const std::int32_t> values) {
  return list_of<std::int32_t>(values, [](std::int32_t v) { return PyLong_FromLong(v); });
}
PyObject* list_from(std::span<const float> values) {
  return list_of<float>(values, [](float v) { return PyFloat_FromDouble(v); });
}
PyObject* list_from(std::span<const double> values) {
  return list_of<double>(values, [](double v) { return PyFloat_FromDouble(v); });
}

}  // namespace tarnix::py
