/*
 * Checks display_text against the exact expected text for each of the ten GpuSysError
 * alternatives, with one table entry per alternative.
 */
#include "gpu-sys/src/error.h"

#include <gtest/gtest.h>

namespace tarnix::gpu_sys {
namespace {

TEST(GpuSysErrorTest, DisplayTexts) {
  struct Case {
    GpuSysError error;
    const char* text;
  };
  const Case cases[] = {
      {EnvVarMissing{"TARNIX_CUDA_V1_LIB"}, "TARNIX_CUDA_V1_LIB is not set"},
      {LibraryLoad{"/x/lib.so", "no such file"}, "failed to load /x/lib.so: no such file"},
      {SymbolLoad{"tarnix_gpu_execute", "undefined"}, "failed to load symbol tarnix_gpu_execute: undefined"},
      {MissingFunction{"tarnix_gpu_matrix_alloc"}, "GPU ABI function tarnix_gpu_matrix_alloc is missing"},
      {InvalidInput{"matrix dimensions must be nonzero"}, "invalid GPU adapter input: matrix dimensions must be nonzero"},
      {AbiVersionMismatch{0x00010000, 0x00020000},
       "GPU payload ABI version mismatch: expected 0x00010000, got 0x00020000"},
      {BackendMismatch{2, 3}, "GPU payload backend mismatch: expected 2, got 3"},
      {DeviceMismatch{1, 0}, "GPU payload device mismatch: expected 1, got 0"},
      {MatrixSizeOverflow{}, "GPU matrix size overflows u64 byte count"},
      {Status{"tarnix_gpu_matrix_alloc", -3}, "tarnix_gpu_matrix_alloc returned GPU ABI status -3"},
  };
  for (const Case& c : cases) {
    // Tracing the expected text names the case that failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_text(c.error), c.text);
  }
}

}  // namespace
}  // namespace tarnix::gpu_sys
