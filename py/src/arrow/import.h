#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "py/src/arrow/c_data.h"

namespace tarnix::py::arrow {

/// One column of an imported struct batch. Element i of the column is element
/// `element_offset + i` of the child's buffers; the batch keeps the buffers alive.
struct ImportedColumn {
  std::string_view format;  // the child's format string
  std::int64_t length = 0;  // the batch length (not the child's own length)
  std::int64_t element_offset = 0;  // struct offset plus child offset
  std::int64_t null_count = 0;      // the child's own null count (-1 when unknown)
  const std::uint8_t* validity = nullptr;  // the child's bitmap, indexed like the data; may be null
  const void* data = nullptr;  // the child's first data buffer (buffers[1]); null when absent
  const std::uint8_t* struct_validity = nullptr;  // the batch's own bitmap; may be null
  std::int64_t struct_offset = 0;

  /// True when any of the column's `length` elements is null, through either bitmap.
  [[nodiscard]] bool has_nulls() const noexcept;

  /// Copies elements [first, first + count) of the column, which must be Float32, to `out`,
  /// `stride` floats apart.
  void copy_f32(std::int64_t first, std::int64_t count, float* out, std::size_t stride) const noexcept;
};

/// The single record batch of an Arrow stream, read as a struct array. Owns the batch and
/// its schema; the columns point into them.
struct ImportedStruct {
  SchemaGuard schema;
  ArrayGuard batch;
  std::int64_t length = 0;
  std::vector<ImportedColumn> columns;
};

/// Imports the one batch of `object.__arrow_c_stream__()`. Exceptions from the call
/// propagate; a result that is not a PyCapsule named "arrow_array_stream" is refused before
/// its pointer is used; stream, schema and batch failures and a stream of zero or several
/// batches raise ValueError. Everything imported is released exactly once on failure.
/// Returns -1 with an exception set on failure, 0 on success.
[[nodiscard]] int import_arrow_struct(PyObject* object, ImportedStruct* out);

}  // namespace tarnix::py::arrow
