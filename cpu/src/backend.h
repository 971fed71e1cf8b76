#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cpu/src/matrix.h"
#include "cpu/src/task_pool.h"
#include "orchestrator/src/backend.h"
#include "orchestrator/src/error.h"
#include "orchestrator/src/plan/abi.h"

namespace tarnix::cpu {

using orchestrator::BackendExecutionStats;
using orchestrator::LaunchProtocol;
using orchestrator::MatrixHandle;

/// A `Core` handle of a host matrix; the matrix must outlive every use of the handle.
[[nodiscard]] MatrixHandle cpu_matrix_handle(const CpuMatrix& matrix) noexcept;

/// The MI bin request of a chunk: its shape hint's `mi_bins` when the hint exists and holds a
/// ladder value, else 96.
[[nodiscard]] std::uint32_t chunk_mi_bins(const LaunchProtocol& protocol,
                                          const orchestrator::ChunkDescriptor& chunk) noexcept;

/// Scores `count` combinations of `arity` features, stored back to back in `combos`, on the
/// pool: pieces of consecutive combinations, each in ascending order with its own scratch.
/// Returns the scores row by row (`codes.size()` values per combination, combination order)
/// or the error of a failing combination, after which the other workers stop.
[[nodiscard]] Result<std::vector<float>> execute_continuous_chunk(TaskPool& pool, const CpuMatrix& matrix,
                                                                  std::span<const std::uint32_t> combos,
                                                                  std::uint32_t arity, std::uint64_t count,
                                                                  std::span<const std::uint8_t> codes,
                                                                  std::uint32_t mi_bins, bool mi_approximate);

/// The host backend: scores the protocol's combinations against a `CpuMatrix`, every
/// combination in parallel chunk by chunk (unranked), or the best `top_k` on one thread
/// (ranked). Holds no state between calls.
class CpuBackend {
 public:
  /// Runs on the process-wide pool.
  CpuBackend() = default;
  /// Runs on `pool`, which must outlive the backend.
  explicit CpuBackend(TaskPool& pool) noexcept : pool_(&pool) {}

  [[nodiscard]] Result<BackendExecutionStats> execute(const MatrixHandle& matrix, const LaunchProtocol& protocol,
                                                      orchestrator::ResultTableAbi& table);

  /// The host has no device-memory limit: always nothing.
  [[nodiscard]] Result<std::optional<std::uint64_t>> execution_device_memory_peak_bytes(
      const MatrixHandle& matrix, const LaunchProtocol& protocol);

 private:
  [[nodiscard]] TaskPool& pool() const { return pool_ != nullptr ? *pool_ : TaskPool::global(); }

  TaskPool* pool_ = nullptr;
};

static_assert(orchestrator::ComputeBackend<CpuBackend>);

}  // namespace tarnix::cpu
