// ContinuousReport and ContinuousRecord: read-only views of a finished run.

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <string>

#include "orchestrator/src/config.h"
#include "py/src/common/args.h"
#include "py/src/common/backend_facts.h"
#include "py/src/common/py_ref.h"
#include "py/src/continuous/run.h"
#include "py/src/module.h"
#include "py/src/py_api/entry_points.h"
#include "py/src/py_api/input.h"

namespace tarnix::py {
namespace {

// Instance layout of ContinuousRecord: the Python object header followed by the record's own
// copies of one row's combo, metrics and candidate id, so it stays usable after the report object
// is gone. The vectors are built by placement new in new_record and destroyed by hand in
// record_dealloc, because tp_alloc only hands back zero-filled memory.
struct PyContinuousRecord {
  PyObject_HEAD
  std::vector<std::uint32_t> combo;
  // Metric values in the same order as the owning report's metric_ids.
  std::vector<float> metrics;
  std::uint64_t candidate_id;
};

// Instance layout of ContinuousReport; both members are moved in by wrap_continuous_report and
// destroyed explicitly in report_dealloc.
struct PyContinuousReport {
  PyObject_HEAD
  ContinuousReport report;
  // Scanned linearly by report_decision_path_params, which uses the first entry whose
  // feature_index matches.
  std::vector<DecisionPathResultParams> decision_path_params;
};

// These casts rely on each function being registered only in the slot table of the type whose
// layout it casts to.
PyContinuousReport* as_report(PyObject* self) { return reinterpret_cast<PyContinuousReport*>(self); }
PyContinuousRecord* as_record(PyObject* self) { return reinterpret_cast<PyContinuousRecord*>(self); }

// Gives the display name used by report_repr; any id outside the four known metrics prints as a
// question mark rather than failing.
const char* metric_name(std::uint32_t id) {
  switch (id) {
    case orchestrator::METRIC_PEARSON: return "pearson";
    case orchestrator::METRIC_SPEARMAN: return "spearman";
    case orchestrator::METRIC_MUTUAL_INFO: return "mutual_info";
    case orchestrator::METRIC_R2: return "r2";
    default: return "?";
  }
}

// ---------------------------------------------------------------------------------------
// ContinuousRecord

PyObject* new_record(std::vector<std::uint32_t> combo, std::vector<float> metrics, std::uint64_t candidate_id) {
  // tp_alloc returns raw zeroed storage with no live C++ objects, so each vector is
  // placement-constructed by moving the argument in. If allocation fails nothing has been
  // constructed yet, and the null return carries the Python error set by tp_alloc.
  PyObject* self = CONTINUOUS_RECORD_TYPE->tp_alloc(CONTINUOUS_RECORD_TYPE, 0);
  if (self == nullptr) return nullptr;
  PyContinuousRecord* record = as_record(self);
  new (&record->combo) std::vector<std::uint32_t>(std::move(combo));
  new (&record->metrics) std::vector<float>(std::move(metrics));
  record->candidate_id = candidate_id;
  return self;
}

// Must mirror new_record: both vectors are destroyed before the memory is released, and the type
// reference is dropped last because each instance of a heap type holds one.
void record_dealloc(PyObject* self) noexcept {
  // Read the type first, since the object's memory is invalid once tp_free has run.
  PyTypeObject* type = Py_TYPE(self);
  as_record(self)->combo.~vector();
  as_record(self)->metrics.~vector();
  type->tp_free(self);
  Py_DECREF(type);
}

// Each getter converts the stored data at access time; there are no setters, so the record is
// read-only from Python.
PyObject* record_combo(PyObject* self, void*) { return list_from(std::span<const std::uint32_t>(as_record(self)->combo)); }
PyObject* record_metrics(PyObject* self, void*) { return list_from(std::span<const float>(as_record(self)->metrics)); }
PyObject* record_candidate_id(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_record(self)->candidate_id);
}

// Renders each value with %.6g, so {0.5f, 1234567.0f} becomes "[0.5, 1.23457e+06]"; an empty span
// yields "[]".
std::string format_floats(std::span<const float> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    // 32 bytes holds any %.6g rendering of a double, whose longest form is about 13 characters.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", static_cast<double>(values[i]));
    out += buffer;
  }
  return out + "]";
}

