/*
 * Pulls a struct-typed Arrow table out of any Python object with `__arrow_c_stream__`, taking over
 * the returned stream, reading its schema and draining every batch before checking anything about
 * the data. Exactly one batch is accepted; its top-level children become `ImportedColumn` views
 * whose pointers borrow the batch's buffers. `ImportedStruct` keeps the schema and batch guards
 * alongside the columns, so the views stay valid only while that output lives. Every failure sets
 * a Python exception and returns -1, and `import_arrow_struct` keeps C++ exceptions from reaching
 * the interpreter.
 */
#include "py/src/arrow/import.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "py/src/common/boundary_error.h"
#include "py/src/common/py_ref.h"

namespace tarnix::py::arrow {
namespace {

constexpr const char* STREAM_CAPSULE_NAME = "arrow_array_stream";

// Callers use this only for its side effect of setting the exception; the returned object is
// ignored.
PyObject* raise_prefixed(const char* prefix, const std::string& detail) {
  const std::string message = prefix + detail;
  return raise_value_error(message.c_str());
}

// Returning -1 lets a check in `import_stream` or `check_schema` report and bail out in a single
// `return`.
int stream_import_failed(const std::string& detail) {
  raise_prefixed("arrow stream import failed: ", detail);
  return -1;
}

int batch_failed(const std::string& detail) {
  raise_prefixed("arrow batch: ", detail);
  return -1;
}

// The producer's description of a failed call, or a fallback naming the call and its code.
std::string stream_error(ArrowArrayStream* stream, const char* call, int code) {
  // The callback is optional here, and an empty description counts as none, so the fallback also
  // covers producers that set no message.
  const char* last = stream->get_last_error != nullptr ? stream->get_last_error(stream) : nullptr;
  if (last != nullptr && *last != '\0') return last;
  return std::string(call) + " failed with error code " + std::to_string(code) + " (" + std::strerror(code) + ")";
}

// True when a bit in [offset, offset + length) of the bitmap is clear (a null element).
bool any_cleared(const std::uint8_t* bitmap, std::int64_t offset, std::int64_t length) noexcept {
  // Three phases: single bits up to a byte boundary, whole bytes compared against 0xFF, then the
  // trailing bits. For offset 3 and length 14, bits 3 to 7 are tested singly, byte 1 (bits 8 to
  // 15) as a whole, then bit 16.
  std::int64_t bit = offset;
  const std::int64_t end = offset + length;
  for (; bit < end && bit % 8 != 0; ++bit) {
    if ((bitmap[bit / 8] & (1u << (bit % 8))) == 0) return true;
  }
  for (; bit + 8 <= end; bit += 8) {
    if (bitmap[bit / 8] != 0xFF) return true;
  }
  for (; bit < end; ++bit) {
    if ((bitmap[bit / 8] & (1u << (bit % 8))) == 0) return true;
  }
  return false;
}

// Checks the schema of the stream: a struct whose children are all well formed.
int check_schema(const ArrowSchema& schema) {
  if (schema.format == nullptr) return stream_import_failed("schema has no format string");
  if (std::strcmp(schema.format, FORMAT_STRUCT) != 0) {
    return stream_import_failed(std::string("schema is not a struct (format \"") + schema.format + "\")");
  }
  // A negative count, or a positive count with no array, would make the loop below read out of
  // bounds.
  if (schema.n_children < 0 || (schema.n_children > 0 && schema.children == nullptr)) {
    return stream_import_failed("struct schema has malformed children");
  }
  for (std::int64_t c = 0; c < schema.n_children; ++c) {
    if (schema.children[c] == nullptr || schema.children[c]->format == nullptr) {
      return stream_import_failed("struct schema child " + std::to_string(c) + " is malformed");
    }
  }
  return 0;
}

// Reads the batch's columns, checking that every child covers the batch's range and that a
// Float32 child carries its data buffer.
int read_columns(const ArrowSchema& schema, const ArrowArray& batch, std::vector<ImportedColumn>* columns) {
  if (batch.length < 0 || batch.offset < 0) return batch_failed("negative struct length or offset");
  std::int64_t end = 0;
  // `end` is the last physical row plus one; every child must reach at least this far.
  if (__builtin_add_overflow(batch.offset, batch.length, &end)) return batch_failed("struct range overflows");
  if (batch.n_children != schema.n_children) {
    return batch_failed("batch has " + std::to_string(batch.n_children) + " columns; schema has " +
                        std::to_string(schema.n_children));
  }
  if (batch.n_children > 0 && batch.children == nullptr) return batch_failed("struct array has no children");
  if (batch.n_buffers < 0 || (batch.n_buffers > 0 && batch.buffers == nullptr)) {
    return batch_failed("struct array has malformed buffers");
  }
  // A null count of 0 means the struct bitmap is ignored even if present; -1 (not computed) still
  // selects it.
  const std::uint8_t* struct_validity =
      batch.n_buffers > 0 && batch.null_count != 0 ? static_cast<const std::uint8_t*>(batch.buffers[0]) : nullptr;

  columns->clear();
  columns->reserve(static_cast<std::size_t>(batch.n_children));
  for (std::int64_t c = 0; c < batch.n_children; ++c) {
    const ArrowArray* child = batch.children[c];
    const std::string which = "column " + std::to_string(c);
    if (child == nullptr) return batch_failed(which + " is missing");
    if (child->length < 0 || child->offset < 0) return batch_failed(which + " has a negative length or offset");
    if (child->length < end) return batch_failed(which + " is shorter than the batch");
    if (child->n_buffers < 0 || (child->n_buffers > 0 && child->buffers == nullptr)) {
      return batch_failed(which + " has malformed buffers");
    }
    ImportedColumn column;
    column.format = schema.children[c]->format;
    column.length = batch.length;
    // The child's elements start at the struct offset plus its own offset; the second test ensures
    // `element_offset + length` cannot overflow either.
    if (__builtin_add_overflow(batch.offset, child->offset, &column.element_offset) ||
        column.element_offset > INT64_MAX - batch.length) {
      return batch_failed(which + " range overflows");
    }
    column.null_count = child->null_count;
    // Only the first two buffers are looked at; a column with one buffer gets a validity pointer
    // but no data.
    column.validity = child->n_buffers > 0 ? static_cast<const std::uint8_t*>(child->buffers[0]) : nullptr;
    column.data = child->n_buffers > 1 ? child->buffers[1] : nullptr;
    column.struct_validity = struct_validity;
    column.struct_offset = batch.offset;
    if (column.format == FORMAT_FLOAT32) {
      if (child->n_buffers != 2) {
        return batch_failed(which + " is Float32 but has " + std::to_string(child->n_buffers) + " buffers");
      }
      if (column.data == nullptr && batch.length > 0) return batch_failed(which + " has no data buffer");
      if (column.validity == nullptr && child->null_count > 0) {
        return batch_failed(which + " counts nulls but has no validity bitmap");
      }
    }
    columns->push_back(column);
  }
  return 0;
}

int import_stream(PyObject* object, ImportedStruct* out) {
  // Stealing the call's result means a raised exception leaves `capsule` empty and is passed
  // straight through.
  PyRef capsule = PyRef::steal(PyObject_CallMethod(object, "__arrow_c_stream__", nullptr));
  if (!capsule) return -1;
  if (!PyCapsule_CheckExact(capsule.get())) {
    PyErr_Format(PyExc_TypeError, "__arrow_c_stream__() must return a PyCapsule, not %.100s",
                 Py_TYPE(capsule.get())->tp_name);
    return -1;
  }
  // Fetching by the stream's own name refuses a capsule of any other kind (ValueError)
  // before its pointer could be read as a stream.
  auto* source = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), STREAM_CAPSULE_NAME));
  if (source == nullptr) {
    if (PyErr_Occurred()) return -1;
    raise_value_error("null Arrow stream capsule pointer");
    return -1;
  }
  // Take the stream over; the capsule's destructor then sees a released stream.
  StreamGuard stream(*source);
  source->release = nullptr;
  capsule = PyRef();

  // A stream the capsule already held as released is rejected here rather than having its
  // callbacks called.
  if (!stream.live()) return stream_import_failed("the stream has already been released");
  ArrowArrayStream* s = stream.get();
  if (s->get_schema == nullptr || s->get_next == nullptr) return stream_import_failed("the stream has no callbacks");
  SchemaGuard schema;
  if (const int code = s->get_schema(s, schema.out()); code != 0) {
    return stream_import_failed(stream_error(s, "get_schema", code));
  }
  // A zero return code with a null `release` would leave no schema to check.
  if (!schema.live()) return stream_import_failed("get_schema returned a released schema");
  if (check_schema(*schema.get()) != 0) return -1;

  std::vector<ArrayGuard> batches;
  for (;;) {
    ArrayGuard batch;
    // On failure, batches already collected are released by the vector's guards and the stream by
    // its guard.
    if (const int code = s->get_next(s, batch.out()); code != 0) return batch_failed(stream_error(s, "get_next", code));
    // End of stream is signalled by a released array, not by a return code.
    if (!batch.live()) break;
    batches.push_back(std::move(batch));
  }
  // Schemas and arrays handed out are owned by the caller, so releasing the stream now leaves them
  // intact.
  stream.reset();

  if (batches.empty()) {
    raise_value_error("empty Arrow stream");
    return -1;
  }
  // Input split into several chunks is refused outright rather than combined.
  if (batches.size() > 1) {
    raise_value_error("multi-chunk Arrow input; call .rechunk() before ingest");
    return -1;
  }
  std::vector<ImportedColumn> columns;
  if (read_columns(*schema.get(), *batches.front().get(), &columns) != 0) return -1;

  out->length = batches.front()->length;
  out->columns = std::move(columns);
  // Moving the guards into `out` keeps the buffers that `columns` points into alive.
  out->batch = std::move(batches.front());
  out->schema = std::move(schema);
  return 0;
}

}  // namespace

