#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cpu/src/result.h"
#include "py/src/common/boundary_error.h"

namespace tarnix::py {

/// Checks a shape against the feature buffer and target lengths (counts of floats).
[[nodiscard]] BoundaryResult<void> validate_shape(std::uint64_t rows, std::uint32_t cols, std::uint64_t feature_len,
                                                  std::uint64_t target_len);

/// Decodes little-endian 32-bit floats, keeping every bit pattern; `label` names the buffer.
[[nodiscard]] BoundaryResult<std::vector<float>> decode_f32_le(std::span<const std::uint8_t> bytes,
                                                               std::string_view label);

/// The engine layout of a list of rows.
struct FlatMatrix {
  std::vector<float> features;
  std::uint64_t rows = 0;
  std::uint32_t cols = 0;
  std::vector<float> target;
};

/// Flattens row lists into row-major X, checking the shape before any row is copied.
[[nodiscard]] BoundaryResult<FlatMatrix> flatten_continuous_rows(std::vector<std::vector<float>> rows,
                                                                 std::vector<float> target);

/// Refuses an empty list or an id outside 1..4; returns the ids unchanged.
[[nodiscard]] BoundaryResult<std::vector<std::uint32_t>> validate_metric_ids(std::vector<std::uint32_t> ids);

/// A row's combination without its empty slots; nothing when the row does not exist.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> combo_from_table(const cpu::OwnedResultTable& table,
                                                                        std::uint64_t row);
/// A row's metric values; nothing when the row does not exist.
[[nodiscard]] std::optional<std::vector<float>> metric_values_from_table(const cpu::OwnedResultTable& table,
                                                                        std::uint64_t row);

}  // namespace tarnix::py
