/*
 * Builds, checks and exposes compiled scoring plans. from_parts assembles a plan without checks,
 * and validate then walks the header, metrics, rank block and each chunk in order, requiring the
 * chunks to tile output rows and the combination index buffer contiguously. abi_view hands out raw
 * pointers into the plan's own arrays. CombinationDescriptorSource expands feature orders into
 * combination words. DescriptorBatchSource and DescriptorBatchIter copy slices of a validated
 * plan's buffer in bounded batches, holding chunks and words through shared pointers so iteration
 * does not depend on the plan staying alive.
 */
#include "orchestrator/src/plan/plan.h"

#include <algorithm>
#include <set>

#include "orchestrator/src/config.h"
#include "orchestrator/src/plan/combos.h"

namespace tarnix::orchestrator {
namespace {

// ABI count fields are 32-bit, so every array size must stay strictly below 2^32; abi_view then
// narrows chunk and shape hint counts without loss.
constexpr std::uint64_t ABI_COUNT_LIMIT = std::uint64_t{1} << 32;

// Any id in the closed range between the two constants counts as known.
bool is_known_metric(std::uint32_t id) { return id >= METRIC_PEARSON && id <= METRIC_R2; }

}  // namespace

bool is_mi_ladder_bins(std::uint32_t bins) { return std::ranges::find(MI_BIN_LADDER, bins) != MI_BIN_LADDER.end(); }

CombinationDescriptorSource::CombinationDescriptorSource(std::vector<std::uint32_t> unary,
                                                         std::vector<std::uint32_t> higher) {
  // Compares before either vector is moved from; equal orders then share one pointer, which
  // shares_orders reports.
  const bool same = unary == higher;
  unary_ = std::make_shared<const std::vector<std::uint32_t>>(std::move(unary));
  higher_ = same ? unary_ : std::make_shared<const std::vector<std::uint32_t>>(std::move(higher));
}

std::vector<std::uint32_t> CombinationDescriptorSource::materialize(std::span<const ChunkDescriptor> chunks) const {
  std::uint64_t total = 0;
  for (const ChunkDescriptor& chunk : chunks) {
    // Saturating arithmetic keeps the reservation hint from wrapping to a small number when arity
    // times count overflows.
    total = saturating_add(total, saturating_mul(chunk.arity, chunk.combination_count));
  }
  std::vector<std::uint32_t> words;
  words.reserve(static_cast<std::size_t>(total));
  for (const ChunkDescriptor& chunk : chunks) {
    const std::vector<std::uint32_t>& order = chunk.arity == 1 ? *unary_ : *higher_;
    // A chunk needing more distinct positions than its order has yields no tuple at all, and a
    // zero count asks for none.
    if (chunk.arity > order.size() || chunk.combination_count == 0) continue;
    LexicographicSubsets tuples(order.size(), chunk.arity);
    // Stops at combination_count tuples or when the subsets run out. Example: an order of 4 with
    // arity 2 has only 6 tuples, so a count of 10 emits 6 tuples, that is 12 words.
    for (std::uint64_t emitted = 0; emitted < chunk.combination_count && tuples.has_value(); ++emitted) {
      // Positions index into the order. For order {7, 3, 2, 8}, the tuple {0, 2} writes the
      // features 7 and 2.
      for (std::size_t p : tuples.positions()) words.push_back(order[p]);
      tuples.advance();
    }
  }
  return words;
}

std::optional<DescriptorBatch> DescriptorBatchIter::next() {
  const std::vector<ChunkDescriptor>& chunks = *chunks_;
  // Skips finished chunks, including any with a zero count, and resets the per-chunk progress
  // before the next one.
  while (chunk_index_ < chunks.size() && emitted_ >= chunks[chunk_index_].combination_count) {
    ++chunk_index_;
    emitted_ = 0;
  }
  if (chunk_index_ >= chunks.size()) return std::nullopt;

  const ChunkDescriptor& chunk = chunks[chunk_index_];
  const std::uint64_t arity = chunk.arity;
  // The batch size is the whole combinations that fit the word limit, but at least one. Example:
  // arity 3 gives 349525 combinations, or 1048575 words. Arity is nonzero here because validate
  // refuses zero-arity chunks.
  const std::uint64_t per_batch = std::max<std::uint64_t>(1, word_limit_ / arity);
  const std::uint64_t take = std::min(per_batch, chunk.combination_count - emitted_);
  // Reads straight from the shared buffer at the chunk's descriptor offset. The range is in bounds
  // only because validate checked each chunk's end against the buffer size.
  const std::uint32_t* first = storage_.data() + chunk.descriptor_offset + emitted_ * arity;

  // The batch's row offset is the chunk's first row plus the combinations already emitted, so
  // consecutive batches cover consecutive rows.
  DescriptorBatch batch{std::vector<std::uint32_t>(first, first + take * arity), chunk,
                        chunk.output_row_offset + emitted_};
  emitted_ += take;
  return batch;
}

Result<DescriptorBatchIter> DescriptorBatchSource::descriptor_batches() const {
  // Every chunk is checked before any iterator exists, so a walk never starts on a plan it would
  // have to refuse midway.
  for (const ChunkDescriptor& chunk : *chunks_) {
    if (chunk.arity > DESCRIPTOR_BATCH_WORD_LIMIT) {
      return invalid_plan("descriptor batch word limit is smaller than plan arity");
    }
  }
  return DescriptorBatchIter(chunks_, storage_);
}

CompiledPlan CompiledPlan::from_parts(std::uint32_t backend_kind, std::uint64_t sample_count,
                                      std::uint32_t feature_count, std::uint32_t max_arity,
                                      std::vector<std::uint32_t> combo_words, std::vector<std::uint32_t> metric_ids,
                                      std::vector<ChunkDescriptor> chunks, std::vector<ShapeHint> shape_hints,
                                      const RankBlock& rank, const SignificanceBlock& significance) {
  CompiledPlan plan;
  // Always stamps the current ABI version; set_abi_version is the only way to carry another.
  plan.abi_version_ = ABI_VERSION;
  plan.backend_kind_ = backend_kind;
  plan.max_arity_ = max_arity;
  plan.sample_count_ = sample_count;
  plan.feature_count_ = feature_count;
  // A set deduplicates family kinds, so family_count is the number of distinct kinds rather than
  // the number of chunks.
  std::set<std::uint32_t> families;
  for (const ChunkDescriptor& chunk : chunks) families.insert(chunk.family_kind);
  plan.family_count_ = static_cast<std::uint32_t>(families.size());
  plan.metric_ids_ = std::move(metric_ids);
  plan.chunks_ = std::move(chunks);
  plan.shape_hints_ = std::move(shape_hints);
  plan.storage_ = DescriptorStorage(std::move(combo_words));
  plan.rank_ = rank;
  plan.significance_ = significance;
  return plan;
}

Status CompiledPlan::validate() const {
  // Checks run cheapest first and return the first failure, so a plan with several defects reports
  // only the earliest.
  if (abi_version_ != ABI_VERSION) return invalid_plan("ABI version mismatch");
  // Backend kinds are accepted only in the closed range from BACKEND_CORE to BACKEND_METAL.
  if (backend_kind_ < BACKEND_CORE || backend_kind_ > BACKEND_METAL) return invalid_plan("unknown backend kind");
  if (sample_count_ == 0) return invalid_plan("plan has no samples");
  if (feature_count_ == 0) return invalid_plan("plan has no features");
  if (max_arity_ == 0) return invalid_plan("plan max arity is zero");
  if (max_arity_ > feature_count_) return invalid_plan("plan max arity exceeds feature count");
  if (metric_ids_.empty()) return invalid_plan("plan has no metrics");
  if (metric_ids_.size() >= ABI_COUNT_LIMIT) return invalid_plan("plan has too many metrics for the ABI");
  if (!std::ranges::all_of(metric_ids_, is_known_metric)) return invalid_plan("plan contains an unknown metric");
  if (chunks_.empty()) return invalid_plan("plan has no chunks");
  if (shape_hints_.empty()) return invalid_plan("plan has no shape hints");
  if (chunks_.size() >= ABI_COUNT_LIMIT) return invalid_plan("plan has too many chunks for the ABI");
  if (shape_hints_.size() >= ABI_COUNT_LIMIT) return invalid_plan("plan has too many shape hints for the ABI");
  // Together with the per-chunk family check below, this requires every chunk to be continuous.
  if (family_count_ != 1) return invalid_plan("continuous plan must declare exactly one family");
  // The rank block is checked only when top_k is nonzero; a zero top_k skips both checks.
  if (rank_.top_k != 0) {
    if (std::ranges::find(metric_ids_, rank_.primary_metric) == metric_ids_.end()) {
      return invalid_plan("rank primary metric is not in the plan metric set");
    }
    if (rank_.include_ties != 0) return unsupported("rank.include_ties is unsupported");
  }

  // Running totals: row_offset and word_offset are where the next chunk must start, and
  // largest_arity is compared with the declared maximum after the loop.
  const std::span<const std::uint32_t> words = storage_.words();
  std::uint64_t row_offset = 0;
  std::uint64_t word_offset = 0;
  std::uint32_t largest_arity = 0;
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const ChunkDescriptor& chunk = chunks_[i];
    largest_arity = std::max(largest_arity, chunk.arity);
    if (chunk.arity == 0) return invalid_plan("chunk arity is zero");
    if (chunk.arity > max_arity_) return invalid_plan("chunk arity exceeds plan max arity");
    if (chunk.family_kind != FAMILY_CONTINUOUS) return invalid_plan("compiled scoring chunks must be continuous");
    if (chunk.combination_count == 0) return invalid_plan("chunk has no combinations");
    if (chunk.descriptor_count != chunk.combination_count) {
      return invalid_plan("chunk descriptor count does not match combination count");
    }
    // Chunks must tile both ranges without gaps. Example: chunk 0 with arity 2 and 3 combinations
    // covers rows 0..3 and words 0..6, so chunk 1 must start at row 3 and word 6.
    if (chunk.output_row_offset != row_offset) return invalid_plan("chunk output row range is not contiguous");
    if (chunk.descriptor_offset != word_offset) return invalid_plan("chunk descriptor range is not contiguous");
    if (chunk.chunk_id != i) return invalid_plan("chunk id does not match chunk order");
    if (chunk.shape_hint_index >= shape_hints_.size()) return invalid_plan("chunk shape hint index is out of range");
    const std::uint32_t bins = shape_hints_[chunk.shape_hint_index].mi_bins;
    // Bins must lie on the ladder, and the Metal backend additionally refuses ladder values above
    // 48, that is 64 and 96.
    if (!is_mi_ladder_bins(bins) || (backend_kind_ == BACKEND_METAL && bins > 48)) {
      return invalid_plan("chunk has an unsupported MI shape hint");
    }
    std::uint64_t chunk_words;
    std::uint64_t end_word;
    // Overflow-checked arithmetic so a huge arity times count cannot wrap into a range that seems
    // to fit the buffer.
    if (__builtin_mul_overflow(std::uint64_t{chunk.arity}, chunk.combination_count, &chunk_words) ||
        __builtin_add_overflow(word_offset, chunk_words, &end_word)) {
      return invalid_plan("chunk descriptor range overflows");
    }
    if (end_word > words.size()) return invalid_plan("chunk exceeds combo index buffer");
    // Both casts are exact because end_word was just checked against the buffer size.
    const auto chunk_span = words.subspan(static_cast<std::size_t>(word_offset), static_cast<std::size_t>(chunk_words));
    // Every word must name a feature index below feature_count.
    if (std::ranges::any_of(chunk_span, [&](std::uint32_t f) { return f >= feature_count_; })) {
      return invalid_plan("chunk references a feature outside the matrix");
    }
    std::uint64_t next_row;
    if (__builtin_add_overflow(row_offset, chunk.combination_count, &next_row)) {
      return invalid_plan("chunk output row range overflows");
    }
    row_offset = next_row;
    word_offset = end_word;
  }
  // The declared maximum must be reached by some chunk, not merely bound them.
  if (largest_arity != max_arity_) return invalid_plan("plan max arity does not match its chunks");
  // Words beyond the last chunk are refused, so the buffer holds exactly the planned descriptors.
  if (word_offset != words.size()) return invalid_plan("combo index buffer contains unplanned descriptors");
  return {};
}

