// Python class DataQualityAnalyzer.

#include <cstdint>
#include <span>

#include "py/src/common/args.h"
#include "py/src/common/py_ref.h"
#include "py/src/legacy_helpers/class_support.h"
#include "py/src/legacy_helpers/data_quality.h"
#include "py/src/module.h"

namespace tarnix::py {
namespace {

using legacy::DataOrienter;
using legacy::DataQualityAnalyzer;
using legacy::FeatureColumns;
using legacy::NanInfHandler;

// The CPython header comes first so a pointer to this struct can be used as a PyObject*. The
// analyzer is stored inline after it.
struct PyDataQualityAnalyzer {
  PyObject_HEAD
  bool constructed;
  DataQualityAnalyzer engine;
};

// Only analyze_entropy, the selectors and full_report use the instance; the NaN, missing-value and
// alignment methods ignore `self`.
const DataQualityAnalyzer& analyzer_of(PyObject* self) { return engine_of<PyDataQualityAnalyzer>(self); }

// Shared by every method whose only argument is `data`.
constexpr Param DATA_PARAMS[] = {{"data"}};

// Binds a method's single `data` argument and converts it. Returns -1 on failure, 0 on success.
int data_argument(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  FeatureColumns* data) {
  PyObject* bound[1];
  if (bind_arguments(method, DATA_PARAMS, args, nargs, kwnames, bound) != 0) return -1;
  return to_f32_vectors(bound[0], {method, "data"}, data);
}

// Builds new Python lists from the C++ columns, so the caller's original `data` object is never
// modified; the clean methods therefore return a changed copy.
PyObject* list_of_feature_lists(const FeatureColumns& data) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(data.size())));
  if (!list) return nullptr;
  for (std::size_t f = 0; f < data.size(); ++f) {
    PyObject* feature = list_from(std::span<const float>(data[f]));
    if (feature == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(f), feature);
  }
  return list.release();
}

PyObject* analyzer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  static constexpr Param params[] = {
      {"low_entropy_threshold", false}, {"high_cardinality_ratio", false}, {"categorical_max", false}};
  constexpr const char* name = "DataQualityAnalyzer";
  PyObject* bound[3];
  if (bind_call_arguments(name, params, args, kwargs, bound) != 0) return nullptr;
  // Starts from the EntropyAnalyzer defaults, and each argument that is given overrides one field.
  // None is not accepted for any of the three.
  legacy::EntropyAnalyzer settings;
  if (bound[0] != nullptr && to_f32(bound[0], {name, "low_entropy_threshold"}, &settings.low_entropy_threshold) != 0) {
    return nullptr;
  }
  if (bound[1] != nullptr && to_f32(bound[1], {name, "high_cardinality_ratio"}, &settings.high_cardinality_ratio) != 0) {
    return nullptr;
  }
  if (bound[2] != nullptr && to_u64(bound[2], {name, "categorical_max"}, &settings.categorical_max) != 0) {
    return nullptr;
  }
  return new_wrapper<PyDataQualityAnalyzer>(type, DataQualityAnalyzer{settings});
}

PyObject* analyze_nan_inf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  FeatureColumns data;
  if (data_argument("analyze_nan_inf", args, nargs, kwnames, &data) != 0) return nullptr;
  const legacy::NanInfReport report = NanInfHandler::analyze(data);
  // The tuple is (total, nan_count, pos_inf_count, neg_inf_count), each widened to unsigned long
  // long.
  return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(report.total),
                       static_cast<unsigned long long>(report.nan_count),
                       static_cast<unsigned long long>(report.pos_inf_count),
                       static_cast<unsigned long long>(report.neg_inf_count));
}