bool ImportedColumn::has_nulls() const noexcept {
  // A row nulled at the struct level counts as a null for every column, whatever the child's own
  // bitmap says.
  if (struct_validity != nullptr && any_cleared(struct_validity, struct_offset, length)) return true;
  // A zero null count skips the child bitmap; -1 (unknown) still scans it.
  if (validity == nullptr || null_count == 0) return false;
  return any_cleared(validity, element_offset, length);
}

// `first` is relative to the column's logical start. With stride 3, elements go to `out[0]`,
// `out[3]`, `out[6]` and so on, so a column can be written into one slot of interleaved rows.
void ImportedColumn::copy_f32(std::int64_t first, std::int64_t count, float* out, std::size_t stride) const noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data) + (element_offset + first) * sizeof(float);
  for (std::int64_t i = 0; i < count; ++i) {
    // Arrow only recommends buffer alignment, so read through memcpy.
    std::memcpy(out + static_cast<std::size_t>(i) * stride, bytes + i * sizeof(float), sizeof(float));
  }
}

// An allocation failure anywhere in the import becomes MemoryError; any other C++ exception
// becomes a generic import error, so none crosses into Python.
int import_arrow_struct(PyObject* object, ImportedStruct* out) {
  try {
    return import_stream(object, out);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  } catch (...) {
    raise_value_error("arrow stream import failed: internal error");
    return -1;
  }
}

}  // namespace tarnix::py::arrow
