/*
 * Turns an engine configuration and two feature orders into a validated compiled plan for scoring
 * combinations of continuous features, and estimates the device memory that plan needs.
 * prepare_continuous_execution_for_feature_orders takes these steps in order. It builds one chunk
 * and one shape hint per arity and checks the host storage. Then it materializes the index words
 * through CombinationDescriptorSource and checks the device budget with
 * continuous_plan_device_footprint_bytes_for_rank. Finally it stamps the result with a fresh
 * descriptor generation. Generations come from one process-wide atomic counter shared by every
 * preparation, and validate_rank_override checks a ranking request against a finished plan.
 */
#include "orchestrator/src/continuous.h"

#include <algorithm>
#include <vector>

#include "orchestrator/src/plan/combos.h"

namespace tarnix::orchestrator {

// Starts at 1 so the first generation handed out is non-zero. The counter reaches 0 again only
// after wrapping, and take_descriptor_generation skips that value.
constinit std::atomic<std::uint64_t> NEXT_DESCRIPTOR_GENERATION{1};

namespace {

// Largest unranked candidate storage preparation accepts on the host (512 MiB).
constexpr std::uint64_t HOST_CANDIDATE_STORAGE_LIMIT = 536870912;
// Converts the megabyte budget from the configuration into bytes.
constexpr std::uint64_t MIB = 1048576;

// CUDA and ROCm get a 256-lane group that carries the chunk arity, and Metal gets a 128-lane
// group. Every other kind, including the CPU core kind, gets a one-lane shape with arity 1 and
// zero tuning. Family kind and MI bins are set the same way for all kinds.
ShapeHint shape_hint_for(std::uint32_t backend_kind, std::uint32_t arity, std::uint32_t mi_bins) {
  ShapeHint hint{};
  switch (backend_kind) {
    case BACKEND_CUDA:
    case BACKEND_ROCM:
      hint.group_size = 256;
      hint.arity = arity;
      hint.group_multiplier = 2;
      hint.tuning_percent = 90;
      break;
    case BACKEND_METAL:
      hint.group_size = 128;
      hint.arity = arity;
      hint.group_multiplier = 1;
      hint.tuning_percent = 80;
      break;
    default:
      hint.group_size = 1;
      hint.arity = 1;
      hint.group_multiplier = 1;
      hint.tuning_percent = 0;
      break;
  }
  hint.family_kind = FAMILY_CONTINUOUS;
  hint.mi_bins = mi_bins;
  return hint;
}

// Clamps a binomial count into 64 bits; e.g. C(100000, 5) is far above 2^64 and becomes
// UINT64_MAX, which the per-arity budget then caps.
std::uint64_t to_u64_saturating(UInt128 value) {
  return value > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t take_descriptor_generation() {
  for (;;) {
    // Relaxed order suffices because only the uniqueness of each value matters. A 0 appears only
    // after the counter wraps, and the loop then draws again.
    const std::uint64_t generation = NEXT_DESCRIPTOR_GENERATION.fetch_add(1, std::memory_order_relaxed);
    if (generation != 0) return generation;
  }
}

std::uint32_t mi_shape_bins(std::uint64_t sample_count, std::uint32_t requested, std::uint32_t max_bins) {
  // The upper clamp bound is raised to at least 2 so that a max_bins below 2 cannot make the range
  // empty, since clamp needs lo <= hi.
  const std::uint32_t b = std::clamp<std::uint32_t>(requested, 2, std::max<std::uint32_t>(max_bins, 2));
  std::uint32_t bins = 2;
  for (std::uint32_t v : MI_BIN_LADDER) {
    // Each ladder value at most b that has at least 8*v*v samples overwrites bins, so the last
    // qualifying value in ladder order wins; e.g. 1000 samples admit only values up to 11. With no
    // qualifying value, bins stays 2.
    if (v <= b && sample_count >= std::uint64_t{8} * v * v) bins = v;
  }
  return bins;
}

Result<LaunchProtocol> PreparedContinuousExecution::try_launch_protocol() const {
  // Keeps the plan's own rank and significance blocks; assemble_launch_protocol in the executor is
  // the path that replaces them.
  LaunchProtocol protocol = plan.abi_view();
  protocol.flags |= PLAN_FLAG_DESCRIPTOR_GENERATION;
  protocol.descriptor_generation = descriptor_generation;
  return protocol;
}

Result<PreparedContinuousExecution> prepare_continuous_execution_for_feature_orders(
    const EngineConfig& config, std::uint64_t sample_count, std::uint32_t feature_count,
    std::span<const std::uint32_t> unary_order, std::span<const std::uint32_t> higher_order, bool include_unary,
    bool request_device_significance) {
  // Relies on the backend kinds being numbered with Metal as the highest accepted value.
  if (config.backend > BACKEND_METAL) {
    return unsupported("continuous v1 execution currently supports CPU, CUDA, ROCm, and Metal");
  }
  // A backend of 0 selects the CPU core kind, so the bins cap and the shape hints below use the
  // resolved kind.
  const std::uint32_t backend_kind = config.backend == 0 ? BACKEND_CORE : config.backend;
  const std::uint32_t max_bins = max_mi_bins_for_backend(backend_kind);
  std::vector<std::uint32_t> metric_ids = config.metric_ids;

  if (sample_count == 0) return invalid_plan("continuous plan requires samples");
  if (feature_count == 0) return invalid_plan("continuous plan requires features");
  if (config.budget.max_comb_size == 0) return invalid_plan("continuous plan requires non-zero max arity");
  if (metric_ids.empty()) return invalid_plan("continuous plan requires metrics");
  // Both orders must name distinct, in-range features before any binomial count is taken from
  // their sizes.
  TARNIX_TRY_VOID(validate_feature_order(unary_order, feature_count));
  TARNIX_TRY_VOID(validate_feature_order(higher_order, feature_count));

  const std::uint32_t shape_bins = mi_shape_bins(sample_count, config.mi_bins, max_bins);

  std::vector<ChunkDescriptor> chunks;
  std::vector<ShapeHint> hints;
  std::uint64_t total_candidates = 0;
  std::uint64_t total_words = 0;
  const std::uint32_t top_arity = std::min(feature_count, config.budget.max_comb_size);
  for (std::uint32_t arity = include_unary ? 1 : 2; arity <= top_arity; ++arity) {
    // Arity 1 draws from the unary order and every higher arity from the higher order; e.g. 5
    // higher-order features at arity 3 give C(5,3) = 10, cut to max_combinations_per_k when that
    // is smaller.
    const std::span<const std::uint32_t> order = arity == 1 ? unary_order : higher_order;
    const std::uint64_t available = to_u64_saturating(binomial_saturating_u128(order.size(), arity));
    const std::uint64_t count = std::min(config.budget.max_combinations_per_k, available);
    // An arity whose order is too short yields 0 and gets no chunk, hint or id, so chunk ids and
    // hint indices stay dense.
    if (count == 0) continue;

    std::uint64_t chunk_words;
    std::uint64_t next_words;
    // Each combination takes arity index words. Both sums are checked before anything is pushed
    // for this arity.
    if (__builtin_mul_overflow(count, std::uint64_t{arity}, &chunk_words) ||
        __builtin_add_overflow(total_words, chunk_words, &next_words)) {
      return invalid_plan("continuous descriptor count overflows");
    }
    hints.push_back(shape_hint_for(backend_kind, arity, shape_bins));

    ChunkDescriptor chunk{};
    chunk.arity = arity;
    chunk.family_kind = FAMILY_CONTINUOUS;
    chunk.shape_hint_index = static_cast<std::uint32_t>(hints.size() - 1);
    // Chunks are laid back to back; e.g. with 10 unary and 45 pair candidates, the pair chunk
    // starts at row 10 and at word 10, and its words end at 100.
    chunk.output_row_offset = total_candidates;
    chunk.combination_count = count;
    chunk.chunk_id = static_cast<std::uint32_t>(chunks.size());
    chunk.descriptor_offset = total_words;
    chunk.descriptor_count = count;
    chunks.push_back(chunk);

    std::uint64_t next_candidates;
    if (__builtin_add_overflow(total_candidates, count, &next_candidates)) {
      return invalid_plan("continuous candidate count overflows");
    }
    total_candidates = next_candidates;
    total_words = next_words;
  }
  if (chunks.empty()) return invalid_plan("continuous plan generated no chunks");
  // The highest arity that produced a chunk; it can be below top_arity when that arity had no
  // combinations.
  const std::uint32_t max_arity = chunks.back().arity;

  // The unranked table and the index buffer must fit the host before anything is materialized.
  {
    std::uint64_t row_bytes;
    std::uint64_t table_bytes;
    std::uint64_t word_bytes;
    std::uint64_t storage_bytes;
    // Each row is estimated at 4 bytes per arity slot and per metric, plus 20; e.g. arity 3 and 2
    // metrics give 40 bytes, so a million candidates need 40 MB plus 4 bytes per index word.
    const bool overflows =
        __builtin_add_overflow(std::uint64_t{max_arity}, std::uint64_t{metric_ids.size()}, &row_bytes) ||
        __builtin_mul_overflow(row_bytes, std::uint64_t{4}, &row_bytes) ||
        __builtin_add_overflow(row_bytes, std::uint64_t{20}, &row_bytes) ||
        __builtin_mul_overflow(total_candidates, row_bytes, &table_bytes) ||
        __builtin_mul_overflow(total_words, std::uint64_t{4}, &word_bytes) ||
        __builtin_add_overflow(table_bytes, word_bytes, &storage_bytes);
    if (overflows || storage_bytes > HOST_CANDIDATE_STORAGE_LIMIT) {
      return unsupported("unranked continuous candidate storage exceeds the host-memory budget");
    }
  }

  const CombinationDescriptorSource source(std::vector<std::uint32_t>(unary_order.begin(), unary_order.end()),
                                           std::vector<std::uint32_t>(higher_order.begin(), higher_order.end()));
  // Runs only after the size check, so an oversize request fails before the index buffer is
  // allocated.
  std::vector<std::uint32_t> words = source.materialize(chunks);
  CompiledPlan plan = CompiledPlan::from_parts(backend_kind, sample_count, feature_count, max_arity, std::move(words),
                                               std::move(metric_ids), std::move(chunks), std::move(hints),
                                               RankBlock{}, SignificanceBlock{});

  // Device significance is attached only for CUDA with a positive test count; other kinds keep the
  // empty block.
  if (request_device_significance && backend_kind == BACKEND_CUDA && config.permutation_tests > 0) {
    SignificanceBlock significance{};
    significance.permutation_tests = config.permutation_tests;
    significance.permutation_seed = config.random_seed_key;
    plan.set_significance(significance);
  }
  std::uint32_t flags = 0;
  if (config.mi_approximate) flags |= PLAN_FLAG_MI_APPROXIMATE;
  if (config.compile_flags.graph) flags |= PLAN_FLAG_GRAPH;
  // Replaces the whole flag set, so only the graph and approximate-MI bits can be set here; the
  // generation bit is added at launch.
  plan.set_flags(flags);
  TARNIX_TRY_VOID(plan.validate());

  PreparedContinuousExecution prepared{};
  // Checked against the unranked footprint (top_k 0). A zero budget or a non-GPU kind skips the
  // check and leaves budget_enforced false.
  if (is_gpu_backend(backend_kind) && config.budget.vram_budget_mb > 0) {
    const std::uint64_t budget_bytes = saturating_mul(config.budget.vram_budget_mb, MIB);
    if (continuous_plan_device_footprint_bytes_for_rank(sample_count, feature_count, plan, 0) > budget_bytes) {
      return unsupported("continuous plan device footprint exceeds budget.vram_budget_mb");
    }
    prepared.budget_enforced = true;
    prepared.budget_bytes = budget_bytes;
  }
  std::uint64_t candidate_count = 0;
  // Summed again from the plan with saturation; the result equals total_candidates, which was
  // already checked for overflow.
  for (const ChunkDescriptor& chunk : plan.chunks()) {
    candidate_count = saturating_add(candidate_count, chunk.combination_count);
  }
  prepared.candidate_count = candidate_count;
  prepared.result_rows = candidate_count;
  prepared.max_arity = plan.max_arity();
  prepared.metric_count = static_cast<std::uint32_t>(plan.metric_ids().size());
  prepared.backend_kind = backend_kind;
  prepared.sample_count = sample_count;
  prepared.feature_count = feature_count;
  prepared.plan = std::move(plan);
  // Taken last, so a rejected preparation consumes no generation.
  prepared.descriptor_generation = take_descriptor_generation();
  return prepared;
}

Status validate_rank_override(const CompiledPlan& plan, const RankBlock& rank) {
  // The checks run in this order, so a request with top_k 0 and an unknown metric reports the
  // top_k error.
  if (rank.top_k == 0) return invalid_plan("ranked execution requires a non-zero top_k");
  if (std::ranges::find(plan.metric_ids(), rank.primary_metric) == plan.metric_ids().end()) {
    return invalid_plan("rank primary metric is not in the plan metric set");
  }
  if (rank.include_ties != 0) return unsupported("rank.include_ties is unsupported");
  return {};
}

std::uint64_t continuous_plan_device_footprint_bytes_for_rank(std::uint64_t sample_count, std::uint32_t feature_count,
                                                              const CompiledPlan& plan, std::uint64_t top_k) {
  const bool metal = plan.backend_kind() == BACKEND_METAL;
  std::uint64_t candidates = 0;
  std::uint64_t words = 0;
  for (const ChunkDescriptor& chunk : plan.chunks()) {
    candidates = saturating_add(candidates, chunk.combination_count);
    words = saturating_add(words, saturating_mul(chunk.arity, chunk.combination_count));
  }
  const std::uint64_t metrics = plan.metric_ids().size();
  const std::uint64_t chunk_count = plan.chunks().size();
  // Zero candidates or top_k 0 leave kept at 0, which also keeps candidates - 1 below from
  // underflowing.
  const std::uint64_t kept = std::min(top_k, candidates);

  std::uint64_t partitions = 0;
  if (kept > 0) {
    const std::uint64_t last = candidates - 1;
    // Takes the smaller of (candidates-1)/kept and (candidates-1)>>8 (>>6 on Metal), capped at
    // 4095, plus one. E.g. 10001 candidates with kept 100 give min(100, 39) + 1 = 40, or min(100,
    // 156) + 1 = 101 on Metal.
    partitions = std::min(last / kept, metal ? last >> 6 : last >> 8);
    partitions = std::min<std::uint64_t>(partitions, 4095) + 1;
  }

  const auto add = saturating_add;
  const auto mul = saturating_mul;
  // Four bytes per index word, per candidate metric value, per kept row and per kept metric value,
  // plus eight per kept row per partition. Each step saturates, so an extreme plan reports
  // UINT64_MAX instead of wrapping.
  std::uint64_t plan_bytes = add(add(add(add(mul(4, words), mul(mul(4, candidates), metrics)), mul(4, kept)),
                                     mul(mul(4, kept), metrics)),
                                 mul(mul(8, kept), partitions));
  if (metal) plan_bytes = add(add(plan_bytes, mul(32, chunk_count)), kept > 0 ? 48 : 24);

  // Four bytes per matrix cell, per sample and per feature; non-Metal kinds add 16 bytes plus 16
  // per feature.
  std::uint64_t matrix_bytes =
      add(add(mul(mul(4, sample_count), feature_count), mul(4, sample_count)), mul(4, feature_count));
  if (!metal) matrix_bytes = add(matrix_bytes, add(16, mul(16, feature_count)));

  // Adds 4 bytes per metric id to the matrix and plan bytes.
  return add(add(matrix_bytes, mul(4, metrics)), plan_bytes);
}

}  // namespace tarnix::orchestrator
