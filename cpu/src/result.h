#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "orchestrator/src/plan/abi.h"

namespace tarnix::cpu {

using orchestrator::ResultTableAbi;

/// A result table that owns its six row arrays and describes them through a C-layout view.
/// The arrays are allocated once at full capacity and never reallocated, so the view's
/// pointers stay valid for the table's life, also across moves.
class OwnedResultTable {
 public:
  /// Combos filled with the empty slot 0xFFFFFFFF, everything else zero, `row_count` 0.
  [[nodiscard]] static OwnedResultTable create(std::uint64_t capacity, std::uint32_t max_arity,
                                               std::uint32_t metric_width);

  OwnedResultTable(OwnedResultTable&& other) noexcept;
  OwnedResultTable& operator=(OwnedResultTable&& other) noexcept;
  OwnedResultTable(const OwnedResultTable&) = delete;
  OwnedResultTable& operator=(const OwnedResultTable&) = delete;
  ~OwnedResultTable() = default;

  /// The view a backend writes through; its `row_count` is the table's row count.
  [[nodiscard]] ResultTableAbi& view() noexcept { return view_; }
  [[nodiscard]] const ResultTableAbi& view() const noexcept { return view_; }

  /// Accepts `count` rows a backend wrote at row `start` (which must be the current row
  /// count): ranks become table-wide and `candidate_base` is added to each candidate id.
  /// On failure `row_count` is unchanged; rows processed before it keep their updates.
  [[nodiscard]] std::expected<void, std::string_view> commit_appended_rows(std::uint64_t start, std::uint64_t count,
                                                                           std::uint64_t candidate_base);

  /// Copies every row of `source` behind the current rows, padding narrower combo rows.
  [[nodiscard]] std::expected<void, std::string_view> append_rows_from(const OwnedResultTable& source);

  [[nodiscard]] std::uint64_t row_count() const noexcept { return view_.row_count; }
  [[nodiscard]] std::uint64_t capacity() const noexcept { return view_.capacity; }
  [[nodiscard]] std::uint32_t max_arity() const noexcept { return view_.max_arity; }
  [[nodiscard]] std::uint32_t metric_width() const noexcept { return view_.metric_capacity; }
  [[nodiscard]] std::uint32_t flags() const noexcept { return view_.flags; }

  /// Row accessors; `row` must be below `capacity`.
  [[nodiscard]] std::span<const std::uint32_t> combo(std::uint64_t row) const noexcept {
    return {view_.combos + row * view_.max_arity, view_.max_arity};
  }
  [[nodiscard]] std::span<const float> metrics(std::uint64_t row) const noexcept {
    return {view_.metrics + row * view_.metric_capacity, view_.metric_capacity};
  }
  [[nodiscard]] std::uint32_t rank(std::uint64_t row) const noexcept { return view_.ranks[row]; }
  [[nodiscard]] std::uint32_t backend_kind(std::uint64_t row) const noexcept { return view_.backend_kinds[row]; }
  [[nodiscard]] std::uint64_t candidate_id(std::uint64_t row) const noexcept { return view_.candidate_ids[row]; }
  [[nodiscard]] std::uint32_t graph_replayed(std::uint64_t row) const noexcept { return view_.graph_replayed[row]; }

 private:
  OwnedResultTable() = default;
  void reset_view() noexcept;

  std::unique_ptr<std::uint32_t[]> combos_;
  std::unique_ptr<float[]> metrics_;
  std::unique_ptr<std::uint32_t[]> ranks_;
  std::unique_ptr<std::uint32_t[]> backend_kinds_;
  std::unique_ptr<std::uint64_t[]> candidate_ids_;
  std::unique_ptr<std::uint32_t[]> graph_replayed_;
  ResultTableAbi view_{};
};

}  // namespace tarnix::cpu
