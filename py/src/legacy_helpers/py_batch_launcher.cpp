// Python class BatchScheduler.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "py/src/common/args.h"
#include "py/src/common/py_ref.h"
#include "py/src/legacy_helpers/batch_launcher.h"
#include "py/src/legacy_helpers/class_support.h"
#include "py/src/module.h"

namespace tarnix::py {
namespace {

using legacy::BatchScheduler;
using legacy::FeatureSet;

struct PyBatchScheduler {
  PyObject_HEAD
  bool constructed;
  BatchScheduler engine;
};

// Returns a const reference, so every method here only reads the scheduler and none of them
// changes it after construction.
const BatchScheduler& scheduler_of(PyObject* self) { return engine_of<PyBatchScheduler>(self); }

// An omitted optional argument reaches here as nullptr and an explicit None as Py_None; both count
// as not given, so passing None behaves the same as leaving the argument out.
bool is_given(PyObject* argument) { return argument != nullptr && argument != Py_None; }

// Builds a list of lists from the index vectors. PyList_SET_ITEM takes over each item's reference.
// If one conversion fails, returning nullptr lets `result` drop the partly filled list; slots not
// yet set are still NULL, and list deallocation tolerates NULL slots.
PyObject* index_lists(const std::vector<std::vector<std::uint64_t>>& lists) {
  PyRef result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(lists.size())));
  if (!result) return nullptr;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    PyObject* item = list_from(std::span<const std::uint64_t>(lists[i]));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item);
  }
  return result.release();
}

// Converts `feature_sets` and an optional `template_ids`. Returns -1 on failure, 0 on success.
int equation_arguments(const char* name, PyObject* const* bound, std::vector<FeatureSet>* feature_sets,
                       std::optional<std::vector<std::uint32_t>>* template_ids) {
  // Returns at once on a bad `feature_sets`, so `template_ids` is never touched in that case.
  if (to_u32_vectors(bound[0], {name, "feature_sets"}, feature_sets) != 0) return -1;
  // When `template_ids` is omitted or None, it stays nullopt and the scheduler sees no template
  // ids at all, which differs from an empty list that was passed in.
  if (!is_given(bound[1])) return 0;
  // Creates an empty vector first, so that `&**template_ids` has a vector for to_u32_vector to
  // fill.
  template_ids->emplace();
  return to_u32_vector(bound[1], {name, "template_ids"}, &**template_ids);
}

// Gives a view of the contained vector without copying it. The span points into `ids`, so the
// optional must outlive the scheduler call; both callers keep it as a local until after that call
// returns.
std::optional<std::span<const std::uint32_t>> optional_span(const std::optional<std::vector<std::uint32_t>>& ids) {
  if (!ids) return std::nullopt;
  return std::span<const std::uint32_t>(*ids);
}

PyObject* scheduler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  // The `false` flag marks parameters that may be omitted: the code below treats their nullptr
  // slots as keeping the default.
  static constexpr Param params[] = {{"max_blocks", false}, {"cuda_dll_path", false}};
  constexpr const char* name = "BatchScheduler";
  PyObject* bound[2];
  if (bind_call_arguments(name, params, args, kwargs, bound) != 0) return nullptr;
  std::uint64_t max_blocks = 96;
  std::string cuda_dll_path = "tarnix_cuda.dll";
  // Only an omitted `max_blocks` keeps the default of 96; a None here goes to to_u64 like any
  // other value.
  if (bound[0] != nullptr && to_u64(bound[0], {name, "max_blocks"}, &max_blocks) != 0) return nullptr;
  // A None or omitted `cuda_dll_path` keeps the default library name.
  if (is_given(bound[1]) && to_string(bound[1], {name, "cuda_dll_path"}, &cuda_dll_path) != 0) return nullptr;
  auto scheduler = BatchScheduler::create(max_blocks, std::move(cuda_dll_path));
  // A failed create becomes a Python ValueError carrying the engine's message.
  if (!scheduler) return raise_value_error(scheduler.error());
  // The engine is moved into the new Python object, so `scheduler` is left moved-from and is not
  // used afterwards.
  return new_wrapper<PyBatchScheduler>(type, std::move(*scheduler));
}

PyObject* max_blocks(PyObject* self, PyObject*) noexcept {
  return PyLong_FromUnsignedLongLong(scheduler_of(self).max_blocks());
}

PyObject* optimal_batch_size(PyObject* self, PyObject*) noexcept {
  return PyLong_FromUnsignedLongLong(scheduler_of(self).optimal_batch_size());
}

PyObject* get_optimal_batch_sizes(PyObject* self, PyObject*) noexcept {
  const std::vector<std::uint64_t> sizes = scheduler_of(self).optimal_batch_sizes();
  return list_from(std::span<const std::uint64_t>(sizes));
}

