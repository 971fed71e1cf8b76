#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orchestrator/src/error.h"

namespace tarnix::cpu {

using orchestrator::Result;
using orchestrator::Status;

/// The feature matrix and target as the kernels read them: features column-major (feature j
/// of sample i at j × rows + i), one mean per feature, and the target. Immutable after
/// construction except for the target.
class CpuMatrix {
 public:
  /// Takes over a row-major feature buffer of rows × cols values and a target of rows values.
  /// Each column mean is the 64-bit sum of the column's finite values in sample order divided
  /// by their count, rounded to 32 bits; NaN when the column holds no finite value.
  [[nodiscard]] static Result<CpuMatrix> from_row_major(std::uint64_t rows, std::uint32_t cols,
                                                        std::vector<float> features, std::vector<float> target);

  /// Replaces the target; the matrix is unchanged when the length is not `rows`.
  [[nodiscard]] Status set_target(std::vector<float> target);

  [[nodiscard]] std::uint64_t rows() const noexcept { return rows_; }
  [[nodiscard]] std::uint32_t cols() const noexcept { return cols_; }
  /// All feature values, column-major.
  [[nodiscard]] std::span<const float> columns() const noexcept { return columns_; }
  /// The contiguous run of `rows` values of feature `j` (j < cols).
  [[nodiscard]] std::span<const float> column(std::uint32_t j) const noexcept {
    return std::span<const float>(columns_).subspan(static_cast<std::size_t>(j) * rows_, rows_);
  }
  [[nodiscard]] std::span<const float> column_means() const noexcept { return column_means_; }
  [[nodiscard]] std::span<const float> target() const noexcept { return target_; }

 private:
  CpuMatrix() = default;

  std::vector<float> columns_;
  std::vector<float> target_;
  std::vector<float> column_means_;
  std::uint64_t rows_ = 0;
  std::uint32_t cols_ = 0;
};

}  // namespace tarnix::cpu
