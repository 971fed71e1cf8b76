#pragma once

// Launch planning for arity-templated kernels: candidates grouped into single-arity batches,
// and equations ordered so that consecutive ones share features.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "py/src/legacy_helpers/checked.h"

namespace tarnix::py::legacy {

using FeatureSet = std::vector<std::uint32_t>;
using FeatureSetView = std::span<const std::uint32_t>;

/// One candidate of `create_batches`, carried as given.
struct CandidateDescriptor {
  std::vector<std::uint32_t> features;      // arity entries, 1 to 5
  std::vector<std::uint32_t> ops;           // arity entries
  std::vector<std::uint32_t> interactions;  // max(arity - 1, 1) entries
  std::array<std::int32_t, 4> ts_params{};  // missing positions 0, extra values dropped
  std::uint32_t kind = 0;
};

/// The sort key of one equation in the cache-aware order.
struct EquationOrderKey {
  std::vector<std::uint32_t> unique_features;  // ascending, no duplicates
  std::vector<std::uint32_t> rest;             // without the anchor, by descending frequency then id
  std::uint64_t index = 0;
  std::uint64_t anchor_frequency = 0;
  std::uint32_t template_id = 0;
  std::uint32_t anchor = 0;
};

/// One key per set; a set's template id is `template_ids[i]` when i is inside the list, else 0.
[[nodiscard]] std::vector<EquationOrderKey> build_equation_order_keys(std::span<const FeatureSetView> sets,
                                                                      std::span<const std::uint32_t> template_ids);

/// Indices of `sets` in launch order: equations sharing the most common feature run back
/// to back, smaller ones first, then by the rest of their footprint and their template id.
[[nodiscard]] std::vector<std::uint64_t> order_equations_cache_aware(std::span<const FeatureSetView> sets,
                                                                     std::span<const std::uint32_t> template_ids);

/// The template id under which `create_batches` orders a candidate: kind × 1,000,000 + arity,
/// saturated to the unsigned 32-bit range.
[[nodiscard]] std::uint32_t candidate_template_id(std::uint32_t kind, std::uint64_t arity) noexcept;

/// One single-arity batch of candidates, flattened in candidate order.
struct CandidateBatch {
  std::vector<std::uint32_t> kinds;
  std::vector<std::uint32_t> features;
  std::vector<std::uint32_t> ops;
  std::vector<std::uint32_t> interactions;
  std::vector<std::int32_t> ts_params;
  std::uint64_t arity = 0;
  std::uint64_t count = 0;
};

/// One batch of equation indices sharing a template id.
struct TemplateBatch {
  std::uint32_t template_id = 0;
  std::vector<std::uint64_t> indices;
};

class BatchScheduler {
 public:
  /// Fails when `max_blocks` is 0, which leaves no room to batch anything.
  [[nodiscard]] static Checked<BatchScheduler> create(std::uint64_t max_blocks, std::string cuda_dll_path);

  [[nodiscard]] std::uint64_t max_blocks() const noexcept { return max_blocks_; }
  [[nodiscard]] std::uint64_t optimal_batch_size() const noexcept { return optimal_batch_size_; }
  [[nodiscard]] const std::string& cuda_dll_path() const noexcept { return cuda_dll_path_; }
  /// max_blocks, min(2·max_blocks, 1024), min(4·max_blocks, 1024) and 1024, ascending, distinct.
  [[nodiscard]] std::vector<std::uint64_t> optimal_batch_sizes() const;

  [[nodiscard]] Checked<std::vector<CandidateBatch>> create_batches(
      std::span<const std::uint32_t> candidate_kinds, std::span<const FeatureSet> feature_sets,
      std::span<const FeatureSet> op_sets, std::span<const FeatureSet> interaction_sets,
      std::optional<std::span<const std::vector<std::int32_t>>> ts_params) const;
  [[nodiscard]] Checked<std::vector<std::uint64_t>> order_equations(
      std::span<const FeatureSet> feature_sets, std::optional<std::span<const std::uint32_t>> template_ids) const;
  [[nodiscard]] Checked<std::vector<std::vector<std::uint64_t>>> create_equation_batches(
      std::span<const FeatureSet> feature_sets, std::optional<std::span<const std::uint32_t>> template_ids) const;
  [[nodiscard]] Checked<std::vector<TemplateBatch>> create_template_batches(
      std::span<const FeatureSet> feature_sets, std::span<const std::uint32_t> template_ids) const;

 private:
  BatchScheduler(std::uint64_t max_blocks, std::string cuda_dll_path);

  std::uint64_t max_blocks_;
  std::string cuda_dll_path_;
  std::uint64_t optimal_batch_size_;
};

}  // namespace tarnix::py::legacy