PyObject* create_batches(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static constexpr Param params[] = {
      {"candidate_kinds"}, {"feature_sets"}, {"op_sets"}, {"interaction_sets"}, {"ts_params", false}};
  constexpr const char* name = "create_batches";
  PyObject* bound[5];
  if (bind_arguments(name, params, args, nargs, kwnames, bound) != 0) return nullptr;
  std::vector<std::uint32_t> kinds;
  std::vector<FeatureSet> feature_sets;
  std::vector<FeatureSet> op_sets;
  std::vector<FeatureSet> interaction_sets;
  std::vector<std::vector<std::int32_t>> ts_params;
  if (to_u32_vector(bound[0], {name, "candidate_kinds"}, &kinds) != 0) return nullptr;
  if (to_u32_vectors(bound[1], {name, "feature_sets"}, &feature_sets) != 0) return nullptr;
  if (to_u32_vectors(bound[2], {name, "op_sets"}, &op_sets) != 0) return nullptr;
  if (to_u32_vectors(bound[3], {name, "interaction_sets"}, &interaction_sets) != 0) return nullptr;
  const bool has_ts = is_given(bound[4]);
  // `ts_params` is converted only when given; `has_ts` is kept so the call below can tell "not
  // given" apart from an empty list.
  if (has_ts && to_i32_vectors(bound[4], {name, "ts_params"}, &ts_params) != 0) return nullptr;

  // The span wraps the local `ts_params`, which stays alive for the whole call.
  auto batches = scheduler_of(self).create_batches(
      kinds, feature_sets, op_sets, interaction_sets,
      has_ts ? std::optional<std::span<const std::vector<std::int32_t>>>(ts_params) : std::nullopt);
  if (!batches) return raise_value_error(batches.error());
  PyRef result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(batches->size())));
  if (!result) return nullptr;
  for (std::size_t i = 0; i < batches->size(); ++i) {
    const legacy::CandidateBatch& batch = (*batches)[i];
    // Each of the five lists is held by a PyRef, so if any conversion fails, the lists already
    // built are released when this scope exits.
    PyRef parts[5] = {
        PyRef::steal(list_from(std::span<const std::uint32_t>(batch.kinds))),
        PyRef::steal(list_from(std::span<const std::uint32_t>(batch.features))),
        PyRef::steal(list_from(std::span<const std::uint32_t>(batch.ops))),
        PyRef::steal(list_from(std::span<const std::uint32_t>(batch.interactions))),
        PyRef::steal(list_from(std::span<const std::int32_t>(batch.ts_params))),
    };
    for (const PyRef& part : parts) {
      if (!part) return nullptr;
    }
    // "N" takes over the reference released from each PyRef, and "K" widens arity and count to
    // unsigned long long. Each item is (kinds, features, ops, interactions, ts_params, arity,
    // count).
    PyObject* item = Py_BuildValue("(NNNNNKK)", parts[0].release(), parts[1].release(), parts[2].release(),
                                   parts[3].release(), parts[4].release(),
                                   static_cast<unsigned long long>(batch.arity),
                                   static_cast<unsigned long long>(batch.count));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item);
  }
  return result.release();
}

// Shared by order_equations and create_equation_batches, which take the same two arguments with
// `template_ids` optional.
constexpr Param EQUATION_PARAMS[] = {{"feature_sets"}, {"template_ids", false}};

PyObject* order_equations(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  constexpr const char* name = "order_equations";
  PyObject* bound[2];
  if (bind_arguments(name, EQUATION_PARAMS, args, nargs, kwnames, bound) != 0) return nullptr;
  std::vector<FeatureSet> feature_sets;
  std::optional<std::vector<std::uint32_t>> template_ids;
  if (equation_arguments(name, bound, &feature_sets, &template_ids) != 0) return nullptr;
  // The result is a launch order given as indices into `feature_sets`, and it is returned
  // unchanged as a Python list.
  auto order = scheduler_of(self).order_equations(feature_sets, optional_span(template_ids));
  if (!order) return raise_value_error(order.error());
  return list_from(std::span<const std::uint64_t>(*order));
}

PyObject* create_equation_batches(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) noexcept {
  constexpr const char* name = "create_equation_batches";
  PyObject* bound[2];
  if (bind_arguments(name, EQUATION_PARAMS, args, nargs, kwnames, bound) != 0) return nullptr;
  std::vector<FeatureSet> feature_sets;
  std::optional<std::vector<std::uint32_t>> template_ids;
  if (equation_arguments(name, bound, &feature_sets, &template_ids) != 0) return nullptr;
  auto batches = scheduler_of(self).create_equation_batches(feature_sets, optional_span(template_ids));
  if (!batches) return raise_value_error(batches.error());
  return index_lists(*batches);
}

