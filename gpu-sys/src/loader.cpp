/*
 * Finds the payload library path for a GPU backend kind by mapping the kind to an environment
 * variable name and reading that variable.
 */
#include "gpu-sys/src/loader.h"

#include <cstdlib>

#include "orchestrator/src/config.h"

namespace tarnix::gpu_sys {

const char* payload_env_var(std::uint32_t backend_kind) noexcept {
  switch (backend_kind) {
    case orchestrator::BACKEND_CUDA: return "TARNIX_CUDA_V1_LIB";
    case orchestrator::BACKEND_ROCM: return "TARNIX_ROCM_V1_LIB";
    case orchestrator::BACKEND_METAL: return "TARNIX_METAL_V1_LIB";
    default: return nullptr;
  }
}

GpuResult<std::string> payload_path_from_env(std::uint32_t backend_kind) {
  const char* name = payload_env_var(backend_kind);
  // Core and unknown kinds have no variable and yield InvalidInput.
  if (name == nullptr) return std::unexpected(GpuSysError{InvalidInput{"unsupported GPU backend kind"}});
  const char* value = std::getenv(name);
  // An unset variable yields EnvVarMissing carrying the variable's name.
  if (value == nullptr) return std::unexpected(GpuSysError{EnvVarMissing{name}});
  return std::string(value);
}

}  // namespace tarnix::gpu_sys
