// Python class SmartScheduler.

#include <cstdint>
#include <span>

#include "py/src/common/args.h"
#include "py/src/common/py_ref.h"
#include "py/src/legacy_helpers/class_support.h"
#include "py/src/legacy_helpers/smart_scheduler.h"
#include "py/src/module.h"

namespace tarnix::py {
namespace {

using legacy::SmartScheduler;

// Object layout: the Python object header, then the SmartScheduler whose cursor and seen set
// persist between calls on the same Python object.
struct PySmartScheduler {
  PyObject_HEAD
  bool constructed;
  SmartScheduler engine;
};

// All three sizes are required and have no defaults. Degenerate values are accepted:
// SmartScheduler(1, 3, 2) builds a scheduler whose batches are always empty.
PyObject* scheduler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  static constexpr Param params[] = {{"n_features"}, {"n_ops"}, {"n_interact_types"}};
  constexpr const char* name = "SmartScheduler";
  PyObject* bound[3];
  if (bind_call_arguments(name, params, args, kwargs, bound) != 0) return nullptr;
  std::uint64_t n_features;
  std::uint64_t n_ops;
  std::uint64_t n_interact_types;
  if (to_u64(bound[0], {name, "n_features"}, &n_features) != 0) return nullptr;
  if (to_u64(bound[1], {name, "n_ops"}, &n_ops) != 0) return nullptr;
  if (to_u64(bound[2], {name, "n_interact_types"}, &n_interact_types) != 0) return nullptr;
  return new_wrapper<PySmartScheduler>(type, n_features, n_ops, n_interact_types);
}

PyObject* generate_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static constexpr Param params[] = {{"batch_size"}};
  PyObject* bound[1];
  if (bind_arguments("generate_batch", params, args, nargs, kwnames, bound) != 0) return nullptr;
  std::uint64_t batch_size;
  if (to_u64(bound[0], {"generate_batch", "batch_size"}, &batch_size) != 0) return nullptr;
  // An empty optional means the engine refused to reserve room for batch_size entries. It is
  // reported as MemoryError, and the scheduler state is left as it was.
  auto batch = engine_of<PySmartScheduler>(self).generate_batch(batch_size);
  if (!batch) {
    PyErr_Format(PyExc_MemoryError, "batch_size %llu is too large to reserve",
                 static_cast<unsigned long long>(batch_size));
    return nullptr;
  }
  // The order of this array fixes the order of the returned tuple, which the method docstring
  // promises.
  const std::vector<std::uint64_t>* lists[] = {&batch->feature_a, &batch->feature_b, &batch->op_a, &batch->op_b,
                                               &batch->interact_type};
  // result owns the tuple until release() hands it to the caller. An early return therefore drops
  // the tuple together with the lists already stored in it.
  PyRef result = PyRef::steal(PyTuple_New(5));
  if (!result) return nullptr;
  for (Py_ssize_t i = 0; i < 5; ++i) {
    PyObject* list = list_from(std::span<const std::uint64_t>(*lists[i]));
    if (list == nullptr) return nullptr;
    // PyTuple_SET_ITEM steals the new list's reference without checking anything. It is only valid
    // on a freshly created tuple whose slot is still empty.
    PyTuple_SET_ITEM(result.get(), i, list);
  }
  return result.release();
}

// Counts distinct keys in the seen set, so every interaction handed out since the last reset
// counts exactly once.
PyObject* count_seen(PyObject* self, PyObject*) noexcept {
  return PyLong_FromUnsignedLongLong(engine_of<PySmartScheduler>(self).count_seen());
}

// Clears the seen set and rewinds the cursor, so the next batch starts the enumeration from the
// beginning.
PyObject* reset(PyObject* self, PyObject*) noexcept {
  engine_of<PySmartScheduler>(self).reset();
  Py_RETURN_NONE;
}

// generate_batch uses the fastcall adapter, and the two zero-argument methods use METH_NOARGS. The
// all-null entry ends the table.
PyMethodDef SCHEDULER_METHODS[] = {
    {"generate_batch", as_method(generate_batch), FASTCALL_KEYWORDS,
     "generate_batch($self, batch_size)\n--\n\n"
     "Generate a batch of unique interactions.\n"
     "Returns tuple of lists: (feature_a, feature_b, op_a, op_b, interact_type)"},
    {"count_seen", count_seen, METH_NOARGS,
     "count_seen($self, /)\n--\n\nTotal number of unique interactions found so far"},
    {"reset", reset, METH_NOARGS, "reset($self, /)\n--\n\nReset the scheduler to initial state"},
    {nullptr, nullptr, 0, nullptr},
};

// The doc string's text before "--" becomes the class signature shown by Python's help.
PyType_Slot SCHEDULER_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(scheduler_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<PySmartScheduler>)},
    {Py_tp_methods, SCHEDULER_METHODS},
    {Py_tp_doc, const_cast<char*>("SmartScheduler(n_features, n_ops, n_interact_types)\n--\n\n"
                                  "Hands out unseen pairwise interactions batch by batch.")},
    {0, nullptr},
};

}  // namespace

// Registered by the module under the name after the last dot. The immutable flag forbids setting
// class attributes.
PyType_Spec SMART_SCHEDULER_SPEC = {
    "tarnix_py.SmartScheduler",
    sizeof(PySmartScheduler),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    SCHEDULER_SLOTS,
};

}  // namespace tarnix::py
