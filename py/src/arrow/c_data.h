#pragma once

// The Arrow C Data Interface and C Stream Interface structures, as published by the Arrow
// project, plus small owning guards for them. The structures are plain C: a producer fills
// them in and a consumer calls `release` exactly once when it is done (or moves the
// structure elsewhere by copying it and setting the source's `release` to null).

#include <cstdint>
#include <utility>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

/// Describes a type (and, for nested types, its children). Strings are UTF-8, NUL-terminated
/// and owned by the producer.
struct ArrowSchema {
  const char* format;  // the type, in the format-string mini-language ("f", "+s", "+w:3", ...)
  const char* name;    // field name; may be null
  const char* metadata;  // binary key/value metadata; may be null
  std::int64_t flags;    // ARROW_FLAG_* bits
  std::int64_t n_children;
  struct ArrowSchema** children;  // n_children pointers, each to a live (unreleased) schema
  struct ArrowSchema* dictionary;  // value type of a dictionary-encoded field; may be null
  /// Frees everything the producer allocated for this schema, including its children and
  /// dictionary (a child already moved out has a null `release` and is skipped), then sets
  /// `release` to null. Null `release` marks a released or moved-from structure.
  void (*release)(struct ArrowSchema*);
  void* private_data;  // producer-owned; opaque to consumers
};

/// One array of data laid out as its schema describes. Logical element i lives at physical
/// position `offset + i` of each buffer.
struct ArrowArray {
  std::int64_t length;
  std::int64_t null_count;  // -1 when not computed
  std::int64_t offset;
  std::int64_t n_buffers;
  std::int64_t n_children;
  const void** buffers;  // n_buffers pointers; the validity bitmap (first) may be null when no nulls
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  /// Frees every buffer, child and dictionary the producer allocated (children moved out
  /// have a null `release` and are skipped), then sets `release` to null.
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

/// A pull-based sequence of arrays that share one schema.
struct ArrowArrayStream {
  /// Fills `out` with the stream's schema, owned by the caller. Returns 0 or an errno value;
  /// on error `out` is left untouched.
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  /// Fills `out` with the next array, owned by the caller; at the end of the stream `out`
  /// is marked released (null `release`). Returns 0 or an errno value.
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  /// The description of the last error, valid until the next call on the stream; may be
  /// null. Only meaningful right after a call returned non-zero.
  const char* (*get_last_error)(struct ArrowArrayStream*);
  /// Frees the stream (not the schemas and arrays it handed out, which the caller owns) and
  /// sets `release` to null.
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"

namespace tarnix::py::arrow {

/// Format strings this module reads or writes.
inline constexpr const char* FORMAT_STRUCT = "+s";
inline constexpr const char* FORMAT_FLOAT32 = "f";
inline constexpr const char* FORMAT_UINT32 = "I";
inline constexpr const char* FORMAT_UINT64 = "L";

/// Owns one C structure by value and releases it on destruction, but only when its
/// `release` is non-null (a released or moved-from structure is left alone). Moving
/// transfers ownership by copying the structure and clearing the source's `release`.
template <class T>
class ReleaseGuard {
 public:
  ReleaseGuard() noexcept = default;
  explicit ReleaseGuard(T value) noexcept : value_(value) {}
  ReleaseGuard(ReleaseGuard&& other) noexcept : value_(other.take()) {}
  ReleaseGuard& operator=(ReleaseGuard&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = other.take();
    }
    return *this;
  }
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;
  ~ReleaseGuard() { reset(); }

  /// The structure, for a producer to fill in (it must be released or empty beforehand).
  [[nodiscard]] T* out() noexcept { return &value_; }
  [[nodiscard]] T* get() noexcept { return &value_; }
  [[nodiscard]] const T* get() const noexcept { return &value_; }
  [[nodiscard]] const T* operator->() const noexcept { return &value_; }
  [[nodiscard]] bool live() const noexcept { return value_.release != nullptr; }

  /// Releases the structure now (if live).
  void reset() noexcept {
    if (value_.release != nullptr) value_.release(&value_);
    value_.release = nullptr;
  }

  /// Moves the structure out; the guard keeps a released copy.
  [[nodiscard]] T take() noexcept {
    T moved = value_;
    value_.release = nullptr;
    return moved;
  }

 private:
  T value_{};
};

using SchemaGuard = ReleaseGuard<ArrowSchema>;
using ArrayGuard = ReleaseGuard<ArrowArray>;
using StreamGuard = ReleaseGuard<ArrowArrayStream>;

}  // namespace tarnix::py::arrow
