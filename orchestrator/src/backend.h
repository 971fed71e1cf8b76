#pragma once

#include <concepts>
#include <cstdint>
#include <optional>

#include "orchestrator/src/error.h"
#include "orchestrator/src/plan/abi.h"

namespace tarnix::orchestrator {

/// Counters returned by a successful execute.
struct BackendExecutionStats {
  std::uint64_t launches = 0;
  std::uint64_t graph_replays = 0;
  std::uint64_t rows_written = 0;
};

/// The resident matrix a backend scores against, tagged with the backend kind that made it.
/// `matrix` points at the backend's own matrix type (a host matrix or a device matrix).
struct MatrixHandle {
  std::uint32_t backend_kind = 0;
  const void* matrix = nullptr;
  std::uint64_t rows = 0;
  std::uint32_t cols = 0;
};

/// The interface every backend implements; the executor is generic over it.
template <class B>
concept ComputeBackend = requires(B& backend, const MatrixHandle& matrix, const LaunchProtocol& protocol,
                                  ResultTableAbi& table) {
  { backend.execute(matrix, protocol, table) } -> std::same_as<Result<BackendExecutionStats>>;
  { backend.execution_device_memory_peak_bytes(matrix, protocol) } -> std::same_as<Result<std::optional<std::uint64_t>>>;
};

}  // namespace tarnix::orchestrator