// Same bracketed, comma-separated layout as format_floats, e.g. {3, 7} gives "[3, 7]".
std::string format_ints(std::span<const std::uint32_t> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

// Produces e.g. ContinuousRecord(combo=[3, 7], metrics=[0.5], candidate_id=42) from the record's
// stored copies.
PyObject* record_repr(PyObject* self) {
  const PyContinuousRecord* record = as_record(self);
  const std::string text = "ContinuousRecord(combo=" + format_ints(record->combo) +
                           ", metrics=" + format_floats(record->metrics) +
                           ", candidate_id=" + std::to_string(record->candidate_id) + ")";
  return PyUnicode_FromString(text.c_str());
}

// All three attributes pass a null setter, making them read-only; the sentinel row ends the table.
PyGetSetDef RECORD_GETSET[] = {
    {"combo", record_combo, nullptr, "The combination's feature indices.", nullptr},
    {"metrics", record_metrics, nullptr, "The combination's metric values, aligned to the report's metric_ids.",
     nullptr},
    {"candidate_id", record_candidate_id, nullptr, "The combination's candidate id.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Slots handed to PyType_FromSpec through CONTINUOUS_RECORD_SPEC; the zero entry terminates the
// list.
PyType_Slot RECORD_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc)},
    {Py_tp_getset, RECORD_GETSET},
    {Py_tp_repr, reinterpret_cast<void*>(record_repr)},
    {Py_tp_doc, const_cast<char*>("One scored combination of a continuous report (a detached copy).")},
    {0, nullptr},
};

// ---------------------------------------------------------------------------------------
// ContinuousReport

const char INDEX_OUT_OF_RANGE[] = "continuous report index out of range";

// Mirrors wrap_continuous_report: destroys both placement-constructed members, frees the memory,
// then releases the instance's reference to its heap type.
void report_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  as_report(self)->report.~ContinuousReport();
  as_report(self)->decision_path_params.~vector();
  type->tp_free(self);
  Py_DECREF(type);
}

// Every row accessor goes through the report's result table, whose row order is the order callers
// index by.
const cpu::OwnedResultTable& table_of(PyObject* self) { return as_report(self)->report.table; }

// Registered as both the sequence and the mapping length so len(report) returns the table's row
// count.
Py_ssize_t report_length(PyObject* self) { return static_cast<Py_ssize_t>(table_of(self).row_count()); }

// Binds a single unsigned 64-bit row argument.
int bind_index(const char* method, const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::uint64_t* out) {
  // One required parameter; bind_arguments fills values from positional or keyword arguments, and
  // to_u64 converts it, with method and name used to label errors.
  const Param params[] = {{name}};
  PyObject* values[1];
  if (bind_arguments(method, params, args, nargs, kwnames, values) != 0) return -1;
  return to_u64(values[0], {method, name}, out);
}

PyObject* combo_list(const cpu::OwnedResultTable& table, std::uint64_t row) {
  // Callers range-check row against row_count before getting here.
  const auto combo = combo_from_table(table, row);
  return list_from(std::span<const std::uint32_t>(*combo));
}

PyObject* metrics_list(const cpu::OwnedResultTable& table, std::uint64_t row) {
  return list_from(table.metrics(row));
}

// Builds the (combo, metrics, candidate_id) triple. Each part is held by a PyRef, so an early
// return on a failed conversion drops the parts already built, and PyTuple_Pack takes its own
// references before the PyRefs release theirs.
PyObject* components_tuple(const cpu::OwnedResultTable& table, std::uint64_t row) {
  PyRef combo = PyRef::steal(combo_list(table, row));
  if (!combo) return nullptr;
  PyRef metrics = PyRef::steal(metrics_list(table, row));
  if (!metrics) return nullptr;
  PyRef id = PyRef::steal(PyLong_FromUnsignedLongLong(table.candidate_id(row)));
  if (!id) return nullptr;
  return PyTuple_Pack(3, combo.get(), metrics.get(), id.get());
}

