/*
 * Enumerates interactions, each made of two (feature, operator) pairs and a type id, as nested
 * counters that work like an odometer, with interact_type turning fastest. The cursor fields live
 * in the scheduler, so each generate_batch call resumes where the previous one stopped. Each
 * candidate is turned into a canonical key, with symmetric types putting the smaller pair first.
 * The key is inserted into the hash set of seen keys, and only a newly inserted key is emitted.
 * reset, which the constructor also calls, empties that set and rewinds the cursor.
 */
#include "py/src/legacy_helpers/smart_scheduler.h"

#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace tarnix::py::legacy {
namespace {

// Mixes all 64 bits with xor-shift and multiply rounds, so that nearby inputs scatter across the
// hash range.
std::uint64_t mix(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Entries of one batch whose five lists fit in physical memory together; a larger batch is
// refused before any allocation is attempted.
std::uint64_t reservable_entries() noexcept {
  // If physical memory cannot be queried, the only limit left is the vector's max_size. For
  // example, with 16 GiB of memory the limit is 2^34 / 40 = 429496729 entries.
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  const std::uint64_t max_entries = std::vector<std::uint64_t>().max_size();
  if (pages <= 0 || page_size <= 0) return max_entries;
  const std::uint64_t bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  return std::min(max_entries, bytes / (5 * sizeof(std::uint64_t)));
}

// Only these four type ids ignore the order of the two pairs; every other type keeps the order as
// given.
bool is_symmetric(std::uint64_t interact_type) noexcept {
  return interact_type == 0 || interact_type == 1 || interact_type == 4 || interact_type == 5;
}

}  // namespace

std::size_t InteractionKeyHash::operator()(const InteractionKey& key) const noexcept {
  std::uint64_t h = 0;
  for (const std::uint64_t word : key) h = mix(h + 0x9E3779B97F4A7C15ull + word);
  return static_cast<std::size_t>(h);
}

// Keys are laid out as feature, op, feature, op, type. For example, type 0 with (feature 3, op 1)
// and (feature 2, op 0) becomes {2, 0, 3, 1, 0}, while type 2 keeps {3, 1, 2, 0, 2}.
InteractionKey interaction_key(std::uint64_t feature_a, std::uint64_t feature_b, std::uint64_t op_a,
                               std::uint64_t op_b, std::uint64_t interact_type) noexcept {
  const bool swap = is_symmetric(interact_type) &&
                    (feature_b < feature_a || (feature_b == feature_a && op_b < op_a));
  if (swap) return {feature_b, op_b, feature_a, op_a, interact_type};
  return {feature_a, op_a, feature_b, op_b, interact_type};
}

SmartScheduler::SmartScheduler(std::uint64_t n_features, std::uint64_t n_ops, std::uint64_t n_interact_types) noexcept
    : n_features_(n_features), n_ops_(n_ops), n_interact_types_(n_interact_types) {
  reset();
}

void SmartScheduler::reset() noexcept {
  seen_.clear();
  const bool empty = n_features_ < 2 || n_ops_ == 0 || n_interact_types_ == 0;
  // Setting feature_a_ to n_features_ makes the generate_batch loop condition false at once, so
  // every batch is empty.
  feature_a_ = empty ? n_features_ : 0;
  feature_b_ = 1;
  op_a_ = 0;
  op_b_ = 0;
  interact_type_ = 0;
}

void SmartScheduler::advance() noexcept {
  if (++interact_type_ < n_interact_types_) return;
  interact_type_ = 0;
  if (++op_b_ < n_ops_) return;
  op_b_ = 0;
  if (++op_a_ < n_ops_) return;
  op_a_ = 0;
  if (++feature_b_ < n_features_) return;
  // When feature_b_ wraps, the next row restarts it at the new feature_a_ + 1, so feature_b_
  // always stays above feature_a_. With 3 features the pairs run (0,1), (0,2), (1,2), and then 1 +
  // 2 >= 3 marks the cursor exhausted.
  const std::uint64_t a = feature_a_;
  feature_a_ = a + 1;
  feature_b_ = a + 2;
  if (feature_b_ >= n_features_) feature_a_ = n_features_;
}

std::optional<SmartBatch> SmartScheduler::generate_batch(std::uint64_t batch_size) {
  SmartBatch batch;
  // A zero-size request returns an empty batch and leaves the cursor untouched.
  if (batch_size == 0) return batch;
  // The caller's batch size is reserved up front; a size that cannot be held is refused
  // rather than attempted.
  if (batch_size > reservable_entries()) return std::nullopt;
  // Allocation failures are caught before the cursor moves, so a refused batch changes nothing.
  try {
    for (auto* list : {&batch.feature_a, &batch.feature_b, &batch.op_a, &batch.op_b, &batch.interact_type}) {
      list->reserve(batch_size);
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  std::uint64_t emitted = 0;
  // The cursor advances whether or not the key was new. The loop ends when the batch is full or
  // the enumeration is exhausted, which gives a short final batch.
  while (emitted < batch_size && feature_a_ < n_features_) {
    const InteractionKey key = interaction_key(feature_a_, feature_b_, op_a_, op_b_, interact_type_);
    if (seen_.insert(key).second) {
      batch.feature_a.push_back(feature_a_);
      batch.feature_b.push_back(feature_b_);
      batch.op_a.push_back(op_a_);
      batch.op_b.push_back(op_b_);
      batch.interact_type.push_back(interact_type_);
      ++emitted;
    }
    advance();
  }
  return batch;
}

}  // namespace tarnix::py::legacy
