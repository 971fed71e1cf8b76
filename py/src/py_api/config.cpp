/*
 * Turns a Python configuration dict into an EngineConfig, and supplies the name tables, seed
 * conversion and fixed CPU configuration that the entry points use. Every typed getter goes
 * through lookup, so a missing key and a key set to None both take the default. Each getter
 * returns -1 with a Python exception set, and parse_engine_config stops at the first such failure.
 * Values are read into a local EngineConfig and copied out only after every key and range check
 * passes, so a failed parse leaves the caller's config unchanged. Keys that the parser never looks
 * up are ignored.
 */
#include "py/src/py_api/config.h"

#include <optional>

#include "py/src/common/args.h"
#include "py/src/common/py_ref.h"
#include "py/src/py_api/input.h"
#include "py/src/runtime.h"

namespace tarnix::py {
namespace {

using orchestrator::Budget;

// The value stored under `key`, borrowed; nullptr for absent or None. Returns -1 when the
// lookup itself raised.
int lookup(PyObject* dict, const char* key, PyObject** out) {
  // The key must be a str object for the lookup; if building it fails, that counts as a raised
  // error.
  PyRef name = PyRef::steal(PyUnicode_FromString(key));
  if (!name) return -1;
  // A null result alone means the key is absent; only PyErr_Occurred tells that apart from a key
  // comparison that raised.
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  if (value == nullptr && PyErr_Occurred()) return -1;
  *out = value == Py_None ? nullptr : value;
  return 0;
}

// An absent or None flag reads as false; booleans have no caller-chosen default.
int get_bool(PyObject* dict, const char* key, bool* out) {
  PyObject* value;
  if (lookup(dict, key, &value) != 0) return -1;
  if (value == nullptr) {
    *out = false;
    return 0;
  }
  return to_bool(value, {nullptr, key}, out);
}

// An absent key writes default_value; type and range errors come from to_u32 and name the config
// key.
int get_u32(PyObject* dict, const char* key, std::uint32_t default_value, std::uint32_t* out) {
  PyObject* value;
  if (lookup(dict, key, &value) != 0) return -1;
  if (value == nullptr) {
    *out = default_value;
    return 0;
  }
  return to_u32(value, {nullptr, key}, out);
}

// Same as get_u32, but over the 64-bit range.
int get_u64(PyObject* dict, const char* key, std::uint64_t default_value, std::uint64_t* out) {
  PyObject* value;
  if (lookup(dict, key, &value) != 0) return -1;
  if (value == nullptr) {
    *out = default_value;
    return 0;
  }
  return to_u64(value, {nullptr, key}, out);
}

// The optional is reset before conversion, so both an absent key and a failed conversion leave it
// empty.
int get_optional_i64(PyObject* dict, const char* key, std::optional<std::int64_t>* out) {
  PyObject* value;
  if (lookup(dict, key, &value) != 0) return -1;
  out->reset();
  if (value == nullptr) return 0;
  std::int64_t converted;
  if (to_i64(value, {nullptr, key}, &converted) != 0) return -1;
  *out = converted;
  return 0;
}

// Gives a borrowed nested dict, or nullptr when absent; any other type is a TypeError. The pointer
// stays valid only while the outer dict holds the value.
int get_optional_dict(PyObject* dict, const char* key, PyObject** out) {
  PyObject* value;
  if (lookup(dict, key, &value) != 0) return -1;
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_Format(PyExc_TypeError, "config key '%s' must be dict, not %.100s", key, Py_TYPE(value)->tp_name);
    return -1;
  }
  *out = value;
  return 0;
}

int get_string(PyObject* dict, const char* key, const char* default_value, std::string* out) {
  PyObject* value;
  if (lookup(dict, key, &value) != 0) return -1;
  if (value == nullptr) {
    *out = default_value;
    return 0;
  }
  return to_string(value, {nullptr, key}, out);
}

// Reads the fixed key metric_names; absent or None gives all four supported metrics in a fixed
// order.
int get_vec_string(PyObject* dict, std::vector<std::string>* out) {
  PyObject* value;
  if (lookup(dict, "metric_names", &value) != 0) return -1;
  if (value == nullptr) {
    *out = {"pearson", "spearman", "mutual_info", "r2"};
    return 0;
  }
  // A str is itself a sequence, so it is rejected first; otherwise "r2" would be read as the names
  // "r" and "2".
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "config key 'metric_names' must be a sequence of str, not %.100s",
                 Py_TYPE(value)->tp_name);
    return -1;
  }
  // The list or tuple view lets items be read by index with no further calls that could fail.
  PyRef fast = PyRef::steal(PySequence_Fast(value, "config key 'metric_names' must be a sequence of str"));
  if (!fast) return -1;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  // out is cleared only after the container passes its checks; names copied before a bad item stay
  // in out, but parse_engine_config drops them with its local vector.
  out->clear();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "config key 'metric_names' must hold str items, not %.100s",
                   Py_TYPE(item)->tp_name);
      return -1;
    }
    Py_ssize_t size;
    // The sized form keeps embedded NUL characters in the copied string.
    const char* text = PyUnicode_AsUTF8AndSize(item, &size);
    if (text == nullptr) return -1;
    out->emplace_back(text, static_cast<std::size_t>(size));
  }
  return 0;
}