// Copies the row's combo and metric values into a standalone ContinuousRecord rather than a view
// into the table.
PyObject* make_record(const cpu::OwnedResultTable& table, std::uint64_t row) {
  return new_record(*combo_from_table(table, row), *metric_values_from_table(table, row), table.candidate_id(row));
}

// Every single-row accessor below follows this order: bind and convert the index, reject it with
// ValueError if it is not below row_count, then read the row.
PyObject* report_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t index;
  if (bind_index("record", "index", args, nargs, kwnames, &index) != 0) return nullptr;
  // With 5 rows only indices 0 to 4 pass; 5 and above raise.
  if (index >= table_of(self).row_count()) return raise_value_error(INDEX_OUT_OF_RANGE);
  return make_record(table_of(self), index);
}

PyObject* report_combo(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t index;
  if (bind_index("combo", "index", args, nargs, kwnames, &index) != 0) return nullptr;
  // Same range rule as report_record.
  if (index >= table_of(self).row_count()) return raise_value_error(INDEX_OUT_OF_RANGE);
  return combo_list(table_of(self), index);
}

PyObject* report_metric_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t index;
  if (bind_index("metric_values", "index", args, nargs, kwnames, &index) != 0) return nullptr;
  // Same range rule as report_record.
  if (index >= table_of(self).row_count()) return raise_value_error(INDEX_OUT_OF_RANGE);
  return metrics_list(table_of(self), index);
}

PyObject* report_candidate_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t index;
  if (bind_index("candidate_id", "index", args, nargs, kwnames, &index) != 0) return nullptr;
  // Same range rule as report_record.
  if (index >= table_of(self).row_count()) return raise_value_error(INDEX_OUT_OF_RANGE);
  return PyLong_FromUnsignedLongLong(table_of(self).candidate_id(index));
}

PyObject* report_interaction_components(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t index;
  if (bind_index("interaction_components", "index", args, nargs, kwnames, &index) != 0) return nullptr;
  // Same range rule as report_record; the result has the same triple shape as each batch item.
  if (index >= table_of(self).row_count()) return raise_value_error(INDEX_OUT_OF_RANGE);
  return components_tuple(table_of(self), index);
}

PyObject* report_interaction_components_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  // Both parameters are required and converted as unsigned 64-bit, so negative values fail in
  // to_u64.
  const Param params[] = {{"start"}, {"limit"}};
  PyObject* values[2];
  if (bind_arguments("interaction_components_batch", params, args, nargs, kwnames, values) != 0) return nullptr;
  std::uint64_t start, limit;
  if (to_u64(values[0], {"interaction_components_batch", "start"}, &start) != 0) return nullptr;
  if (to_u64(values[1], {"interaction_components_batch", "limit"}, &limit) != 0) return nullptr;
  const cpu::OwnedResultTable& table = table_of(self);
  // start equal to row_count is accepted and produces an empty list; only a start past the end
  // raises.
  if (start > table.row_count()) return raise_value_error("continuous report batch start is out of range");
  // The saturating add keeps a huge limit from wrapping past zero. With 10 rows, start 8 and limit
  // 5 give end 10 and two tuples; start 8 with the maximum limit still clamps to 10.
  const std::uint64_t end = std::min(orchestrator::saturating_add(start, limit), table.row_count());
  // The list is sized up front and filled with PyList_SET_ITEM, which takes over each item's
  // reference. If a tuple fails midway, the PyRef frees the partly filled list, whose unset slots
  // are still null.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(end - start)));
  if (!list) return nullptr;
  for (std::uint64_t row = start; row < end; ++row) {
    PyObject* item = components_tuple(table, row);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(row - start), item);
  }
  return list.release();
}

// Sort key for ranked_indices. value is empty when the row has nothing to rank by. row is unique,
// so two keys never compare equal and the order is fully determined.
struct RankKey {
  std::optional<float> value;
  std::uint64_t candidate_id;
  std::uint64_t row;
};

// With an explicit metric, returns that column of the row, or nothing if the row has fewer values.
// Without one, returns the row_strength score over all metric values, or nothing when the row has
// no values.
std::optional<float> rank_value(const ContinuousReport& report, std::uint64_t row, std::optional<std::uint64_t> metric) {
  const auto values = report.table.metrics(row);
  if (metric.has_value()) {
    if (*metric < values.size()) return values[*metric];
    return std::nullopt;
  }
  if (values.empty()) return std::nullopt;
  return row_strength(values, report.metric_ids);
}

