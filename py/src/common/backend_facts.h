/*
 * Maps a backend kind number to the fixed strings and GPU flag that reports and artifacts expose;
 * CUDA, ROCm and Metal each get their own names, and any other kind is described as the CPU core.
 */
#pragma once

#include <cstdint>

#include "orchestrator/src/config.h"

namespace tarnix::py {

/// How reports and artifacts describe a backend kind to Python.
struct BackendFacts {
  const char* backend_name;
  const char* device;
  bool is_gpu;
  const char* selected_backend;
  const char* execution_placement;
};

[[nodiscard]] constexpr BackendFacts backend_facts(std::uint32_t kind) {
  switch (kind) {
    case orchestrator::BACKEND_CUDA: return {"v1-cuda-cabi", "cuda", true, "cuda", "cuda"};
    case orchestrator::BACKEND_ROCM: return {"v1-rocm-cabi", "rocm", true, "rocm", "rocm"};
    case orchestrator::BACKEND_METAL: return {"v1-metal-cabi", "metal", true, "metal", "metal"};
    default: return {"v1-vald-cpu", "cpu", false, "core", "tarnix_cpu"};
  }
}

}  // namespace tarnix::py
