// Python class CacheAwareScheduler.

#include <cstdint>
#include <span>
#include <vector>

#include "py/src/common/args.h"
#include "py/src/common/py_ref.h"
#include "py/src/legacy_helpers/cache_scheduler.h"
#include "py/src/legacy_helpers/class_support.h"
#include "py/src/module.h"

namespace tarnix::py {
namespace {

using legacy::CacheAwareScheduler;
using legacy::CacheBatch;

// CPython requires the object header first, so a pointer to this struct can be used as a
// PyObject*. The engine is stored inline after the header.
struct PyCacheAwareScheduler {
  PyObject_HEAD
  bool constructed;
  CacheAwareScheduler engine;
};

// This name also appears in the batch launcher file; each copy lives in its own anonymous
// namespace, so the two do not clash.
const CacheAwareScheduler& scheduler_of(PyObject* self) { return engine_of<PyCacheAwareScheduler>(self); }

// std::span::subspan requires begin + count ≤ values.size(); the callers derive both numbers from
// the batch's arity.
PyObject* u32_list(const std::vector<std::uint32_t>& values, std::size_t begin, std::size_t count) {
  return list_from(std::span<const std::uint32_t>(values).subspan(begin, count));
}

PyObject* scheduler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  // Only `n_features` is required; the other four keep the defaults set below when omitted.
  static constexpr Param params[] = {
      {"n_features"}, {"window_size", false}, {"ops", false}, {"interaction_types", false}, {"arity", false}};
  constexpr const char* name = "CacheAwareScheduler";
  PyObject* bound[5];
  if (bind_call_arguments(name, params, args, kwargs, bound) != 0) return nullptr;
  std::uint64_t n_features;
  std::uint64_t window_size = 4;
  std::vector<std::uint32_t> ops = {0, 1, 2, 3};
  std::vector<std::uint32_t> interaction_types = {0};
  std::uint64_t arity = 2;
  if (to_u64(bound[0], {name, "n_features"}, &n_features) != 0) return nullptr;
  if (bound[1] != nullptr && to_u64(bound[1], {name, "window_size"}, &window_size) != 0) return nullptr;
  // `ops` and `interaction_types` also accept None to keep their defaults, whereas `window_size`
  // and `arity` only keep theirs when omitted.
  if (bound[2] != nullptr && bound[2] != Py_None && to_u32_vector(bound[2], {name, "ops"}, &ops) != 0) return nullptr;
  if (bound[3] != nullptr && bound[3] != Py_None &&
      to_u32_vector(bound[3], {name, "interaction_types"}, &interaction_types) != 0) {
    return nullptr;
  }
  if (bound[4] != nullptr && to_u64(bound[4], {name, "arity"}, &arity) != 0) return nullptr;
  return new_wrapper<PyCacheAwareScheduler>(type, n_features, window_size, std::move(ops),
                                            std::move(interaction_types), arity);
}

// One batch as (window_features, [(features, ops, interact_types), ...]).
PyObject* structured_batch(const CacheBatch& batch, std::uint64_t arity) {
  const std::size_t count = batch.features.size() / arity;
  PyRef interactions = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!interactions) return nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    PyRef features = PyRef::steal(u32_list(batch.features, i * arity, arity));
    PyRef ops = PyRef::steal(u32_list(batch.ops, i * arity, arity));
    PyRef types = PyRef::steal(u32_list(batch.interact_types, i * (arity - 1), arity - 1));
    if (!features || !ops || !types) return nullptr;
    // PyTuple_Pack adds its own references, and the PyRef holders drop theirs at the end of each
    // pass, so the tuple ends up holding the only ones.
    PyObject* item = PyTuple_Pack(3, features.get(), ops.get(), types.get());
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(interactions.get(), static_cast<Py_ssize_t>(i), item);
  }
  PyRef window = PyRef::steal(list_from(std::span<const std::uint32_t>(batch.window_features)));
  if (!window) return nullptr;
  return PyTuple_Pack(2, window.get(), interactions.get());
}

// One batch as (indices_flat, ops_flat, interact_flat).
PyObject* flat_batch(const CacheBatch& batch) {
  PyRef features = PyRef::steal(list_from(std::span<const std::uint32_t>(batch.features)));
  PyRef ops = PyRef::steal(list_from(std::span<const std::uint32_t>(batch.ops)));
  PyRef types = PyRef::steal(list_from(std::span<const std::uint32_t>(batch.interact_types)));
  if (!features || !ops || !types) return nullptr;
  return PyTuple_Pack(3, features.get(), ops.get(), types.get());
}

// Calls generate_batches anew on every Python call and converts each batch with `convert`, which
// also receives the scheduler's arity. A failed conversion returns nullptr, and `result` releases
// the partly filled list.
template <class Convert>
PyObject* batch_list(PyObject* self, Convert convert) {
  const CacheAwareScheduler& scheduler = scheduler_of(self);
  const std::vector<CacheBatch> batches = scheduler.generate_batches();
  PyRef result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(batches.size())));
  if (!result) return nullptr;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    PyObject* item = convert(batches[i], scheduler.arity());
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item);
  }
  return result.release();
}

PyObject* generate_batches(PyObject* self, PyObject*) noexcept { return batch_list(self, structured_batch); }

PyObject* generate_flat_batches(PyObject* self, PyObject*) noexcept {
  // The lambda adapts flat_batch to the two-argument form that batch_list calls, ignoring the
  // arity.
  return batch_list(self, [](const CacheBatch& batch, std::uint64_t) { return flat_batch(batch); });
}

PyObject* total_interactions(PyObject* self, PyObject*) noexcept {
  return PyLong_FromUnsignedLongLong(scheduler_of(self).total_interactions());
}

PyObject* window_size(PyObject* self, PyObject*) noexcept {
  return PyLong_FromUnsignedLongLong(scheduler_of(self).window_size());
}

PyMethodDef SCHEDULER_METHODS[] = {
    {"generate_batches", generate_batches, METH_NOARGS,
     "generate_batches($self, /)\n--\n\n"
     "Generate cache-local batches\n"
     "\n"
     "Returns list of (window_features, interactions) where:\n"
     "- window_features: feature working set for locality planning\n"
     "- interactions: list of (features, ops, interact_types) tuples"},
    {"generate_flat_batches", generate_flat_batches, METH_NOARGS,
     "generate_flat_batches($self, /)\n--\n\n"
     "Generate flat list of all interactions (for pipeline submit)\n"
     "\n"
     "Returns list of (indices_flat, ops_flat, interact_flat) ready for GPU"},
    {"total_interactions", total_interactions, METH_NOARGS,
     "total_interactions($self, /)\n--\n\nGet total number of interactions"},
    {"window_size", window_size, METH_NOARGS, "window_size($self, /)\n--\n\nGet window size"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SCHEDULER_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(scheduler_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<PyCacheAwareScheduler>)},
    {Py_tp_methods, SCHEDULER_METHODS},
    {Py_tp_doc, const_cast<char*>(
                    "CacheAwareScheduler(n_features, window_size=4, ops=..., interaction_types=..., arity=2)\n--\n\n"
                    "Packs every interaction of a fixed arity into batches with small feature working sets.")},
    {0, nullptr},
};

}  // namespace

PyType_Spec CACHE_AWARE_SCHEDULER_SPEC = {
    "tarnix_py.CacheAwareScheduler",
    sizeof(PyCacheAwareScheduler),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    SCHEDULER_SLOTS,
};

}  // namespace tarnix::py