// Returns row indices ordered by rank_value, optionally keeping only the first limit of them. All
// three arguments may be omitted; None for metric_index or limit counts as omitted.
PyObject* report_ranked_indices(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Param params[] = {{"metric_index", false, true}, {"descending", false, true}, {"limit", false, true}};
  PyObject* values[3];
  if (bind_arguments("ranked_indices", params, args, nargs, kwnames, values) != 0) return nullptr;
  std::optional<std::uint64_t> metric_index;
  std::optional<std::uint64_t> limit;
  bool descending = true;
  if (values[0] != nullptr && values[0] != Py_None) {
    std::uint64_t m;
    if (to_u64(values[0], {"ranked_indices", "metric_index"}, &m) != 0) return nullptr;
    metric_index = m;
  }
  // descending keeps its true default when the argument is absent.
  if (values[1] != nullptr && to_bool(values[1], {"ranked_indices", "descending"}, &descending) != 0) return nullptr;
  if (values[2] != nullptr && values[2] != Py_None) {
    std::uint64_t l;
    if (to_u64(values[2], {"ranked_indices", "limit"}, &l) != 0) return nullptr;
    limit = l;
  }
  const ContinuousReport& report = as_report(self)->report;
  // A metric_index that is not a metric column is rejected up front; rank_value separately handles
  // rows holding fewer values than there are columns.
  if (metric_index.has_value() && *metric_index >= report.metric_ids.size()) {
    return raise_value_error("metric_index is out of range");
  }
  // Strict ordering: rows with a value come before rows without one, regardless of direction.
  // Valued rows are ordered by value in the requested direction, then ties fall back to ascending
  // candidate_id and then ascending row.
  const auto before = [descending](const RankKey& a, const RankKey& b) {
    // If exactly one side has a value, that side comes first.
    if (a.value.has_value() != b.value.has_value()) return a.value.has_value();
    if (a.value.has_value()) {
      const float va = *a.value, vb = *b.value;
      if (descending ? va > vb : va < vb) return true;
      if (descending ? va < vb : va > vb) return false;
    }
    // Reached when both values are empty or neither beats the other.
    if (a.candidate_id != b.candidate_id) return a.candidate_id < b.candidate_id;
    return a.row < b.row;
  };
  const std::uint64_t rows = report.table.row_count();
  std::vector<RankKey> keys;
  // Without a limit, every row is keyed and the whole vector is sorted.
  if (!limit.has_value()) {
    keys.reserve(rows);
    for (std::uint64_t row = 0; row < rows; ++row) {
      keys.push_back({rank_value(report, row, metric_index), report.table.candidate_id(row), row});
    }
    std::stable_sort(keys.begin(), keys.end(), before);
  } else {
    // With a limit, keys holds at most cap entries in sorted order, built by insertion instead of
    // sorting all rows. A limit of 0 leaves it empty and the loop never runs.
    const std::uint64_t cap = std::min(*limit, rows);
    keys.reserve(cap + 1);
    for (std::uint64_t row = 0; row < rows && cap > 0; ++row) {
      const RankKey key{rank_value(report, row, metric_index), report.table.candidate_id(row), row};
      // upper_bound finds where the new key belongs among the current best entries.
      const auto at = std::upper_bound(keys.begin(), keys.end(), key, before);
      // A position at or past cap means at least cap better keys already exist, so the row is
      // skipped. With cap 2, descending, keys [0.9, 0.5] and a new 0.3, the position is 2 and the
      // row is dropped.
      if (static_cast<std::uint64_t>(at - keys.begin()) >= cap) continue;
      keys.insert(at, key);
      // Inserting 0.7 into [0.9, 0.5] gives [0.9, 0.7, 0.5]; the pop trims it back to the cap,
      // leaving [0.9, 0.7].
      if (keys.size() > cap) keys.pop_back();
    }
  }
  // The result holds only row indices. If an integer fails midway, the PyRef frees the partial
  // list.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(keys[i].row);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Builds one detached ContinuousRecord per row in table order; a failure midway discards the
// partial list.
PyObject* report_records(PyObject* self, PyObject*) {
  const cpu::OwnedResultTable& table = table_of(self);
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(table.row_count())));
  if (!list) return nullptr;
  for (std::uint64_t row = 0; row < table.row_count(); ++row) {
    PyObject* item = make_record(table, row);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(row), item);
  }
  return list.release();
}