PyObject* clean_nan_inf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  // All three arguments are required here, unlike the single-argument methods that use
  // data_argument.
  static constexpr Param params[] = {{"data"}, {"nan_replace"}, {"inf_replace"}};
  constexpr const char* name = "clean_nan_inf";
  PyObject* bound[3];
  if (bind_arguments(name, params, args, nargs, kwnames, bound) != 0) return nullptr;
  FeatureColumns data;
  float nan_replace;
  float inf_replace;
  if (to_f32_vectors(bound[0], {name, "data"}, &data) != 0) return nullptr;
  if (to_f32(bound[1], {name, "nan_replace"}, &nan_replace) != 0) return nullptr;
  if (to_f32(bound[2], {name, "inf_replace"}, &inf_replace) != 0) return nullptr;
  // Cleans the converted C++ copy in place; the result is then turned back into new lists.
  NanInfHandler::clean(data, nan_replace, inf_replace);
  return list_of_feature_lists(data);
}

PyObject* clean_nan_inf_mean(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  FeatureColumns data;
  if (data_argument("clean_nan_inf_mean", args, nargs, kwnames, &data) != 0) return nullptr;
  NanInfHandler::clean_with_mean(data);
  return list_of_feature_lists(data);
}

PyObject* analyze_missing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  FeatureColumns data;
  if (data_argument("analyze_missing", args, nargs, kwnames, &data) != 0) return nullptr;
  const legacy::MissingValueReport report = DataOrienter::analyze_missing(data);
  // Both index lists are held by PyRef until Py_BuildValue, so a failure in between releases them.
  PyRef features = PyRef::steal(list_from(std::span<const std::uint64_t>(report.features_with_missing)));
  if (!features) return nullptr;
  PyRef rows = PyRef::steal(list_from(std::span<const std::uint64_t>(report.rows_with_missing)));
  if (!rows) return nullptr;
  // "N" takes over the new bool and both released lists. The order is (has_missing, total_missing,
  // complete_rows, complete_features, features_with_missing, rows_with_missing).
  return Py_BuildValue("(NKKKNN)", PyBool_FromLong(report.has_missing),
                       static_cast<unsigned long long>(report.total_missing),
                       static_cast<unsigned long long>(report.complete_rows),
                       static_cast<unsigned long long>(report.complete_features), features.release(), rows.release());
}

PyObject* check_alignment(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  FeatureColumns data;
  if (data_argument("check_alignment", args, nargs, kwnames, &data) != 0) return nullptr;
  const auto misaligned = DataOrienter::check_alignment(data);
  // If any feature is misaligned, a ValueError is raised with the engine's message instead of
  // returning a count.
  if (!misaligned.empty()) return raise_value_error(legacy::misalignment_message(misaligned));
  // This is reached only when no misalignment was found, and returns the sample count.
  return PyLong_FromUnsignedLongLong(legacy::sample_count(data));
}

PyObject* analyze_entropy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  FeatureColumns data;
  if (data_argument("analyze_entropy", args, nargs, kwnames, &data) != 0) return nullptr;
  const auto reports = analyzer_of(self).entropy.analyze(data);
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(reports.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const auto& r = reports[i];
    // Entropy and unique ratio are widened from float to double for "d"; "s" copies the type text
    // and the recommendation into new str objects.
    PyObject* item = Py_BuildValue("(KdKdss)", static_cast<unsigned long long>(r.feature_idx),
                                   static_cast<double>(r.entropy), static_cast<unsigned long long>(r.unique_count),
                                   static_cast<double>(r.unique_ratio), legacy::feature_type_text(r.feature_type),
                                   r.recommendation.c_str());
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

using FeatureSelector = std::vector<std::uint64_t> (*)(std::span<const legacy::FeatureEntropyReport>);

PyObject* select_features(PyObject* self, const char* method, FeatureSelector select, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  FeatureColumns data;
  if (data_argument(method, args, nargs, kwnames, &data) != 0) return nullptr;
  const auto reports = analyzer_of(self).entropy.analyze(data);
  // The vector returned by `select` is a temporary that lives until the end of this full
  // expression, so the span stays valid while list_from reads it.
  return list_from(std::span<const std::uint64_t>(select(reports)));
}

PyObject* get_features_to_drop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  // The three getters differ only in the method name used for errors and the selector they pass.
  return select_features(self, "get_features_to_drop", legacy::features_to_drop, args, nargs, kwnames);
}

PyObject* get_id_features(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return select_features(self, "get_id_features", legacy::id_features, args, nargs, kwnames);
}

