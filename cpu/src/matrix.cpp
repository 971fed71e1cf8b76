/*
 * Builds the column-major CpuMatrix from a row-major buffer. It checks the shape and buffer
 * lengths, transposes while summing each column's finite values, then stores the means and takes
 * over the target; set_target later swaps in a new target of the same length.
 */
#include "cpu/src/matrix.h"

#include <cmath>
#include <limits>
#include <utility>

namespace tarnix::cpu {

Result<CpuMatrix> CpuMatrix::from_row_major(std::uint64_t rows, std::uint32_t cols, std::vector<float> features,
                                            std::vector<float> target) {
  // Zero rows or columns are rejected before the product, so a matrix that passes always has at
  // least one cell.
  if (rows == 0 || cols == 0) return orchestrator::invalid_plan("CPU matrix requires non-empty shape");
  std::uint64_t cells;
  // rows × cols is formed in 64 bits; a wrapped product could falsely match a short feature buffer
  // in the length check below.
  if (__builtin_mul_overflow(rows, static_cast<std::uint64_t>(cols), &cells)) {
    return orchestrator::invalid_plan("CPU matrix shape exceeds host address space");
  }
  if (features.size() != cells) return orchestrator::invalid_plan("CPU matrix feature buffer has invalid length");
  if (target.size() != rows) return orchestrator::invalid_plan("CPU matrix target buffer has invalid length");

  CpuMatrix matrix;
  matrix.rows_ = rows;
  matrix.cols_ = cols;
  matrix.columns_.resize(cells);
  // A non-finite value is left out of its column's mean so that it costs only its own
  // sample (dropped pairwise by the kernels), not every interaction of the feature.
  std::vector<double> sums(cols, 0.0);
  std::vector<std::uint64_t> finite(cols, 0);
  const float* in = features.data();
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint32_t j = 0; j < cols; ++j) {
      const float value = *in++;
      // Input element (i, j) lands at j × rows + i. For example, with rows 3 and cols 2, input
      // index 3 (i 1, j 1) goes to 1 × 3 + 1 = 4.
      matrix.columns_[static_cast<std::size_t>(j) * rows + i] = value;
      if (std::isfinite(value)) {
        sums[j] += static_cast<double>(value);
        ++finite[j];
      }
    }
  }
  // Swapping with an empty vector frees the row-major copy now, so both layouts are not held while
  // the means and target are set up.
  std::vector<float>().swap(features);
  matrix.column_means_.resize(cols);
  for (std::uint32_t j = 0; j < cols; ++j) {
    // Divides in double and rounds to float once, so the float mean carries only one rounding.
    matrix.column_means_[j] = finite[j] == 0 ? std::numeric_limits<float>::quiet_NaN()
                                             : static_cast<float>(sums[j] / static_cast<double>(finite[j]));
  }
  matrix.target_ = std::move(target);
  return matrix;
}

Status CpuMatrix::set_target(std::vector<float> target) {
  // The length is checked before the move, so a rejected call leaves the current target in place.
  if (target.size() != rows_) return orchestrator::invalid_plan("CPU matrix target update has invalid length");
  target_ = std::move(target);
  return {};
}

}  // namespace tarnix::cpu