// True exactly when the report holds at least one significance entry.
PyObject* report_has_significance(PyObject* self, PyObject*) {
  return PyBool_FromLong(!as_report(self)->report.significance.empty());
}

// Row index of each significance entry, in entry order; the per-entry lists from
// significance_lists align with this order.
PyObject* report_significance_rows(PyObject* self, PyObject*) {
  const auto& entries = as_report(self)->report.significance;
  std::vector<std::uint64_t> rows;
  rows.reserve(entries.size());
  for (const SignificanceEntry& e : entries) rows.push_back(e.row);
  return list_from(std::span<const std::uint64_t>(rows));
}

// One body serves pvalues, means and stds: the pointer-to-member template argument picks which
// float vector of each entry becomes an inner list, giving one inner list per significance entry.
template <std::vector<float> SignificanceEntry::*Field>
PyObject* significance_lists(PyObject* self, PyObject*) {
  const auto& entries = as_report(self)->report.significance;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PyObject* item = list_from(std::span<const float>(entries[i].*Field));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Looks up the decision-path parameters for feature_index and returns them as a dict with kind,
// features, thresholds, signs, gain, support and round_id keys, or None when no entry matches.
PyObject* report_decision_path_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Param params[] = {{"feature_index"}};
  PyObject* values[1];
  if (bind_arguments("decision_path_params", params, args, nargs, kwnames, values) != 0) return nullptr;
  std::uint32_t feature_index;
  if (to_u32(values[0], {"decision_path_params", "feature_index"}, &feature_index) != 0) return nullptr;
  for (const DecisionPathResultParams& p : as_report(self)->decision_path_params) {
    if (p.feature_index != feature_index) continue;
    // The signs are copied into an int32 vector so they can go through the int32 overload of
    // list_from.
    std::vector<std::int32_t> signs(p.signs.begin(), p.signs.end());
    PyRef features = PyRef::steal(list_from(std::span<const std::uint32_t>(p.features)));
    PyRef thresholds = PyRef::steal(list_from(std::span<const float>(p.thresholds)));
    PyRef sign_list = PyRef::steal(list_from(std::span<const std::int32_t>(signs)));
    // Checked together after all three conversions; any PyRef that did succeed is released on
    // return.
    if (!features || !thresholds || !sign_list) return nullptr;
    // Py_BuildValue adds its own references to the three lists. gain is widened to double for "d",
    // and support and round_id are cast to unsigned long to match "k".
    return Py_BuildValue("{s:s,s:O,s:O,s:O,s:d,s:k,s:k}", "kind", "decision_path", "features", features.get(),
                         "thresholds", thresholds.get(), "signs", sign_list.get(), "gain",
                         static_cast<double>(p.gain), "support", static_cast<unsigned long>(p.support), "round_id",
                         static_cast<unsigned long>(p.round_id));
  }
  // Only reached when no entry's feature_index matches.
  Py_RETURN_NONE;
}

// Implements the Arrow PyCapsule Interface export; requested_schema is bound only so callers that
// pass it do not get an argument error.
PyObject* report_arrow_c_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Param params[] = {{"requested_schema", false}};
  PyObject* values[1];
  if (bind_arguments("__arrow_c_array__", params, args, nargs, kwnames, values) != 0) return nullptr;
  return export_report_arrow(as_report(self)->report);  // the requested schema is ignored
}

