#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <string>

#include "cpu/src/result.h"
#include "py/src/arrow/c_data.h"

namespace tarnix::py::arrow {

/// A struct array exported through the C Data Interface: its schema and the array itself.
struct ExportedStruct {
  SchemaGuard schema;
  ArrayGuard array;
};

/// Copies every row of `table` into a new struct array with the non-nullable fields
/// "candidate_id" (UInt64), "rank" (UInt32), "combo" (FixedSizeList<UInt32>[max_arity]) and
/// "metrics" (FixedSizeList<Float32>[metric_width]); unused combo slots keep 0xFFFFFFFF.
/// A table without rows gives an array of length 0. The error is a description.
[[nodiscard]] std::expected<ExportedStruct, std::string> export_result_table(const cpu::OwnedResultTable& table);

/// Moves the export into the capsule pair ("arrow_schema", "arrow_array") of the PyCapsule
/// interface; each capsule releases its structure on destruction unless a consumer took it.
/// Returns a new tuple, or nullptr with an exception set (the export is then released).
[[nodiscard]] PyObject* to_capsule_pair(ExportedStruct exported);

}  // namespace tarnix::py::arrow
