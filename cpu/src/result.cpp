/*
 * Owns the six per-row arrays of a result table and exposes them through a C-layout ResultTableAbi
 * view whose pointers refer into those arrays. create allocates each array once, at full capacity.
 * A backend writes rows through the view; commit_appended_rows then makes their ranks table-wide
 * and rebases their candidate ids, while append_rows_from copies another table's rows behind the
 * current ones. Moves transfer the arrays and the view together and leave the source describing an
 * empty table with no arrays.
 */
#include "cpu/src/result.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "orchestrator/src/config.h"

namespace tarnix::cpu {
namespace {

// Ranks are stored as uint32, so a row index of 2^32 or above cannot be given a rank.
constexpr std::uint64_t RANK_LIMIT = std::uint64_t{1} << 32;

template <class T>
std::unique_ptr<T[]> filled_array(std::uint64_t length, T value) {
  // make_unique_for_overwrite leaves the elements uninitialised; the fill_n below gives every
  // element its start value.
  auto array = std::make_unique_for_overwrite<T[]>(static_cast<std::size_t>(length));
  std::fill_n(array.get(), static_cast<std::size_t>(length), value);
  return array;
}

}  // namespace

OwnedResultTable OwnedResultTable::create(std::uint64_t capacity, std::uint32_t max_arity,
                                          std::uint32_t metric_width) {
  using orchestrator::saturating_mul;
  OwnedResultTable table;
  // Combos take max_arity slots per row and metrics take metric_width floats per row, so these two
  // arrays are sized by products with capacity.
  table.combos_ = filled_array<std::uint32_t>(saturating_mul(capacity, max_arity), orchestrator::EMPTY_COMBO_SLOT);
  table.metrics_ = filled_array<float>(saturating_mul(capacity, metric_width), 0.0f);
  table.ranks_ = filled_array<std::uint32_t>(capacity, 0);
  table.backend_kinds_ = filled_array<std::uint32_t>(capacity, 0);
  table.candidate_ids_ = filled_array<std::uint64_t>(capacity, 0);
  table.graph_replayed_ = filled_array<std::uint32_t>(capacity, 0);
  // The view records the shape and the array pointers; row_count starts at 0, so no row is yet
  // committed.
  table.view_.abi_version = orchestrator::ABI_VERSION;
  table.view_.max_arity = max_arity;
  table.view_.metric_capacity = metric_width;
  table.view_.flags = 0;
  table.view_.capacity = capacity;
  table.view_.row_count = 0;
  table.view_.combos = table.combos_.get();
  table.view_.metrics = table.metrics_.get();
  table.view_.ranks = table.ranks_.get();
  table.view_.backend_kinds = table.backend_kinds_.get();
  table.view_.candidate_ids = table.candidate_ids_.get();
  table.view_.graph_replayed = table.graph_replayed_.get();
  table.view_.backend_private = nullptr;
  return table;
}

OwnedResultTable::OwnedResultTable(OwnedResultTable&& other) noexcept
    : combos_(std::move(other.combos_)),
      metrics_(std::move(other.metrics_)),
      ranks_(std::move(other.ranks_)),
      backend_kinds_(std::move(other.backend_kinds_)),
      candidate_ids_(std::move(other.candidate_ids_)),
      graph_replayed_(std::move(other.graph_replayed_)),
      view_(other.view_) {
  // view_ was copied above, so this table keeps the pointers whose arrays it now owns, and the
  // source drops them.
  other.reset_view();
}

OwnedResultTable& OwnedResultTable::operator=(OwnedResultTable&& other) noexcept {
  // Without this guard, a self-move would reach reset_view and erase the view of the arrays this
  // table still owns.
  if (this == &other) return *this;
  combos_ = std::move(other.combos_);
  metrics_ = std::move(other.metrics_);
  ranks_ = std::move(other.ranks_);
  backend_kinds_ = std::move(other.backend_kinds_);
  candidate_ids_ = std::move(other.candidate_ids_);
  graph_replayed_ = std::move(other.graph_replayed_);
  view_ = other.view_;
  other.reset_view();
  return *this;
}

// A moved-from table describes an empty table with no arrays rather than dangling ones.
void OwnedResultTable::reset_view() noexcept {
  // Keeps abi_version, max_arity and metric_capacity, so shape getters still answer; capacity,
  // row_count, flags and every pointer go back to their zero values.
  const ResultTableAbi old = view_;
  view_ = ResultTableAbi{};
  view_.abi_version = old.abi_version;
  view_.max_arity = old.max_arity;
  view_.metric_capacity = old.metric_capacity;
}

std::expected<void, std::string_view> OwnedResultTable::commit_appended_rows(std::uint64_t start, std::uint64_t count,
                                                                             std::uint64_t candidate_base) {
  // Rows must follow the committed ones with no gap. For example, with row_count 10, a commit of
  // start 10, count 3 and base 100 gives rows 10 to 12 ranks 10 to 12 and adds 100 to their ids.
  if (start != view_.row_count) {
    return std::unexpected(std::string_view("appended result rows do not start at the current row count"));
  }
  std::uint64_t end;
  if (__builtin_add_overflow(start, count, &end)) {
    return std::unexpected(std::string_view("appended result row count overflows"));
  }
  // Checked against capacity because the backend could only write inside the allocated arrays.
  if (end > view_.capacity) return std::unexpected(std::string_view("appended result rows exceed destination capacity"));
  for (std::uint64_t row = start; row < end; ++row) {
    // Checked per row, so a failure here leaves the earlier rows of this call with their new ranks
    // and ids.
    if (row >= RANK_LIMIT) return std::unexpected(std::string_view("result rank exceeds u32"));
    view_.ranks[row] = static_cast<std::uint32_t>(row);
    // The rank of this row is already written before its id is checked for overflow.
    if (__builtin_add_overflow(view_.candidate_ids[row], candidate_base, &view_.candidate_ids[row])) {
      return std::unexpected(std::string_view("candidate id overflows"));
    }
  }
  view_.row_count = end;
  return {};
}

std::expected<void, std::string_view> OwnedResultTable::append_rows_from(const OwnedResultTable& source) {
  const ResultTableAbi& from = source.view_;
  // A narrower source row is padded with empty slots; a wider one would not fit the destination's
  // row stride.
  if (from.max_arity > view_.max_arity) {
    return std::unexpected(std::string_view("source result arity exceeds destination arity"));
  }
  // Metric rows are copied as a block of the destination width, so the two widths must match
  // exactly.
  if (from.metric_capacity != view_.metric_capacity) {
    return std::unexpected(std::string_view("source and destination metric widths differ"));
  }
  std::uint64_t total;
  if (__builtin_add_overflow(view_.row_count, from.row_count, &total)) {
    return std::unexpected(std::string_view("result row count overflows"));
  }
  if (total > view_.capacity) return std::unexpected(std::string_view("source rows exceed destination capacity"));

  const std::uint64_t base = view_.row_count;
  const std::size_t width = view_.metric_capacity;
  for (std::uint64_t i = 0; i < from.row_count; ++i) {
    const std::uint64_t row = base + i;
    if (row >= RANK_LIMIT) return std::unexpected(std::string_view("result rank exceeds u32"));
    // The destination stride is view_.max_arity and the source stride is from.max_arity. For
    // example, a source arity of 2 copied into a destination arity of 3 gives [a, b, EMPTY].
    std::uint32_t* combo = view_.combos + row * view_.max_arity;
    std::fill_n(combo, view_.max_arity, orchestrator::EMPTY_COMBO_SLOT);
    std::copy_n(from.combos + i * from.max_arity, from.max_arity, combo);
    if (width != 0) std::memcpy(view_.metrics + row * width, from.metrics + i * width, width * sizeof(float));
    // Ranks are renumbered to the destination row instead of being copied, so they stay equal to
    // the row index.
    view_.ranks[row] = static_cast<std::uint32_t>(row);
    view_.backend_kinds[row] = from.backend_kinds[i];
    view_.candidate_ids[row] = from.candidate_ids[i];
    view_.graph_replayed[row] = from.graph_replayed[i];
  }
  // Flags are ORed together, so a flag set in either table stays set.
  view_.flags |= from.flags;
  // row_count is raised only after every row is copied; after a rank failure, rows already copied
  // stay in the arrays but are not counted.
  view_.row_count = total;
  return {};
}

}  // namespace tarnix::cpu
