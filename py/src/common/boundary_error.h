#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <string>
#include <variant>

#include "gpu-sys/src/error.h"
#include "orchestrator/src/error.h"

namespace tarnix::py {

/// The error that crosses into Python; every kind becomes a ValueError with its prefix.
struct BoundaryInvalidInput { std::string text; };
struct BoundaryUnsupported { std::string text; };
struct BoundaryOrchestrator { orchestrator::OrchestratorError error; };
struct BoundaryGpu { gpu_sys::GpuSysError error; };
using PyBoundaryError = std::variant<BoundaryInvalidInput, BoundaryUnsupported, BoundaryOrchestrator, BoundaryGpu>;

template <class T>
using BoundaryResult = std::expected<T, PyBoundaryError>;

[[nodiscard]] inline std::unexpected<PyBoundaryError> invalid_input(std::string text) {
  return std::unexpected(PyBoundaryError{BoundaryInvalidInput{std::move(text)}});
}
[[nodiscard]] inline std::unexpected<PyBoundaryError> unsupported_feature(std::string text) {
  return std::unexpected(PyBoundaryError{BoundaryUnsupported{std::move(text)}});
}
[[nodiscard]] inline PyBoundaryError from_orchestrator(orchestrator::OrchestratorError error) {
  return BoundaryOrchestrator{error};
}
[[nodiscard]] inline PyBoundaryError from_gpu(gpu_sys::GpuSysError error) { return BoundaryGpu{std::move(error)}; }

/// The full message: the kind's prefix followed by its payload text.
[[nodiscard]] std::string boundary_message(const PyBoundaryError& error);

/// Raises the error as ValueError; always returns nullptr.
PyObject* raise_boundary_error(const PyBoundaryError& error);

/// Raises ValueError with an unprefixed boundary message; always returns nullptr.
PyObject* raise_value_error(const char* message);

}  // namespace tarnix::py

/// Propagates an orchestrator error as a boundary error, binding the value to `lhs`.
#define TARNIX_TRY_ORCH(lhs, expr)                                                        \
  auto TARNIX_CONCAT(tarnix_orch_, __LINE__) = (expr);                                    \
  if (!TARNIX_CONCAT(tarnix_orch_, __LINE__))                                             \
    return std::unexpected(::tarnix::py::from_orchestrator(TARNIX_CONCAT(tarnix_orch_, __LINE__).error())); \
  lhs = std::move(*TARNIX_CONCAT(tarnix_orch_, __LINE__))