PyObject* get_categorical_features(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
  return select_features(self, "get_categorical_features", legacy::categorical_features, args, nargs, kwnames);
}

PyObject* full_report(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  FeatureColumns data;
  if (data_argument("full_report", args, nargs, kwnames, &data) != 0) return nullptr;
  const std::string text = analyzer_of(self).full_report(data);
  // Passing the size explicitly keeps the whole report, including any embedded NUL; the bytes are
  // decoded as UTF-8.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}


// Each docstring starts with a text signature that CPython exposes. The null entry ends the table.
PyMethodDef ANALYZER_METHODS[] = {
    {"analyze_nan_inf", as_method(analyze_nan_inf), FASTCALL_KEYWORDS,
     "analyze_nan_inf($self, data)\n--\n\n"
     "Count NaN and infinite values: (total, nan_count, inf_count, neg_inf_count)."},
    {"clean_nan_inf", as_method(clean_nan_inf), FASTCALL_KEYWORDS,
     "clean_nan_inf($self, data, nan_replace, inf_replace)\n--\n\n"
     "Return a copy of data with NaN replaced by nan_replace and +/-inf by inf_replace."},
    {"clean_nan_inf_mean", as_method(clean_nan_inf_mean), FASTCALL_KEYWORDS,
     "clean_nan_inf_mean($self, data)\n--\n\n"
     "Return a copy of data with NaN and +/-inf replaced by the feature's finite mean."},
    {"analyze_missing", as_method(analyze_missing), FASTCALL_KEYWORDS,
     "analyze_missing($self, data)\n--\n\n"
     "Missing (NaN) values: (has_missing, total_missing, complete_rows, complete_features,\n"
     "features_with_missing, rows_with_missing). Rows are those of the first feature: a NaN\n"
     "beyond them, in a longer feature, counts for its feature but belongs to no row."},
    {"check_alignment", as_method(check_alignment), FASTCALL_KEYWORDS,
     "check_alignment($self, data)\n--\n\n"
     "Return n_samples when every feature has as many values as the first one."},
    {"analyze_entropy", as_method(analyze_entropy), FASTCALL_KEYWORDS,
     "analyze_entropy($self, data)\n--\n\n"
     "Per feature: (feature_idx, entropy, unique_count, unique_ratio, type, recommendation)."},
    {"get_features_to_drop", as_method(get_features_to_drop), FASTCALL_KEYWORDS,
     "get_features_to_drop($self, data)\n--\n\n"
     "Indices of constant and low-variance features."},
    {"get_id_features", as_method(get_id_features), FASTCALL_KEYWORDS,
     "get_id_features($self, data)\n--\n\n"
     "Indices of unique-ID and high-cardinality features."},
    {"get_categorical_features", as_method(get_categorical_features), FASTCALL_KEYWORDS,
     "get_categorical_features($self, data)\n--\n\n"
     "Indices of categorical features."},
    {"full_report", as_method(full_report), FASTCALL_KEYWORDS,
     "full_report($self, data)\n--\n\n"
     "Alignment, NaN/Inf, missing-value and entropy analysis as one text report."},
    {nullptr, nullptr, 0, nullptr},
};

// tp_new builds the analyzer from the optional settings, and dealloc_wrapper is instantiated for
// this layout.
PyType_Slot ANALYZER_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(analyzer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<PyDataQualityAnalyzer>)},
    {Py_tp_methods, ANALYZER_METHODS},
    {Py_tp_doc, const_cast<char*>(
                    "DataQualityAnalyzer(low_entropy_threshold=0.1, high_cardinality_ratio=0.95, categorical_max=50)\n"
                    "--\n\n"
                    "Inspects a feature set (a list of features, each a list of floats) before mining.")},
    {0, nullptr},
};

}  // namespace

// This stays outside the anonymous namespace so other translation units can create the type from
// it. IMMUTABLETYPE stops attributes being set on the type from Python.
PyType_Spec DATA_QUALITY_ANALYZER_SPEC = {
    "tarnix_py.DataQualityAnalyzer",
    sizeof(PyDataQualityAnalyzer),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    ANALYZER_SLOTS,
};

}  // namespace tarnix::py
