#pragma once

// Hands out pairwise interactions on demand, continuing one enumeration across calls and
// never handing out the same interaction twice until reset.

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

namespace tarnix::py::legacy {

/// The five parallel lists of one batch, in the cursor's own order.
struct SmartBatch {
  std::vector<std::uint64_t> feature_a;
  std::vector<std::uint64_t> feature_b;
  std::vector<std::uint64_t> op_a;
  std::vector<std::uint64_t> op_b;
  std::vector<std::uint64_t> interact_type;
};

/// Two (feature, operator) pairs and the interaction type; symmetric types store the
/// smaller pair first.
using InteractionKey = std::array<std::uint64_t, 5>;

struct InteractionKeyHash {
  std::size_t operator()(const InteractionKey& key) const noexcept;
};

[[nodiscard]] InteractionKey interaction_key(std::uint64_t feature_a, std::uint64_t feature_b, std::uint64_t op_a,
                                             std::uint64_t op_b, std::uint64_t interact_type) noexcept;

class SmartScheduler {
 public:
  /// With fewer than two features, no operators or no interaction types there is nothing to
  /// enumerate: the scheduler starts (and resets to) exhausted.
  SmartScheduler(std::uint64_t n_features, std::uint64_t n_ops, std::uint64_t n_interact_types) noexcept;

  /// The next `batch_size` unseen interactions (fewer at the end of the enumeration); none
  /// when room for `batch_size` entries cannot be reserved (more than physical memory holds,
  /// or the allocation fails), in which case nothing changes.
  [[nodiscard]] std::optional<SmartBatch> generate_batch(std::uint64_t batch_size);
  [[nodiscard]] std::uint64_t count_seen() const noexcept { return seen_.size(); }
  void reset() noexcept;

 private:
  void advance() noexcept;

  std::uint64_t n_features_;
  std::uint64_t n_ops_;
  std::uint64_t n_interact_types_;
  // Cursor: the next interaction to consider.
  std::uint64_t feature_a_ = 0;
  std::uint64_t feature_b_ = 1;
  std::uint64_t op_a_ = 0;
  std::uint64_t op_b_ = 0;
  std::uint64_t interact_type_ = 0;
  std::unordered_set<InteractionKey, InteractionKeyHash> seen_;
};

}  // namespace tarnix::py::legacy
