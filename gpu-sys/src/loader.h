#pragma once

#include <cstdint>
#include <string>

#include "gpu-sys/src/error.h"

namespace tarnix::gpu_sys {

/// The environment variable that names the payload library of a GPU backend kind
/// (TARNIX_CUDA_V1_LIB, TARNIX_ROCM_V1_LIB, TARNIX_METAL_V1_LIB); nullptr for other kinds.
[[nodiscard]] const char* payload_env_var(std::uint32_t backend_kind) noexcept;

/// The payload path configured for a GPU backend kind, or `EnvVarMissing` naming the variable.
[[nodiscard]] GpuResult<std::string> payload_path_from_env(std::uint32_t backend_kind);

}  // namespace tarnix::gpu_sys
