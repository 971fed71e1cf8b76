#include "py/src/arrow/export.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "py/src/common/py_ref.h"

namespace tarnix::py::arrow {
namespace {

constexpr const char* SCHEMA_CAPSULE_NAME = "arrow_schema";
constexpr const char* ARRAY_CAPSULE_NAME = "arrow_array";

// Private data of one exported schema. Each node owns its own strings and child slots, so a
// consumer may move a child out and release it independently of its parent.
struct SchemaNode {
  std::string format;
  std::string name;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_pointers;
};

constexpr std::align_val_t BUFFER_ALIGNMENT{64};  // the alignment Arrow recommends

struct AlignedDelete {
  void operator()(std::byte* data) const noexcept { ::operator delete(data, BUFFER_ALIGNMENT); }
};
using AlignedBuffer = std::unique_ptr<std::byte, AlignedDelete>;

// A zeroed, 64-byte aligned buffer of at least one byte; the allocation itself creates the
// 32- and 64-bit values later written into it.
AlignedBuffer allocate_buffer(std::size_t bytes) {
  const std::size_t size = std::max<std::size_t>(bytes, 1);
  AlignedBuffer buffer(static_cast<std::byte*>(::operator new(size, BUFFER_ALIGNMENT)));
  std::memset(buffer.get(), 0, size);
  return buffer;
}

// Private data of one exported array: its data buffer (none for struct and list nodes) and
// child slots.
struct ArrayNode {
  AlignedBuffer data;
  std::array<const void*, 2> buffers{};
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_pointers;
};

void release_schema(ArrowSchema* schema) noexcept {
  auto* node = static_cast<SchemaNode*>(schema->private_data);
  for (ArrowSchema* child : node->child_pointers) {
    if (child->release != nullptr) child->release(child);
  }
  delete node;
  schema->private_data = nullptr;
  schema->release = nullptr;
}

void release_array(ArrowArray* array) noexcept {
  auto* node = static_cast<ArrayNode*>(array->private_data);
  for (ArrowArray* child : node->child_pointers) {
    if (child->release != nullptr) child->release(child);
  }
  delete node;
  array->private_data = nullptr;
  array->release = nullptr;
}

// Makes `out` a live, non-nullable schema with `n_children` empty child slots, which the
// caller fills; a half-filled tree still releases cleanly.
SchemaNode& start_schema(ArrowSchema* out, std::string format, const char* name, std::size_t n_children) {
  auto node = std::make_unique<SchemaNode>();
  node->format = std::move(format);
  node->name = name;
  node->children.resize(n_children);
  for (ArrowSchema& child : node->children) node->child_pointers.push_back(&child);
  SchemaNode& filled = *node;
  *out = ArrowSchema{};
  out->format = filled.format.c_str();
  out->name = filled.name.c_str();
  out->metadata = nullptr;
  out->flags = 0;
  out->n_children = static_cast<std::int64_t>(n_children);
  out->children = n_children > 0 ? filled.child_pointers.data() : nullptr;
  out->dictionary = nullptr;
  out->private_data = node.release();
  out->release = release_schema;
  return filled;
}

// Makes `out` a live array of `length` elements without a validity bitmap; `data_bytes` of
// zeroed data when `has_data` (a primitive array), none otherwise (a struct or list).
ArrayNode& start_array(ArrowArray* out, std::int64_t length, bool has_data, std::size_t data_bytes,
                       std::size_t n_children) {
  auto node = std::make_unique<ArrayNode>();
  // Even an empty primitive array gets a real data pointer; some consumers refuse null.
  if (has_data) node->data = allocate_buffer(data_bytes);
  node->buffers = {nullptr, node->data.get()};
  node->children.resize(n_children);
  for (ArrowArray& child : node->children) node->child_pointers.push_back(&child);
  ArrayNode& filled = *node;
  *out = ArrowArray{};
  out->length = length;
  out->null_count = 0;
  out->offset = 0;
  out->n_buffers = has_data ? 2 : 1;
  out->n_children = static_cast<std::int64_t>(n_children);
  out->buffers = filled.buffers.data();
  out->children = n_children > 0 ? filled.child_pointers.data() : nullptr;
  out->dictionary = nullptr;
  out->private_data = node.release();
  out->release = release_array;
  return filled;
}

template <class T>
T* primitive(ArrowArray* out, std::int64_t length) {
  ArrayNode& node = start_array(out, length, true, static_cast<std::size_t>(length) * sizeof(T), 0);
  return reinterpret_cast<T*>(node.data.get());
}

void build_schema(ArrowSchema* root, std::uint32_t max_arity, std::uint32_t metric_width) {
  SchemaNode& node = start_schema(root, FORMAT_STRUCT, "", 4);
  start_schema(&node.children[0], FORMAT_UINT64, "candidate_id", 0);
  start_schema(&node.children[1], FORMAT_UINT32, "rank", 0);
  SchemaNode& combo = start_schema(&node.children[2], "+w:" + std::to_string(max_arity), "combo", 1);
  start_schema(&combo.children[0], FORMAT_UINT32, "item", 0);
  SchemaNode& metrics = start_schema(&node.children[3], "+w:" + std::to_string(metric_width), "metrics", 1);
  start_schema(&metrics.children[0], FORMAT_FLOAT32, "item", 0);
}

void build_array(ArrowArray* root, const cpu::OwnedResultTable& table) {
  const std::uint64_t rows = table.row_count();
  const std::uint32_t arity = table.max_arity();
  const std::uint32_t width = table.metric_width();
  const auto length = static_cast<std::int64_t>(rows);

  ArrayNode& node = start_array(root, length, false, 0, 4);
  std::uint64_t* ids = primitive<std::uint64_t>(&node.children[0], length);
  std::uint32_t* ranks = primitive<std::uint32_t>(&node.children[1], length);
  ArrayNode& combo = start_array(&node.children[2], length, false, 0, 1);
  std::uint32_t* slots = primitive<std::uint32_t>(&combo.children[0], length * arity);
  ArrayNode& metrics = start_array(&node.children[3], length, false, 0, 1);
  float* values = primitive<float>(&metrics.children[0], length * width);

  for (std::uint64_t row = 0; row < rows; ++row) {
    ids[row] = table.candidate_id(row);
    ranks[row] = table.rank(row);
    const auto row_slots = table.combo(row);
    std::copy(row_slots.begin(), row_slots.end(), slots + row * arity);
    const auto row_values = table.metrics(row);
    std::copy(row_values.begin(), row_values.end(), values + row * width);
  }
}

template <class T>
void release_capsule(PyObject* capsule, const char* name) noexcept {
  if (!PyCapsule_IsValid(capsule, name)) return;
  auto* structure = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (structure->release != nullptr) structure->release(structure);
  delete structure;
}

void release_schema_capsule(PyObject* capsule) noexcept { release_capsule<ArrowSchema>(capsule, SCHEMA_CAPSULE_NAME); }
void release_array_capsule(PyObject* capsule) noexcept { release_capsule<ArrowArray>(capsule, ARRAY_CAPSULE_NAME); }

// Puts a heap structure into a new capsule at once; if the capsule cannot be made the
// structure is released here.
template <class T>
PyRef capsule_of(std::unique_ptr<T> structure, const char* name, PyCapsule_Destructor destructor) noexcept {
  PyObject* capsule = PyCapsule_New(structure.get(), name, destructor);
  if (capsule == nullptr) {
    if (structure->release != nullptr) structure->release(structure.get());
    return PyRef();
  }
  static_cast<void>(structure.release());
  return PyRef::steal(capsule);
}

}  // namespace

std::expected<ExportedStruct, std::string> export_result_table(const cpu::OwnedResultTable& table) {
  constexpr auto LIST_SIZE_LIMIT = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (table.max_arity() > LIST_SIZE_LIMIT || table.metric_width() > LIST_SIZE_LIMIT) {
    return std::unexpected(std::string("fixed-size list width exceeds the Arrow limit"));
  }
  if (table.row_count() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(std::string("row count exceeds the Arrow limit"));
  }
  try {
    ExportedStruct exported;
    build_schema(exported.schema.out(), table.max_arity(), table.metric_width());
    build_array(exported.array.out(), table);
    return exported;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

PyObject* to_capsule_pair(ExportedStruct exported) {
  std::unique_ptr<ArrowSchema> schema;
  std::unique_ptr<ArrowArray> array;
  try {
    schema = std::make_unique<ArrowSchema>();
    array = std::make_unique<ArrowArray>();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();  // `exported` releases both structures
  }
  *schema = exported.schema.take();
  *array = exported.array.take();
  PyRef schema_capsule = capsule_of(std::move(schema), SCHEMA_CAPSULE_NAME, release_schema_capsule);
  if (!schema_capsule) {
    if (array->release != nullptr) array->release(array.get());
    return nullptr;
  }
  PyRef array_capsule = capsule_of(std::move(array), ARRAY_CAPSULE_NAME, release_array_capsule);
  if (!array_capsule) return nullptr;
  return PyTuple_Pack(2, schema_capsule.get(), array_capsule.get());
}

}  // namespace tarnix::py::arrow