PlanAbiView CompiledPlan::abi_view() const {
  // Value-initialised, so any view field not set below is zero.
  PlanAbiView view{};
  view.abi_version = abi_version_;
  view.backend_kind = backend_kind_;
  view.flags = flags_;
  view.max_arity = max_arity_;
  view.sample_count = sample_count_;
  view.feature_count = feature_count_;
  view.family_count = family_count_;
  view.combo_index = storage_.data();
  view.combo_index_len = storage_.size();
  view.metric_ids = metric_ids_.data();
  view.metric_count = metric_ids_.size();
  view.chunks = chunks_.data();
  view.chunk_count = static_cast<std::uint32_t>(chunks_.size());
  view.shape_hints = shape_hints_.data();
  view.shape_hint_count = static_cast<std::uint32_t>(shape_hints_.size());
  view.rank = rank_;
  view.significance = significance_;
  view.descriptor_generation = 0;
  return view;
}

DescriptorBatchSource CompiledPlan::descriptor_batch_source_validated() const {
  // Copies the chunk list into a new shared array but shares the word buffer, so the source stays
  // usable after the plan is gone.
  return DescriptorBatchSource(chunks_, storage_);
}

Result<DescriptorBatchIter> CompiledPlan::descriptor_batches_validated() const {
  return descriptor_batch_source_validated().descriptor_batches();
}

}  // namespace tarnix::orchestrator