// Summarises the run: dimensions, backend, result count, max arity, metric names and the number of
// significance entries. The backend field shows the selected_backend text from backend_facts.
PyObject* report_repr(PyObject* self) {
  const ContinuousReport& report = as_report(self)->report;
  std::string metrics = "[";
  for (std::size_t i = 0; i < report.metric_ids.size(); ++i) {
    if (i > 0) metrics += ", ";
    metrics += std::string("'") + metric_name(report.metric_ids[i]) + "'";
  }
  metrics += "]";
  const std::string text = "ContinuousReport(rows=" + std::to_string(report.rows) + ", cols=" +
                           std::to_string(report.cols) + ", backend='" + backend_facts(report.backend_kind).selected_backend +
                           "', results=" + std::to_string(report.table.row_count()) +
                           ", max_arity=" + std::to_string(report.max_arity) + ", metrics=" + metrics +
                           ", significance_rows=" + std::to_string(report.significance.size()) + ")";
  return PyUnicode_FromString(text.c_str());
}

// The backend-related getters below all derive their strings and flags from backend_facts applied
// to the stored backend_kind; rows, cols and max_arity are copied straight from the report.
PyObject* get_rows(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(as_report(self)->report.rows); }
PyObject* get_cols(PyObject* self, void*) { return PyLong_FromUnsignedLong(as_report(self)->report.cols); }
PyObject* get_max_arity(PyObject* self, void*) { return PyLong_FromUnsignedLong(as_report(self)->report.max_arity); }
PyObject* get_metric_ids(PyObject* self, void*) {
  return list_from(std::span<const std::uint32_t>(as_report(self)->report.metric_ids));
}
PyObject* get_backend_kind(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(as_report(self)->report.backend_kind);
}
PyObject* get_graph_replayed(PyObject* self, void*) { return PyBool_FromLong(as_report(self)->report.graph_replayed); }
PyObject* get_backend_name(PyObject* self, void*) {
  return PyUnicode_FromString(backend_facts(as_report(self)->report.backend_kind).backend_name);
}
PyObject* get_device(PyObject* self, void*) {
  return PyUnicode_FromString(backend_facts(as_report(self)->report.backend_kind).device);
}
PyObject* get_is_gpu(PyObject* self, void*) { return PyBool_FromLong(backend_facts(as_report(self)->report.backend_kind).is_gpu); }
PyObject* get_selected_backend(PyObject* self, void*) {
  return PyUnicode_FromString(backend_facts(as_report(self)->report.backend_kind).selected_backend);
}
PyObject* get_execution_placement(PyObject* self, void*) {
  return PyUnicode_FromString(backend_facts(as_report(self)->report.backend_kind).execution_placement);
}


// Per-row methods take an index under the fast-call convention, while the whole-report methods
// take no arguments; the sentinel ends the table.
PyMethodDef REPORT_METHODS[] = {
    {"record", as_method(report_record), FASTCALL_KEYWORDS, "record($self, index)\n--\n\n"},
    {"combo", as_method(report_combo), FASTCALL_KEYWORDS, "combo($self, index)\n--\n\n"},
    {"metric_values", as_method(report_metric_values), FASTCALL_KEYWORDS, "metric_values($self, index)\n--\n\n"},
    {"candidate_id", as_method(report_candidate_id), FASTCALL_KEYWORDS, "candidate_id($self, index)\n--\n\n"},
    {"interaction_components", as_method(report_interaction_components), FASTCALL_KEYWORDS,
     "interaction_components($self, index)\n--\n\n"},
    {"interaction_components_batch", as_method(report_interaction_components_batch), FASTCALL_KEYWORDS,
     "interaction_components_batch($self, start, limit)\n--\n\n"},
    {"ranked_indices", as_method(report_ranked_indices), FASTCALL_KEYWORDS,
     "ranked_indices($self, *, metric_index=None, descending=True, limit=None)\n--\n\n"},
    {"records", report_records, METH_NOARGS, "records($self)\n--\n\n"},
    {"has_significance", report_has_significance, METH_NOARGS,
     "has_significance($self)\n--\n\n"
     "P-A significance surface: whether permutation/stability were computed, and\n"
     "the parallel per-row payloads (aligned to `significance_rows()`; inner\n"
     "vectors aligned to `metric_ids`). Empty when significance was not run\n"
     "(e.g. GPU reports, raw convenience paths, or `permutation_tests == 0`)."},
    {"significance_rows", report_significance_rows, METH_NOARGS, "significance_rows($self)\n--\n\n"},
    {"significance_pvalues", significance_lists<&SignificanceEntry::pvalues>, METH_NOARGS,
     "significance_pvalues($self)\n--\n\n"},
    {"significance_means", significance_lists<&SignificanceEntry::means>, METH_NOARGS,
     "significance_means($self)\n--\n\n"},
    {"significance_stds", significance_lists<&SignificanceEntry::stds>, METH_NOARGS,
     "significance_stds($self)\n--\n\n"},
    {"decision_path_params", as_method(report_decision_path_params), FASTCALL_KEYWORDS,
     "decision_path_params($self, feature_index)\n--\n\n"},
    {"__arrow_c_array__", as_method(report_arrow_c_array), FASTCALL_KEYWORDS,
     "__arrow_c_array__($self, requested_schema=None)\n--\n\n"
     "Export the report rows as one Arrow struct array through the Arrow PyCapsule\n"
     "Interface: returns the (schema capsule, array capsule) pair. The requested\n"
     "schema is accepted and ignored."},
    {nullptr, nullptr, 0, nullptr},
};

