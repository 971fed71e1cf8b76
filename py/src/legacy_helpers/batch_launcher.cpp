/*
 * Plans batches for arity-templated kernel launches. Equations are ordered by a key that counts
 * how many equations share each distinct feature, so equations with the most shared anchor feature
 * run back to back. BatchScheduler checks its parallel inputs, groups candidates by arity 1 to 5,
 * orders each group with a template id built from kind and arity, and cuts the order into chunks
 * of optimal_batch_size_, which is max_blocks capped at 1024. Template batches group equations by
 * id in ascending id order before ordering and chunking each group.
 */
#include "py/src/legacy_helpers/batch_launcher.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

namespace tarnix::py::legacy {
namespace {

// Upper bound on any batch size, including the optimal size and the optional sizes.
constexpr std::uint64_t MAX_BATCH_SIZE = 1024;
constexpr const char* TEMPLATE_LENGTH_MESSAGE = "template_ids must have the same length as feature_sets";

// The views point into sets, which must outlive them.
std::vector<FeatureSetView> views_of(std::span<const FeatureSet> sets) {
  return std::vector<FeatureSetView>(sets.begin(), sets.end());
}

// Descending anchor frequency first, then anchor id, fewer distinct features, rest, unique
// features and template id; the index comes last, so no two keys tie and the order is fully
// determined.
bool key_before(const EquationOrderKey& a, const EquationOrderKey& b) {
  if (a.anchor_frequency != b.anchor_frequency) return a.anchor_frequency > b.anchor_frequency;
  if (a.anchor != b.anchor) return a.anchor < b.anchor;
  if (a.unique_features.size() != b.unique_features.size()) return a.unique_features.size() < b.unique_features.size();
  if (a.rest != b.rest) return a.rest < b.rest;
  if (a.unique_features != b.unique_features) return a.unique_features < b.unique_features;
  if (a.template_id != b.template_id) return a.template_id < b.template_id;
  return a.index < b.index;
}

/// Cuts `order` into consecutive chunks of `size` (the last may be shorter).
template <class T>
std::vector<std::vector<T>> chunks_of(std::span<const T> order, std::uint64_t size) {
  std::vector<std::vector<T>> chunks;
  // For example 5 positions with size 2 give [0,1], [2,3], [4]. A size of 0 would never advance;
  // create rejects max_blocks 0, so optimal_batch_size_ is at least 1.
  for (std::uint64_t start = 0; start < order.size(); start += size) {
    const std::uint64_t end = std::min<std::uint64_t>(order.size(), start + size);
    chunks.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(start), order.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return chunks;
}

}  // namespace

std::vector<EquationOrderKey> build_equation_order_keys(std::span<const FeatureSetView> sets,
                                                        std::span<const std::uint32_t> template_ids) {
  std::vector<EquationOrderKey> keys(sets.size());
  // Duplicates are removed before counting, so each set adds at most 1 per feature: {3,3,5} and
  // {5,7} give 3:1, 5:2, 7:1.
  std::unordered_map<std::uint32_t, std::uint64_t> frequency;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    auto& unique = keys[i].unique_features;
    unique.assign(sets[i].begin(), sets[i].end());
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    for (const std::uint32_t feature : unique) ++frequency[feature];
  }
  for (std::size_t i = 0; i < sets.size(); ++i) {
    EquationOrderKey& key = keys[i];
    key.index = i;
    // Sets beyond the end of template_ids get template id 0.
    key.template_id = i < template_ids.size() ? template_ids[i] : 0;
    // An empty set keeps anchor 0, frequency 0 and an empty rest.
    if (key.unique_features.empty()) continue;
    // Ranks features by descending frequency, ties by ascending id; the first is the anchor.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> ranked;
    ranked.reserve(key.unique_features.size());
    for (const std::uint32_t feature : key.unique_features) ranked.emplace_back(frequency[feature], feature);
    // Only frequency is compared; unique is ascending and the sort is stable, so equal frequencies
    // keep ascending ids. With the counts above, {3,5} gets anchor 5 (frequency 2) and rest [3].
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    key.anchor = ranked.front().second;
    key.anchor_frequency = ranked.front().first;
    key.rest.reserve(ranked.size() - 1);
    for (std::size_t r = 1; r < ranked.size(); ++r) key.rest.push_back(ranked[r].second);
  }
  return keys;
}

std::vector<std::uint64_t> order_equations_cache_aware(std::span<const FeatureSetView> sets,
                                                       std::span<const std::uint32_t> template_ids) {
  std::vector<EquationOrderKey> keys = build_equation_order_keys(sets, template_ids);
  std::stable_sort(keys.begin(), keys.end(), key_before);
  std::vector<std::uint64_t> order;
  order.reserve(keys.size());
  for (const auto& key : keys) order.push_back(key.index);
  return order;
}

std::uint32_t candidate_template_id(std::uint32_t kind, std::uint64_t arity) noexcept {
  // For example kind 4 and arity 3 give 4000003; kind 5000 gives 5,000,000,003, which is saturated
  // to 0xFFFFFFFF.
  const std::uint64_t id = std::uint64_t{kind} * 1000000u + arity;
  return id > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(id);
}

BatchScheduler::BatchScheduler(std::uint64_t max_blocks, std::string cuda_dll_path)
    : max_blocks_(max_blocks),
      cuda_dll_path_(std::move(cuda_dll_path)),
      optimal_batch_size_(std::min(max_blocks, MAX_BATCH_SIZE)) {}

Checked<BatchScheduler> BatchScheduler::create(std::uint64_t max_blocks, std::string cuda_dll_path) {
  if (max_blocks == 0) return std::unexpected(std::string("max_blocks must be at least 1"));
  return BatchScheduler(max_blocks, std::move(cuda_dll_path));
}

std::vector<std::uint64_t> BatchScheduler::optimal_batch_sizes() const {
  const auto capped_multiple = [this](std::uint64_t factor) {
    // Compares against 1024 / factor before multiplying so the product cannot overflow: max_blocks
    // 300 with factor 4 gives 1024, and max_blocks 100 gives sizes 100, 200, 400 and 1024.
    return max_blocks_ > MAX_BATCH_SIZE / factor ? MAX_BATCH_SIZE : max_blocks_ * factor;
  };
  std::vector<std::uint64_t> sizes = {max_blocks_, capped_multiple(2), capped_multiple(4), MAX_BATCH_SIZE};
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

Checked<std::vector<CandidateBatch>> BatchScheduler::create_batches(
    std::span<const std::uint32_t> candidate_kinds, std::span<const FeatureSet> feature_sets,
    std::span<const FeatureSet> op_sets, std::span<const FeatureSet> interaction_sets,
    std::optional<std::span<const std::vector<std::int32_t>>> ts_params) const {
  const std::size_t n = candidate_kinds.size();
  // Every per-candidate list must be exactly as long as candidate_kinds.
  if (feature_sets.size() != n || op_sets.size() != n || interaction_sets.size() != n) {
    return std::unexpected(std::string("All inputs must have same length"));
  }
  if (ts_params && ts_params->size() != feature_sets.size()) {
    return std::unexpected(std::string("ts_params must have same length as feature_sets"));
  }

  std::vector<CandidateDescriptor> candidates(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t arity = feature_sets[k].size();
    // Arity 1 needs one interaction and arity 3 needs two, following max(arity - 1, 1).
    if (arity < 1 || arity > 5) return std::unexpected(std::string("feature arity must be in [1, 5]"));
    if (op_sets[k].size() != arity || interaction_sets[k].size() != std::max<std::uint64_t>(arity - 1, 1)) {
      return std::unexpected(std::string("op/interactions lengths must match arity"));
    }
    CandidateDescriptor& candidate = candidates[k];
    candidate.features = feature_sets[k];
    candidate.ops = op_sets[k];
    candidate.interactions = interaction_sets[k];
    candidate.kind = candidate_kinds[k];
    if (ts_params) {
      const auto& params = (*ts_params)[k];
      // At most four parameters are copied; any missing ones stay 0 from the array's initializer.
      std::copy_n(params.begin(), std::min<std::size_t>(params.size(), 4), candidate.ts_params.begin());
    }
  }

  std::vector<CandidateBatch> batches;
  // Batches come out in ascending arity, and each arity scans all candidates once.
  for (std::uint64_t arity = 1; arity <= 5; ++arity) {
    std::vector<std::uint64_t> group;
    for (std::size_t k = 0; k < n; ++k) {
      if (candidates[k].features.size() == arity) group.push_back(k);
    }
    if (group.empty()) continue;
    std::vector<FeatureSetView> sets;
    std::vector<std::uint32_t> template_ids;
    sets.reserve(group.size());
    template_ids.reserve(group.size());
    for (const std::uint64_t k : group) {
      sets.emplace_back(candidates[k].features);
      template_ids.push_back(candidate_template_id(candidates[k].kind, arity));
    }
    // Order positions index into group, not candidates, hence candidates[group[position]] below.
    const std::vector<std::uint64_t> order = order_equations_cache_aware(sets, template_ids);
    for (const auto& chunk : chunks_of<std::uint64_t>(order, optimal_batch_size_)) {
      CandidateBatch batch;
      batch.arity = arity;
      batch.count = chunk.size();
      for (const std::uint64_t position : chunk) {
        const CandidateDescriptor& candidate = candidates[group[position]];
        batch.kinds.push_back(candidate.kind);
        batch.features.insert(batch.features.end(), candidate.features.begin(), candidate.features.end());
        batch.ops.insert(batch.ops.end(), candidate.ops.begin(), candidate.ops.end());
        batch.interactions.insert(batch.interactions.end(), candidate.interactions.begin(),
                                  candidate.interactions.end());
        // Each candidate adds exactly four ts_params, zeros when none were given, so the batch
        // holds 4 × count of them.
        batch.ts_params.insert(batch.ts_params.end(), candidate.ts_params.begin(), candidate.ts_params.end());
      }
      batches.push_back(std::move(batch));
    }
  }
  return batches;
}

Checked<std::vector<std::uint64_t>> BatchScheduler::order_equations(
    std::span<const FeatureSet> feature_sets, std::optional<std::span<const std::uint32_t>> template_ids) const {
  if (template_ids && template_ids->size() != feature_sets.size()) {
    return std::unexpected(std::string(TEMPLATE_LENGTH_MESSAGE));
  }
  // Without template ids an empty span is passed, so every equation gets template id 0.
  return order_equations_cache_aware(views_of(feature_sets), template_ids.value_or(std::span<const std::uint32_t>()));
}

Checked<std::vector<std::vector<std::uint64_t>>> BatchScheduler::create_equation_batches(
    std::span<const FeatureSet> feature_sets, std::optional<std::span<const std::uint32_t>> template_ids) const {
  auto order = order_equations(feature_sets, template_ids);
  if (!order) return std::unexpected(std::move(order.error()));
  return chunks_of<std::uint64_t>(*order, optimal_batch_size_);
}

Checked<std::vector<TemplateBatch>> BatchScheduler::create_template_batches(
    std::span<const FeatureSet> feature_sets, std::span<const std::uint32_t> template_ids) const {
  if (template_ids.size() != feature_sets.size()) return std::unexpected(std::string(TEMPLATE_LENGTH_MESSAGE));
  std::map<std::uint32_t, std::vector<std::uint64_t>> groups;
  // std::map iterates in ascending template id, which fixes the batch order.
  for (std::size_t i = 0; i < feature_sets.size(); ++i) groups[template_ids[i]].push_back(i);

  std::vector<TemplateBatch> batches;
  for (const auto& [template_id, members] : groups) {
    std::vector<FeatureSetView> sets;
    sets.reserve(members.size());
    for (const std::uint64_t i : members) sets.emplace_back(feature_sets[i]);
    // All members share one template id, so none is passed; the positions are local to members and
    // are mapped back to original indices on the next line.
    std::vector<std::uint64_t> order = order_equations_cache_aware(sets, {});
    for (std::uint64_t& position : order) position = members[position];
    for (auto& chunk : chunks_of<std::uint64_t>(order, optimal_batch_size_)) {
      batches.push_back({template_id, std::move(chunk)});
    }
  }
  return batches;
}

}  // namespace tarnix::py::legacy