// Turns an engine-side error into the matching Python exception, so boundary failures follow the
// same -1 rule as the getters.
int fail(const PyBoundaryError& error) {
  raise_boundary_error(error);
  return -1;
}

// The method is looked up by name and then called, so a type that overrides it is honoured; if
// either step raises, the function returns -1.
int call_method_to(PyObject* object, const char* name, PyObject* args, PyRef* out) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(object, name));
  if (!method) return -1;
  *out = PyRef::steal(args == nullptr ? PyObject_CallNoArgs(method.get()) : PyObject_Call(method.get(), args, nullptr));
  return *out ? 0 : -1;
}

}  // namespace

// Example: the text a"b becomes "a\"b" with outer quotes added. Only double quote and backslash
// are escaped; every other character passes through unchanged.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Several spellings map to the core kind. "auto" is resolved before this call; "gpu" is handled
// after this call returns nothing.
std::optional<std::uint32_t> backend_kind_from_name(std::string_view name) {
  if (name == "core" || name == "cpu" || name == "vald" || name == "v1-vald-cpu") return orchestrator::BACKEND_CORE;
  if (name == "cuda") return orchestrator::BACKEND_CUDA;
  if (name == "rocm" || name == "hip") return orchestrator::BACKEND_ROCM;
  if (name == "metal") return orchestrator::BACKEND_METAL;
  return std::nullopt;
}

// With one or two words the key is exact: [5] gives 5, and [0, 0x100] gives 0x100 << 32, which is
// 2^40. Three or more words are hashed byte by byte, lowest byte of each word first.
std::uint64_t seed_key_from_words(const std::vector<std::uint32_t>& words) {
  if (words.empty()) return 0;
  if (words.size() == 1) return words[0];
  if (words.size() == 2) return (static_cast<std::uint64_t>(words[1]) << 32) | words[0];
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::uint32_t word : words) {
    for (int b = 0; b < 4; ++b) {
      hash ^= (word >> (8 * b)) & 0xffu;
      hash *= 0x100000001b3ull;
    }
  }
  // The final xor folds in the word count multiplied by a fixed odd constant.
  return hash ^ (static_cast<std::uint64_t>(words.size()) * 0x9E3779B97F4A7C15ull);
}

// The integer is read through Python-level calls rather than a fixed-width conversion, so an
// integer of any size is accepted. The sign is dropped, so -5 and 5 give the same seed.
int parse_python_integer_seed(PyObject* value, PythonSeed* out) {
  PyRef absolute;
  if (call_method_to(value, "__abs__", nullptr, &absolute) != 0) return -1;
  PyRef bit_length;
  if (call_method_to(absolute.get(), "bit_length", nullptr, &bit_length) != 0) return -1;
  const unsigned long long bits = PyLong_AsUnsignedLongLong(bit_length.get());
  if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
  // Zero has bit length 0 but still gets one byte. Example: 2^40 has bit length 41, giving
  // (41+7)/8 = 6 bytes.
  const std::uint64_t byte_count = bits <= 8 ? 1 : (bits + 7) / 8;
  PyRef args = PyRef::steal(Py_BuildValue("(Ks)", static_cast<unsigned long long>(byte_count), "little"));
  if (!args) return -1;
  PyRef encoded;
  if (call_method_to(absolute.get(), "to_bytes", args.get(), &encoded) != 0) return -1;
  PyRef fast = PyRef::steal(PySequence_Fast(encoded.get(), "to_bytes must return a sequence of byte values"));
  if (!fast) return -1;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  // Bytes are packed four per word, with byte i going into word i/4 at bit 8*(i%4); the six bytes
  // of 2^40 give the words 0 and 0x100.
  std::vector<std::uint32_t> words(static_cast<std::size_t>((n + 3) / 4), 0);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Each item of a bytes object is an int in 0..255; the mask keeps every value within its byte
    // of the word.
    const long byte = PyLong_AsLong(PySequence_Fast_GET_ITEM(fast.get(), i));
    if (byte == -1 && PyErr_Occurred()) return -1;
    words[static_cast<std::size_t>(i / 4)] |= (static_cast<std::uint32_t>(byte) & 0xffu) << (8 * (i % 4));
  }
  if (words.empty()) words.push_back(0);
  // The key is computed before words is moved into out.
  out->key = seed_key_from_words(words);
  out->words = std::move(words);
  return 0;
}