PyObject* create_template_batches(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) noexcept {
  // Unlike the two equation methods, this one requires `template_ids`.
  static constexpr Param params[] = {{"feature_sets"}, {"template_ids"}};
  constexpr const char* name = "create_template_batches";
  PyObject* bound[2];
  if (bind_arguments(name, params, args, nargs, kwnames, bound) != 0) return nullptr;
  std::vector<FeatureSet> feature_sets;
  std::vector<std::uint32_t> template_ids;
  if (to_u32_vectors(bound[0], {name, "feature_sets"}, &feature_sets) != 0) return nullptr;
  if (to_u32_vector(bound[1], {name, "template_ids"}, &template_ids) != 0) return nullptr;
  auto batches = scheduler_of(self).create_template_batches(feature_sets, template_ids);
  if (!batches) return raise_value_error(batches.error());
  PyRef result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(batches->size())));
  if (!result) return nullptr;
  for (std::size_t i = 0; i < batches->size(); ++i) {
    const legacy::TemplateBatch& batch = (*batches)[i];
    PyObject* indices = list_from(std::span<const std::uint64_t>(batch.indices));
    if (indices == nullptr) return nullptr;
    // "(kN)" packs the template id as unsigned long and takes over the `indices` reference, giving
    // one (template_id, indices) pair per batch.
    PyObject* item = Py_BuildValue("(kN)", static_cast<unsigned long>(batch.template_id), indices);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item);
  }
  return result.release();
}


// The getters take no arguments (METH_NOARGS); the planners use the fast keyword calling
// convention through as_method. Each docstring starts with a "name(...)\n--\n\n" line, which
// CPython exposes as the text signature. The null entry ends the table.
PyMethodDef SCHEDULER_METHODS[] = {
    {"max_blocks", max_blocks, METH_NOARGS, "max_blocks($self, /)\n--\n\nGet max blocks"},
    {"optimal_batch_size", optimal_batch_size, METH_NOARGS,
     "optimal_batch_size($self, /)\n--\n\nGet the optimal batch size"},
    {"get_optimal_batch_sizes", get_optimal_batch_sizes, METH_NOARGS,
     "get_optimal_batch_sizes($self, /)\n--\n\nGet optimal batch sizes for this GPU"},
    {"create_batches", as_method(create_batches), FASTCALL_KEYWORDS,
     "create_batches($self, candidate_kinds, feature_sets, op_sets, interaction_sets, ts_params=None)\n--\n\n"
     "Create homogeneous-arity descriptor batches for the CUDA arity-template ABI."},
    {"order_equations", as_method(order_equations), FASTCALL_KEYWORDS,
     "order_equations($self, feature_sets, template_ids=None)\n--\n\n"
     "Return cache-locality-aware launch order for arbitrary equation\n"
     "templates. Each feature set is the full feature footprint of one\n"
     "equation; template IDs can encode operator/family parameters."},
    {"create_equation_batches", as_method(create_equation_batches), FASTCALL_KEYWORDS,
     "create_equation_batches($self, feature_sets, template_ids=None)\n--\n\n"
     "Return cache-locality-aware batches of original equation indices."},
    {"create_template_batches", as_method(create_template_batches), FASTCALL_KEYWORDS,
     "create_template_batches($self, feature_sets, template_ids)\n--\n\n"
     "Return cache-locality-aware batches grouped by a single execution\n"
     "template per batch. Template IDs represent static kernel shapes such as\n"
     "MI histogram capacity; mixed-template batches are intentionally not\n"
     "produced."},
    {nullptr, nullptr, 0, nullptr},
};

// Construction goes through tp_new alone; dealloc_wrapper is instantiated for this layout, so it
// matches the engine that new_wrapper placed in the object.
PyType_Slot SCHEDULER_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(scheduler_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<PyBatchScheduler>)},
    {Py_tp_methods, SCHEDULER_METHODS},
    {Py_tp_doc, const_cast<char*>("BatchScheduler(max_blocks=96, cuda_dll_path=None)\n--\n\n"
                                  "Plans single-arity, cache-aware launch batches of candidate equations.")},
    {0, nullptr},
};

}  // namespace

// This stays outside the anonymous namespace so other translation units can create the type from
// it. The basic size covers the inline engine, the item size is 0, and IMMUTABLETYPE stops
// attributes being set on the type from Python.
PyType_Spec BATCH_SCHEDULER_SPEC = {
    "tarnix_py.BatchScheduler",
    sizeof(PyBatchScheduler),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    SCHEDULER_SLOTS,
};

}  // namespace tarnix::py
