/*
 * Checks and converts raw matrix input at the Python boundary: shape validation, little-endian
 * float decoding, row flattening and metric id checks, plus readers that copy one row out of a CPU
 * result table. Each check returns an invalid-input error rather than raising, and the caller
 * turns that error into a Python exception.
 */
#include "py/src/py_api/input.h"

#include <cstring>
#include <string>

#include "orchestrator/src/plan/abi.h"

namespace tarnix::py {

BoundaryResult<void> validate_shape(std::uint64_t rows, std::uint32_t cols, std::uint64_t feature_len,
                                    std::uint64_t target_len) {
  // The checks run in this order: zero dimensions, then overflow of rows*cols, then the two
  // lengths. Example: rows 3 and cols 2 need 6 features and 3 targets.
  if (rows == 0 || cols == 0) return invalid_input("rows and cols must both be nonzero");
  std::uint64_t cells;
  if (__builtin_mul_overflow(rows, static_cast<std::uint64_t>(cols), &cells)) {
    return invalid_input("rows*cols exceed host address space");
  }
  if (feature_len != cells) return invalid_input("feature buffer length does not match rows*cols");
  if (target_len != rows) return invalid_input("target length does not match rows");
  return {};
}

// Bytes are put together low byte first, so the result is the same on any host byte order; memcpy
// keeps NaN payloads intact. Example: 00 00 80 3F gives 1.0f.
BoundaryResult<std::vector<float>> decode_f32_le(std::span<const std::uint8_t> bytes, std::string_view label) {
  if (bytes.size() % 4 != 0) {
    return invalid_input(std::string(label) + " byte length is not divisible by four");
  }
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t bits = static_cast<std::uint32_t>(bytes[4 * i]) |
                               (static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8) |
                               (static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16) |
                               (static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24);
    std::memcpy(&out[i], &bits, sizeof bits);
  }
  return out;
}

BoundaryResult<FlatMatrix> flatten_continuous_rows(std::vector<std::vector<float>> rows, std::vector<float> target) {
  const std::uint64_t row_count = rows.size();
  const std::uint64_t first = rows.empty() ? 0 : rows.front().size();
  // cols is taken from the first row and checked to fit in 32 bits before narrowing.
  if (first > UINT32_MAX) return invalid_input("X feature count exceeds the supported range");
  const auto cols = static_cast<std::uint32_t>(first);
  std::uint64_t cells;
  if (__builtin_mul_overflow(row_count, static_cast<std::uint64_t>(cols), &cells)) {
    return invalid_input("X shape exceeds the supported range");
  }
  // feature_len is passed as cells itself, so this call only catches a zero dimension or a target
  // length other than the row count; an empty row list fails here.
  if (auto shape = validate_shape(row_count, cols, cells, target.size()); !shape) {
    return std::unexpected(shape.error());
  }
  FlatMatrix out;
  out.features.reserve(cells);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each row is checked while copying, so a bad row is reported with its index, e.g. row 2
    // having length 1 when 3 is expected.
    if (rows[i].size() != cols) {
      return invalid_input("X row " + std::to_string(i) + " has length " + std::to_string(rows[i].size()) +
                           "; expected " + std::to_string(cols));
    }
    out.features.insert(out.features.end(), rows[i].begin(), rows[i].end());
    std::vector<float>().swap(rows[i]);  // release each row once copied
  }
  out.rows = row_count;
  out.cols = cols;
  out.target = std::move(target);
  return out;
}

BoundaryResult<std::vector<std::uint32_t>> validate_metric_ids(std::vector<std::uint32_t> ids) {
  if (ids.empty()) return invalid_input("metric_names must contain at least one metric");
  for (std::uint32_t id : ids) {
    // Duplicate ids are kept.
    if (id < 1 || id > 4) return invalid_input("unknown metric id " + std::to_string(id));
  }
  return ids;
}

std::optional<std::vector<std::uint32_t>> combo_from_table(const cpu::OwnedResultTable& table, std::uint64_t row) {
  if (row >= table.row_count()) return std::nullopt;
  std::vector<std::uint32_t> combo;
  // Empty slots are dropped wherever they appear, so the result can be shorter than the row's slot
  // count.
  for (std::uint32_t slot : table.combo(row)) {
    if (slot != orchestrator::EMPTY_COMBO_SLOT) combo.push_back(slot);
  }
  return combo;
}

std::optional<std::vector<float>> metric_values_from_table(const cpu::OwnedResultTable& table, std::uint64_t row) {
  if (row >= table.row_count()) return std::nullopt;
  const auto values = table.metrics(row);
  // The table's span is copied into an owned vector.
  return std::vector<float>(values.begin(), values.end());
}

}  // namespace tarnix::py