// Names map to ids in the order given, and duplicates are kept; the first unknown name stops the
// mapping with an error that quotes it.
BoundaryResult<std::vector<std::uint32_t>> metric_ids_from_names(const std::vector<std::string>& names) {
  std::vector<std::uint32_t> ids;
  ids.reserve(names.size());
  for (const std::string& name : names) {
    if (name == "pearson") {
      ids.push_back(orchestrator::METRIC_PEARSON);
    } else if (name == "spearman") {
      ids.push_back(orchestrator::METRIC_SPEARMAN);
    } else if (name == "mutual_info") {
      ids.push_back(orchestrator::METRIC_MUTUAL_INFO);
    } else if (name == "r2") {
      ids.push_back(orchestrator::METRIC_R2);
    } else {
      return invalid_input("unsupported metric " + quoted(name));
    }
  }
  // An empty list passes the loop and is refused by validate_metric_ids.
  return validate_metric_ids(std::move(ids));
}

// The order of reads matters. Unsupported families are refused before anything else is read.
// device_id is read before the backend is resolved, because auto resolution needs it. The zero and
// minimum checks run only after their keys are read, so a type error in a later key is reported
// ahead of a zero in an earlier one.
int parse_engine_config(PyObject* config, EngineConfig* out) {
  if (!PyDict_Check(config)) {
    PyErr_Format(PyExc_TypeError, "config must be dict, not %.100s", Py_TYPE(config)->tp_name);
    return -1;
  }
  EngineConfig parsed;
  bool time_series = false, decision_path = false;
  if (get_bool(config, "enable_time_series_functions", &time_series) != 0) return -1;
  if (get_bool(config, "enable_decision_path_functions", &decision_path) != 0) return -1;
  // Both flags are read before either is acted on, so a bad value in the second key is reported
  // even when the first flag is true.
  if (time_series) {
    return fail(BoundaryUnsupported{"time-series families must use v1 Vald family descriptors; device kernels are "
                                    "not wired to this Python boundary yet"});
  }
  if (decision_path) {
    return fail(BoundaryUnsupported{"decision-path families must use v1 Vald family descriptors; device kernels are "
                                    "not wired to this Python boundary yet"});
  }

  std::string backend;
  if (get_string(config, "backend", "auto", &backend) != 0) return -1;
  if (get_u32(config, "device_id", 0, &parsed.device_id) != 0) return -1;
  // "auto" is also the value used when backend is absent or None.
  if (backend == "auto") {
    parsed.backend = resolve_auto_backend(parsed.device_id);
  } else if (auto kind = backend_kind_from_name(backend)) {
    parsed.backend = *kind;
  } else if (backend == "gpu") {
    return fail(BoundaryUnsupported{
        "backend \"gpu\" is ambiguous in v1; request backend \"cuda\", \"rocm\", or \"metal\" explicitly"});
  } else {
    return fail(BoundaryInvalidInput{"unknown backend " + quoted(backend)});
  }

  std::vector<std::string> metric_names;
  if (get_vec_string(config, &metric_names) != 0) return -1;
  auto metric_ids = metric_ids_from_names(metric_names);
  if (!metric_ids) return fail(metric_ids.error());
  parsed.metric_ids = std::move(*metric_ids);

  // Defaults when absent: 3 repeats, 25 permutation tests and a top 50 for significance.
  if (get_u32(config, "num_repeats", 3, &parsed.num_repeats) != 0) return -1;
  if (get_u32(config, "permutation_tests", 25, &parsed.permutation_tests) != 0) return -1;
  if (get_u32(config, "significance_top_n", 50, &parsed.significance_top_n) != 0) return -1;

  PyObject* seed;
  if (lookup(config, "random_seed", &seed) != 0) return -1;
  // Without a seed, the words are {0} and the key is 0, which is the same key seed_key_from_words
  // gives for {0}.
  if (seed == nullptr) {
    parsed.random_seed_words = {0};
    parsed.random_seed_key = 0;
  } else {
    PythonSeed converted;
    if (parse_python_integer_seed(seed, &converted) != 0) return -1;
    parsed.random_seed_words = std::move(converted.words);
    parsed.random_seed_key = converted.key;
  }

  // mi_bins defaults to 96 and is checked to be at least 2 at the end.
  if (get_u32(config, "mi_bins", 96, &parsed.mi_bins) != 0) return -1;
  if (get_bool(config, "mi_approximate", &parsed.mi_approximate) != 0) return -1;

  PyObject* compile_flags;
  if (get_optional_dict(config, "compile_flags", &compile_flags) != 0) return -1;
  // When the dict is present, an absent graph key sets graph to false; without the dict, graph
  // keeps EngineConfig's default. Other keys in the dict are ignored.
  if (compile_flags != nullptr && get_bool(compile_flags, "graph", &parsed.compile_flags.graph) != 0) return -1;

  PyObject* budget;
  if (get_optional_dict(config, "budget", &budget) != 0) return -1;
  // Without a budget dict, the EngineConfig default budget is kept as is. With one, every absent
  // field takes its orchestrator default constant, so a partial dict is allowed.
  if (budget != nullptr) {
    Budget& b = parsed.budget;
    if (get_u32(budget, "max_comb_size", orchestrator::DEFAULT_MAX_COMB_SIZE, &b.max_comb_size) != 0) return -1;
    if (get_u64(budget, "max_combinations_per_k", orchestrator::DEFAULT_MAX_COMBINATIONS_PER_K,
                &b.max_combinations_per_k) != 0) {
      return -1;
    }
    if (get_u32(budget, "top_features_for_higher_k", orchestrator::DEFAULT_TOP_FEATURES_FOR_HIGHER_K,
                &b.top_features_for_higher_k) != 0) {
      return -1;
    }
    if (get_u32(budget, "max_generated_features", orchestrator::DEFAULT_MAX_GENERATED_FEATURES,
                &b.max_generated_features) != 0) {
      return -1;
    }
    if (get_u64(budget, "max_time_series_candidates", orchestrator::DEFAULT_MAX_TIME_SERIES_CANDIDATES,
                &b.max_time_series_candidates) != 0) {
      return -1;
    }
    if (get_u32(budget, "top_k_features_for_time_series", orchestrator::DEFAULT_TOP_K_FEATURES_FOR_TIME_SERIES,
                &b.top_k_features_for_time_series) != 0) {
      return -1;
    }
    std::optional<std::int64_t> max_feature_candidate;
    if (get_optional_i64(budget, "max_feature_candidate", &max_feature_candidate) != 0) return -1;
    // -1 is accepted as an explicit value and anything lower is a ValueError; an absent key
    // becomes MAX_FEATURE_CANDIDATE_UNSET.
    if (max_feature_candidate.has_value() && *max_feature_candidate < -1) {
      raise_value_error("budget.max_feature_candidate must be >= 0 or -1 for power-user mode");
      return -1;
    }
    b.max_feature_candidate = max_feature_candidate.value_or(orchestrator::MAX_FEATURE_CANDIDATE_UNSET);
    if (get_u64(budget, "vram_budget_mb", orchestrator::DEFAULT_VRAM_BUDGET_MB, &b.vram_budget_mb) != 0) return -1;
    // These zero checks run only after every budget key has been read and converted.
    if (b.max_comb_size == 0) return fail(BoundaryInvalidInput{"budget.max_comb_size must be greater than zero"});
    if (b.max_combinations_per_k == 0) {
      return fail(BoundaryInvalidInput{"budget.max_combinations_per_k must be greater than zero"});
    }
  }
  // These two checks apply whether or not a budget dict was given.
  if (parsed.significance_top_n == 0) return fail(BoundaryInvalidInput{"significance_top_n must be greater than zero"});
  if (parsed.mi_bins < 2) return fail(BoundaryInvalidInput{"mi_bins must be at least 2"});
  *out = std::move(parsed);
  return 0;
}

