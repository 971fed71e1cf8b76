#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace tarnix::orchestrator {

/// A plan or request that the planner or a backend refuses.
struct InvalidPlan {
  std::string_view message;
};
/// A request outside what this build or backend supports.
struct Unsupported {
  std::string_view message;
};
/// A non-zero status returned by a GPU payload.
struct BackendStatus {
  std::int32_t status;
};

/// The error of every planning and execution operation; messages are static text.
using OrchestratorError = std::variant<InvalidPlan, Unsupported, BackendStatus>;

template <class T>
using Result = std::expected<T, OrchestratorError>;
using Status = std::expected<void, OrchestratorError>;

[[nodiscard]] inline std::unexpected<OrchestratorError> invalid_plan(std::string_view message) {
  return std::unexpected(OrchestratorError{InvalidPlan{message}});
}
[[nodiscard]] inline std::unexpected<OrchestratorError> unsupported(std::string_view message) {
  return std::unexpected(OrchestratorError{Unsupported{message}});
}
[[nodiscard]] inline std::unexpected<OrchestratorError> backend_status(std::int32_t status) {
  return std::unexpected(OrchestratorError{BackendStatus{status}});
}

/// The diagnostic form: the variant name and its payload in parentheses, texts
/// double-quoted with escapes, e.g. InvalidPlan("plan has no samples") or BackendStatus(-3).
[[nodiscard]] std::string debug_text(const OrchestratorError& error);

/// The message text of an InvalidPlan or Unsupported error (empty for BackendStatus).
[[nodiscard]] std::string_view message_of(const OrchestratorError& error);

}  // namespace tarnix::orchestrator

/// Propagates the error of an expected-returning expression, binding its value to `lhs`.
#define TARNIX_CONCAT_INNER(a, b) a##b
#define TARNIX_CONCAT(a, b) TARNIX_CONCAT_INNER(a, b)
#define TARNIX_TRY_IMPL(tmp, lhs, expr)            \
  auto tmp = (expr);                               \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define TARNIX_TRY(lhs, expr) TARNIX_TRY_IMPL(TARNIX_CONCAT(tarnix_try_, __LINE__), lhs, expr)
/// Propagates the error of an expected<void, E> expression.
#define TARNIX_TRY_VOID(expr)                                  \
  do {                                                         \
    auto tarnix_try_void = (expr);                             \
    if (!tarnix_try_void) return std::unexpected(std::move(tarnix_try_void).error()); \
  } while (false)
