/*
 * Turns each GpuSysError alternative into its display text by visiting the variant with an
 * overload set holding one lambda per alternative. Version words print as zero-padded hex;
 * backend, device and status numbers print as decimal.
 */
#include "gpu-sys/src/error.h"

#include <cstdio>

namespace tarnix::gpu_sys {
namespace {

// Formats as 0x followed by eight lowercase hex digits, e.g. 0x00010000; the 10 characters plus
// terminator fit the 16-byte buffer.
std::string hex32(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08x", value);
  return buffer;
}

// Inherits each lambda and pulls in all their call operators, so one object overloads on every
// alternative; class template argument deduction builds it from the lambda list.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string display_text(const GpuSysError& error) {
  // std::visit needs every alternative handled and one common return type, which is why the
  // MatrixSizeOverflow case wraps its literal in std::string.
  return std::visit(
      Overloaded{
          [](const EnvVarMissing& e) { return e.name + " is not set"; },
          [](const LibraryLoad& e) { return "failed to load " + e.path + ": " + e.message; },
          [](const SymbolLoad& e) { return "failed to load symbol " + e.symbol + ": " + e.message; },
          [](const MissingFunction& e) { return "GPU ABI function " + e.symbol + " is missing"; },
          [](const InvalidInput& e) { return "invalid GPU adapter input: " + e.message; },
          [](const AbiVersionMismatch& e) {
            return "GPU payload ABI version mismatch: expected " + hex32(e.expected) + ", got " + hex32(e.got);
          },
          [](const BackendMismatch& e) {
            return "GPU payload backend mismatch: expected " + std::to_string(e.expected) + ", got " +
                   std::to_string(e.got);
          },
          [](const DeviceMismatch& e) {
            return "GPU payload device mismatch: expected " + std::to_string(e.expected) + ", got " +
                   std::to_string(e.got);
          },
          [](const MatrixSizeOverflow&) { return std::string("GPU matrix size overflows u64 byte count"); },
          [](const Status& e) { return e.symbol + " returned GPU ABI status " + std::to_string(e.status); },
      },
      error);
}

}  // namespace tarnix::gpu_sys
