#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace tarnix::gpu_sys {

struct EnvVarMissing { std::string name; };
struct LibraryLoad { std::string path; std::string message; };
struct SymbolLoad { std::string symbol; std::string message; };
struct MissingFunction { std::string symbol; };
struct InvalidInput { std::string message; };
struct AbiVersionMismatch { std::uint32_t expected; std::uint32_t got; };
struct BackendMismatch { std::uint32_t expected; std::uint32_t got; };
struct DeviceMismatch { std::uint32_t expected; std::uint32_t got; };
struct MatrixSizeOverflow {};
struct Status { std::string symbol; std::int32_t status; };

/// The GPU adapter's error.
using GpuSysError = std::variant<EnvVarMissing, LibraryLoad, SymbolLoad, MissingFunction, InvalidInput,
                                 AbiVersionMismatch, BackendMismatch, DeviceMismatch, MatrixSizeOverflow, Status>;

template <class T>
using GpuResult = std::expected<T, GpuSysError>;

/// Loader message used when the dynamic loader fails without a reason.
inline constexpr const char* DLOPEN_UNKNOWN_ERROR = "dlopen failed, but system did not report the error";

/// The error's display text, e.g. "TARNIX_CUDA_V1_LIB is not set".
[[nodiscard]] std::string display_text(const GpuSysError& error);

}  // namespace tarnix::gpu_sys
