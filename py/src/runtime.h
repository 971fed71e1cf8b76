#pragma once

#include <cstdint>

namespace tarnix::py {

/// The backend "auto" resolves to on `device_id`: the best-scoring usable GPU payload, or core.
[[nodiscard]] std::uint32_t resolve_auto_backend(std::uint32_t device_id);

}  // namespace tarnix::py