// Every attribute has a null setter, so the report is read-only from Python.
PyGetSetDef REPORT_GETSET[] = {
    {"rows", get_rows, nullptr, "Samples in the analysed matrix.", nullptr},
    {"cols", get_cols, nullptr, "Features in the analysed matrix.", nullptr},
    {"max_arity", get_max_arity, nullptr, "Largest combination size of the run.", nullptr},
    {"metric_ids", get_metric_ids, nullptr, "Metric id of each metric column.", nullptr},
    {"backend_kind", get_backend_kind, nullptr, "Backend kind code of the backend that ran.", nullptr},
    {"graph_replayed", get_graph_replayed, nullptr, "Whether the backend replayed a captured graph.", nullptr},
    {"backend_name", get_backend_name, nullptr, nullptr, nullptr},
    {"device", get_device, nullptr, nullptr, nullptr},
    {"is_gpu", get_is_gpu, nullptr, nullptr, nullptr},
    {"selected_backend", get_selected_backend, nullptr, nullptr, nullptr},
    {"execution_placement", get_execution_placement, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both length slots point at report_length so len() works whichever protocol is consulted.
PyType_Slot REPORT_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(report_dealloc)},
    {Py_tp_methods, REPORT_METHODS},
    {Py_tp_getset, REPORT_GETSET},
    {Py_tp_repr, reinterpret_cast<void*>(report_repr)},
    {Py_sq_length, reinterpret_cast<void*>(report_length)},
    {Py_mp_length, reinterpret_cast<void*>(report_length)},
    {Py_tp_doc, const_cast<char*>("The scored combinations of a continuous analysis, in run order.")},
    {0, nullptr},
};

// Instances can only come from new_record and wrap_continuous_report: Python code can neither call
// the types nor change their attributes.
constexpr unsigned long FINAL_FLAGS =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace

// Specs that module setup turns into the record and report types; basicsize is the full C++
// layout, so tp_alloc reserves room for the vectors and report.
PyType_Spec CONTINUOUS_RECORD_SPEC = {"tarnix_py.ContinuousRecord", sizeof(PyContinuousRecord), 0, FINAL_FLAGS,
                                      RECORD_SLOTS};
PyType_Spec CONTINUOUS_REPORT_SPEC = {"tarnix_py.ContinuousReport", sizeof(PyContinuousReport), 0, FINAL_FLAGS,
                                      REPORT_SLOTS};

// Takes ownership of the run's report and decision-path parameters by moving them into a new
// ContinuousReport object. On allocation failure the arguments are dropped when this function
// returns, and null is passed on with the Python error set.
PyObject* wrap_continuous_report(ContinuousReport report, std::vector<DecisionPathResultParams> decision_path_params) {
  PyObject* self = CONTINUOUS_REPORT_TYPE->tp_alloc(CONTINUOUS_REPORT_TYPE, 0);
  if (self == nullptr) return nullptr;
  new (&as_report(self)->report) ContinuousReport(std::move(report));
  new (&as_report(self)->decision_path_params) std::vector<DecisionPathResultParams>(std::move(decision_path_params));
  return self;
}

}  // namespace tarnix::py
