#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/src/config.h"
#include "py/src/common/boundary_error.h"

namespace tarnix::py {

using orchestrator::EngineConfig;

/// The seed of a Python integer as generator key words and a 64-bit key.
struct PythonSeed {
  std::vector<std::uint32_t> words;
  std::uint64_t key = 0;
};

/// Parses a configuration dict; returns -1 with a Python exception set on failure.
[[nodiscard]] int parse_engine_config(PyObject* config, EngineConfig* out);

/// Converts a Python integer seed the way CPython's generator seeds itself: the absolute
/// value's little-endian 32-bit words, plus their 64-bit digest. Exceptions raised by the
/// value's `__abs__`, `bit_length` or `to_bytes` propagate; returns -1 then.
[[nodiscard]] int parse_python_integer_seed(PyObject* value, PythonSeed* out);

/// The 64-bit digest of seed words: the word itself, two words joined, or a hash of three or more.
[[nodiscard]] std::uint64_t seed_key_from_words(const std::vector<std::uint32_t>& words);

/// Maps metric names to ids in order ("unsupported metric \"x\"" for an unknown name), then
/// validates the ids.
[[nodiscard]] BoundaryResult<std::vector<std::uint32_t>> metric_ids_from_names(const std::vector<std::string>& names);

/// The backend kind of a configured name; nothing for an unknown name.
[[nodiscard]] std::optional<std::uint32_t> backend_kind_from_name(std::string_view name);

/// The fixed configuration of the convenience CPU entry points.
[[nodiscard]] BoundaryResult<EngineConfig> continuous_config_for_cpu(std::uint32_t max_arity,
                                                                     std::uint64_t max_combinations_per_k,
                                                                     std::vector<std::uint32_t> metric_ids);

/// Quotes a name in double quotes with backslash escapes.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace tarnix::py
