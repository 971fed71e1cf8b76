/*
 * Test helper that transposes per-feature columns into the row-major buffer from_row_major
 * expects; the target length sets the row count.
 */
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "cpu/src/matrix.h"

namespace tarnix::cpu::fixtures {

/// A host matrix built from feature columns (each `target.size()` values long).
inline CpuMatrix matrix_from_columns(const std::vector<std::vector<float>>& columns, std::vector<float> target) {
  const std::size_t rows = target.size();
  std::vector<float> row_major(rows * columns.size());
  for (std::size_t i = 0; i < rows; ++i) {
    // Columns {1, 2} and {10, 20} become {1, 10, 2, 20}.
    for (std::size_t j = 0; j < columns.size(); ++j) row_major[i * columns.size() + j] = columns[j][i];
  }
  return *CpuMatrix::from_row_major(rows, static_cast<std::uint32_t>(columns.size()), std::move(row_major),
                                    std::move(target));
}

}  // namespace tarnix::cpu::fixtures