// The arguments are checked before anything is built, in the order arity, combination count,
// metric ids, and the first failure is returned.
BoundaryResult<EngineConfig> continuous_config_for_cpu(std::uint32_t max_arity, std::uint64_t max_combinations_per_k,
                                                       std::vector<std::uint32_t> metric_ids) {
  if (max_arity == 0) return invalid_input("max_comb_size must be greater than zero");
  if (max_combinations_per_k == 0) return invalid_input("max_combinations_per_k must be greater than zero");
  auto ids = validate_metric_ids(std::move(metric_ids));
  if (!ids) return std::unexpected(ids.error());
  EngineConfig config;
  // The backend is fixed to core on device 0, with one repeat and no permutation tests. The seed
  // words are left empty and the key set to 7, unlike the absent-seed case of parse_engine_config,
  // which gives {0} and 0.
  config.backend = orchestrator::BACKEND_CORE;
  config.device_id = 0;
  config.metric_ids = std::move(*ids);
  // The budget starts from Budget's defaults, and only the two given limits are overwritten.
  config.budget = orchestrator::Budget{};
  config.budget.max_comb_size = max_arity;
  config.budget.max_combinations_per_k = max_combinations_per_k;
  config.num_repeats = 1;
  config.permutation_tests = 0;
  config.significance_top_n = 50;
  config.mi_bins = 96;
  config.mi_approximate = false;
  config.compile_flags.graph = false;
  config.random_seed_words.clear();
  config.random_seed_key = 7;
  return config;
}

}  // namespace tarnix::py
