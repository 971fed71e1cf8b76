#pragma once

#include <cstdint>
#include <vector>

namespace tarnix::cpu {

/// One candidate kept by ranked execution.
struct RankedRow {
  std::vector<std::uint32_t> combo;  ///< feature indices in plan order
  std::vector<float> scores;         ///< every metric value of the row, in plan metric order
  std::uint64_t ordinal = 0;         ///< position of the combination in plan order
  float score = 0.0f;                ///< the ranking metric's value
};

/// The ranking order: the better score first (larger when `descending`), and among equal
/// (or unordered) scores the smaller ordinal first.
[[nodiscard]] bool ranks_before(float score_a, std::uint64_t ordinal_a, float score_b, std::uint64_t ordinal_b,
                                bool descending) noexcept;
[[nodiscard]] inline bool ranks_before(const RankedRow& a, const RankedRow& b, bool descending) noexcept {
  return ranks_before(a.score, a.ordinal, b.score, b.ordinal, descending);
}

/// Keeps the best `k` rows seen so far under `ranks_before`.
class TopKSelector {
 public:
  /// Reserves room for min(k, candidate_bound) rows plus the one appended before a trim.
  TopKSelector(std::uint64_t k, bool descending, std::uint64_t candidate_bound = UINT64_MAX);

  /// Whether a candidate would be kept: always while fewer than k rows are held, otherwise
  /// only when it ranks before the last held row.
  [[nodiscard]] bool admits(float score, std::uint64_t ordinal) const noexcept;
  /// Appends a row and trims at once.
  void admit(RankedRow row);
  /// Appends a row without ordering or trimming.
  void append(RankedRow row) { rows_.push_back(std::move(row)); }
  /// Stable sort by `ranks_before`, then drops every row from position k on.
  void sort_and_truncate();

  [[nodiscard]] const std::vector<RankedRow>& rows() const noexcept { return rows_; }
  [[nodiscard]] std::uint64_t k() const noexcept { return k_; }
  [[nodiscard]] bool descending() const noexcept { return descending_; }

 private:
  std::vector<RankedRow> rows_;
  std::uint64_t k_;
  bool descending_;
};

}  // namespace tarnix::cpu
