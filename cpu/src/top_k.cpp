#include "cpu/src/top_k.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tarnix::cpu {
namespace {

constexpr std::size_t INSERTION_SORT_LIMIT = 20;

// Own stable sorts rather than std::stable_sort: they stay in bounds even if a NaN score
// makes the comparison inconsistent.
template <class Before>
void insertion_sort(std::vector<RankedRow>& rows, std::size_t first, std::size_t last, const Before& before) {
  for (std::size_t i = first + 1; i < last; ++i) {
    std::size_t j = i;
    while (j > first && before(rows[i], rows[j - 1])) --j;
    if (j != i) std::rotate(rows.begin() + static_cast<std::ptrdiff_t>(j), rows.begin() + static_cast<std::ptrdiff_t>(i),
                            rows.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
}

template <class Before>
void merge_sort(std::vector<RankedRow>& rows, const Before& before) {
  const std::size_t n = rows.size();
  for (std::size_t first = 0; first < n; first += INSERTION_SORT_LIMIT) {
    insertion_sort(rows, first, std::min(n, first + INSERTION_SORT_LIMIT), before);
  }
  std::vector<RankedRow> buffer(n);
  for (std::size_t width = INSERTION_SORT_LIMIT; width < n; width *= 2) {
    for (std::size_t first = 0; first < n; first += 2 * width) {
      const std::size_t mid = std::min(n, first + width);
      const std::size_t last = std::min(n, first + 2 * width);
      std::size_t a = first;
      std::size_t b = mid;
      std::size_t out = first;
      // Take from the right run only when it is strictly before: equal rows keep their order.
      while (a < mid && b < last) buffer[out++] = std::move(before(rows[b], rows[a]) ? rows[b++] : rows[a++]);
      while (a < mid) buffer[out++] = std::move(rows[a++]);
      while (b < last) buffer[out++] = std::move(rows[b++]);
    }
    rows.swap(buffer);
  }
}

}  // namespace

bool ranks_before(float score_a, std::uint64_t ordinal_a, float score_b, std::uint64_t ordinal_b,
                  bool descending) noexcept {
  if (score_a < score_b) return !descending;
  if (score_a > score_b) return descending;
  return ordinal_a < ordinal_b;  // equal or unordered
}

TopKSelector::TopKSelector(std::uint64_t k, bool descending, std::uint64_t candidate_bound)
    : k_(k), descending_(descending) {
  rows_.reserve(static_cast<std::size_t>(std::min(k, candidate_bound)) + 1);
}

bool TopKSelector::admits(float score, std::uint64_t ordinal) const noexcept {
  if (rows_.size() < k_) return true;
  if (rows_.empty()) return false;
  const RankedRow& last = rows_.back();
  return ranks_before(score, ordinal, last.score, last.ordinal, descending_);
}

void TopKSelector::admit(RankedRow row) {
  rows_.push_back(std::move(row));
  sort_and_truncate();
}

void TopKSelector::sort_and_truncate() {
  const auto before = [this](const RankedRow& a, const RankedRow& b) { return ranks_before(a, b, descending_); };
  const std::size_t n = rows_.size();
  if (n <= INSERTION_SORT_LIMIT) {
    insertion_sort(rows_, 0, n, before);
  } else if (std::is_sorted(rows_.begin(), rows_.end() - 1, before)) {
    // The usual case: one row appended to a sorted selection. Its place is behind every
    // row it does not rank before, exactly where a stable sort puts it.
    const auto place = std::upper_bound(rows_.begin(), rows_.end() - 1, rows_.back(), before);
    std::rotate(place, rows_.end() - 1, rows_.end());
  } else {
    merge_sort(rows_, before);
  }
  if (rows_.size() > k_) rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(k_), rows_.end());
}

}  // namespace tarnix::cpu
