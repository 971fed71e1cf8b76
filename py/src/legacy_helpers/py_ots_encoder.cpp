// Python class OTSEncoder.

#include <cstdint>
#include <span>
#include <vector>

#include "py/src/common/args.h"
#include "py/src/legacy_helpers/class_support.h"
#include "py/src/legacy_helpers/ots_encoder.h"
#include "py/src/module.h"

namespace tarnix::py {
namespace {

using legacy::OTSEncoder;

// Object layout: the Python object header, then the OTSEncoder that every method below reaches
// through engine_of<PyOTSEncoder>(self).
struct PyOTSEncoder {
  PyObject_HEAD
  bool constructed;
  OTSEncoder engine;
};

PyObject* encoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  static constexpr Param params[] = {
      {"prior", false}, {"prior_weight", false}, {"seed", false}, {"n_permutations", false}};
  constexpr const char* name = "OTSEncoder";
  PyObject* bound[4];
  if (bind_call_arguments(name, params, args, kwargs, bound) != 0) return nullptr;
  float prior = 0.5f;
  float prior_weight = 1.0f;
  std::uint64_t seed = 42;
  std::uint64_t n_permutations = 4;
  // A null slot means the caller omitted that argument, so its default stays. Each conversion
  // names the class and parameter so that a failure can say which argument was bad.
  if (bound[0] != nullptr && to_f32(bound[0], {name, "prior"}, &prior) != 0) return nullptr;
  if (bound[1] != nullptr && to_f32(bound[1], {name, "prior_weight"}, &prior_weight) != 0) return nullptr;
  if (bound[2] != nullptr && to_u64(bound[2], {name, "seed"}, &seed) != 0) return nullptr;
  if (bound[3] != nullptr && to_u64(bound[3], {name, "n_permutations"}, &n_permutations) != 0) return nullptr;
  // The converted values are handed to new_wrapper in the encoder's constructor order: prior,
  // prior_weight, seed, n_permutations.
  return new_wrapper<PyOTSEncoder>(type, prior, prior_weight, seed, n_permutations);
}

// Both arguments are required. Categories become a uint32 vector and targets a float vector. A
// failure reported by the engine becomes a ValueError carrying its message, and a success becomes
// a Python list of floats.
PyObject* fit_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static constexpr Param params[] = {{"categories"}, {"targets"}};
  constexpr const char* name = "fit_transform";
  PyObject* bound[2];
  if (bind_arguments(name, params, args, nargs, kwnames, bound) != 0) return nullptr;
  std::vector<std::uint32_t> categories;
  std::vector<float> targets;
  if (to_u32_vector(bound[0], {name, "categories"}, &categories) != 0) return nullptr;
  if (to_f32_vector(bound[1], {name, "targets"}, &targets) != 0) return nullptr;
  // One call both learns the statistics and encodes the same rows. It changes the state that
  // transform, n_categories and get_prior read afterwards.
  auto encoded = engine_of<PyOTSEncoder>(self).fit_transform(categories, targets);
  if (!encoded) return raise_value_error(encoded.error());
  return list_from(std::span<const float>(*encoded));
}

// The engine returns a plain vector here, so the only errors this method can raise come from
// binding or converting the argument.
PyObject* transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static constexpr Param params[] = {{"categories"}};
  PyObject* bound[1];
  if (bind_arguments("transform", params, args, nargs, kwnames, bound) != 0) return nullptr;
  std::vector<std::uint32_t> categories;
  if (to_u32_vector(bound[0], {"transform", "categories"}, &categories) != 0) return nullptr;
  const std::vector<float> encoded = engine_of<PyOTSEncoder>(self).transform(categories);
  return list_from(std::span<const float>(encoded));
}

// Goes through PyLong_FromUnsignedLongLong, so the count arrives in Python as a non-negative int.
PyObject* n_categories(PyObject* self, PyObject*) noexcept {
  return PyLong_FromUnsignedLongLong(engine_of<PyOTSEncoder>(self).n_categories());
}

PyObject* get_prior(PyObject* self, PyObject*) noexcept {
  return PyFloat_FromDouble(engine_of<PyOTSEncoder>(self).prior());
}

// Methods that take arguments use the fastcall-with-keywords convention through the as_method
// adapter, and the zero-argument getters use METH_NOARGS. The all-null entry ends the table.
PyMethodDef ENCODER_METHODS[] = {
    {"fit_transform", as_method(fit_transform), FASTCALL_KEYWORDS,
     "fit_transform($self, categories, targets)\n--\n\n"
     "Learn the category statistics and return the ordered target statistics encoding,\n"
     "averaged over the seeded permutations."},
    {"transform", as_method(transform), FASTCALL_KEYWORDS,
     "transform($self, categories)\n--\n\n"
     "Encode categories with the learned statistics; unseen categories give the prior."},
    {"n_categories", n_categories, METH_NOARGS,
     "n_categories($self, /)\n--\n\n"
     "Number of categories in the learned statistics."},
    {"get_prior", get_prior, METH_NOARGS,
     "get_prior($self, /)\n--\n\n"
     "The prior towards which encodings are smoothed."},
    {nullptr, nullptr, 0, nullptr},
};

// The text before "--" in the doc string becomes the class's text signature. The dealloc slot must
// match the layout that new_wrapper builds.
PyType_Slot ENCODER_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(encoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<PyOTSEncoder>)},
    {Py_tp_methods, ENCODER_METHODS},
    {Py_tp_doc, const_cast<char*>("OTSEncoder(prior=0.5, prior_weight=1.0, seed=42, n_permutations=4)\n--\n\n"
                                  "Ordered target statistics encoder for categorical columns.")},
    {0, nullptr},
};

}  // namespace

// The basic size is the whole wrapper struct, and the item size is 0. The immutable flag stops
// Python code from setting attributes on the class.
PyType_Spec OTS_ENCODER_SPEC = {
    "tarnix_py.OTSEncoder",
    sizeof(PyOTSEncoder),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    ENCODER_SLOTS,
};

}  // namespace tarnix::py
