/*
 * Defines the fixed binary records in which a plan, its launch and its result table are exchanged.
 * Static_asserts pin every size and the key offsets, so any layout change fails to compile.
 * ChunkDescriptor and ShapeHint arrays are reached by pointer and count from PlanAbiView, and each
 * chunk names its hint by index. RankBlock and SignificanceBlock are embedded by value, and a
 * LaunchProtocol is the same record as the view. Backends write their output through
 * ResultTableAbi.
 */
#pragma once

// C-layout records shared by the planner, the backends and the GPU payload ABI.
// Little-endian, naturally aligned, reserved words written as zero.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tarnix::orchestrator {

/// One chunk of a plan: `combination_count` combinations of `arity` features.
struct ChunkDescriptor {
  std::uint32_t arity;
  std::uint32_t family_kind;
  std::uint32_t reserved0;
  std::uint32_t shape_hint_index;
  // First result row of the chunk; the continuous planner sets it to the running total of the
  // earlier chunks' combinations.
  std::uint64_t output_row_offset;
  std::uint64_t combination_count;
  std::uint32_t chunk_id;
  std::uint32_t reserved1;
  // Index into the plan's combo index words where this chunk's arity * combination_count words
  // start.
  std::uint64_t descriptor_offset;
  // The continuous planner sets this equal to combination_count.
  std::uint64_t descriptor_count;
};

/// Launch shape of a chunk.
struct ShapeHint {
  std::uint32_t group_size;
  std::uint32_t arity;
  std::uint32_t group_multiplier;
  std::uint32_t family_kind;
  std::uint32_t reserved0;
  std::uint32_t reserved1;
  std::uint32_t tuning_percent;
  std::uint32_t mi_bins;
  std::uint8_t reserved2[32];
};

/// Ranking request; all zero means unranked.
struct RankBlock {
  // Zero means unranked; validate_rank_override refuses 0 for a ranked request.
  std::uint32_t top_k;
  std::uint32_t primary_metric;
  std::uint32_t descending;
  std::uint32_t include_ties;
  std::uint8_t reserved[32];
};

/// Device-side significance request; all zero means none.
struct SignificanceBlock {
  std::uint32_t permutation_tests;
  std::uint32_t reserved0;
  std::uint64_t reserved1;
  std::uint64_t permutation_seed;
  std::uint8_t reserved2[48];
};

/// The plan as backends and payloads see it; also the body of a launch protocol.
struct PlanAbiView {
  std::uint32_t abi_version;
  std::uint32_t backend_kind;
  std::uint32_t flags;
  std::uint32_t max_arity;
  std::uint64_t sample_count;
  std::uint32_t feature_count;
  std::uint32_t family_count;
  // Non-owning pointers: the arrays belong to the compiled plan the view was taken from, which
  // must outlive any launch that uses them.
  const std::uint32_t* combo_index;
  std::uint64_t combo_index_len;
  const std::uint32_t* metric_ids;
  std::uint64_t metric_count;
  const ChunkDescriptor* chunks;
  std::uint32_t chunk_count;
  std::uint32_t reserved0;
  const ShapeHint* shape_hints;
  std::uint32_t shape_hint_count;
  std::uint32_t reserved1;
  RankBlock rank;
  SignificanceBlock significance;
  // Set together with PLAN_FLAG_DESCRIPTOR_GENERATION by both launch-protocol builders, with a
  // generation that is never 0.
  std::uint64_t descriptor_generation;
  std::uint8_t reserved2[56];
};

/// A plan view with flag bit 2 set and the descriptor generation filled in.
using LaunchProtocol = PlanAbiView;

inline constexpr std::uint32_t PLAN_FLAG_GRAPH = 1u << 0;
inline constexpr std::uint32_t PLAN_FLAG_MI_APPROXIMATE = 1u << 1;
// Bits of PlanAbiView::flags. Bit 2 is added only when a launch protocol is assembled, never by
// the planner's set_flags call.
inline constexpr std::uint32_t PLAN_FLAG_DESCRIPTOR_GENERATION = 1u << 2;
inline constexpr std::uint32_t FAMILY_CONTINUOUS = 1;
inline constexpr std::uint32_t EMPTY_COMBO_SLOT = 0xFFFFFFFFu;
inline constexpr std::uint32_t RESULT_FLAG_GRAPH_REPLAYED = 1u << 0;

/// The result table every backend writes through.
struct ResultTableAbi {
  std::uint32_t abi_version;
  std::uint32_t max_arity;
  std::uint32_t metric_capacity;
  std::uint32_t flags;
  std::uint64_t capacity;
  std::uint64_t row_count;
  std::uint32_t* combos;
  float* metrics;
  std::uint32_t* ranks;
  std::uint32_t* backend_kinds;
  std::uint64_t* candidate_ids;
  std::uint32_t* graph_replayed;
  void* backend_private;
  std::uint8_t reserved[64];
};

// Standard layout and trivial copyability let these records be copied bytewise across the C
// boundary in their declared field order.
template <class T>
inline constexpr bool is_abi_record_v = std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T>;

// Each size and offset is fixed by the shared ABI, so adding, removing or reordering a field fails
// the build here.
static_assert(is_abi_record_v<ChunkDescriptor> && sizeof(ChunkDescriptor) == 56);
static_assert(offsetof(ChunkDescriptor, shape_hint_index) == 12 && offsetof(ChunkDescriptor, output_row_offset) == 16 &&
              offsetof(ChunkDescriptor, combination_count) == 24 && offsetof(ChunkDescriptor, chunk_id) == 32 &&
              offsetof(ChunkDescriptor, descriptor_offset) == 40 && offsetof(ChunkDescriptor, descriptor_count) == 48);
static_assert(is_abi_record_v<ShapeHint> && sizeof(ShapeHint) == 64);
static_assert(offsetof(ShapeHint, tuning_percent) == 24 && offsetof(ShapeHint, mi_bins) == 28 &&
              offsetof(ShapeHint, reserved2) == 32);
static_assert(is_abi_record_v<RankBlock> && sizeof(RankBlock) == 48);
static_assert(offsetof(RankBlock, include_ties) == 12 && offsetof(RankBlock, reserved) == 16);
static_assert(is_abi_record_v<SignificanceBlock> && sizeof(SignificanceBlock) == 72);
static_assert(offsetof(SignificanceBlock, permutation_seed) == 16 && offsetof(SignificanceBlock, reserved2) == 24);
// 280 bytes: a 96-byte header, the 48-byte rank and 72-byte significance blocks, the 8-byte
// generation and 56 reserved bytes.
static_assert(is_abi_record_v<PlanAbiView> && sizeof(PlanAbiView) == 280);
static_assert(offsetof(PlanAbiView, sample_count) == 16 && offsetof(PlanAbiView, feature_count) == 24 &&
              offsetof(PlanAbiView, family_count) == 28 && offsetof(PlanAbiView, combo_index) == 32 &&
              offsetof(PlanAbiView, combo_index_len) == 40 && offsetof(PlanAbiView, metric_ids) == 48 &&
              offsetof(PlanAbiView, metric_count) == 56 && offsetof(PlanAbiView, chunks) == 64 &&
              offsetof(PlanAbiView, chunk_count) == 72 && offsetof(PlanAbiView, shape_hints) == 80 &&
              offsetof(PlanAbiView, shape_hint_count) == 88 && offsetof(PlanAbiView, rank) == 96 &&
              offsetof(PlanAbiView, significance) == 144 && offsetof(PlanAbiView, descriptor_generation) == 216 &&
              offsetof(PlanAbiView, reserved2) == 224);
// 152 bytes: 32 bytes of counts, seven 8-byte pointers and 64 reserved bytes.
static_assert(is_abi_record_v<ResultTableAbi> && sizeof(ResultTableAbi) == 152);
static_assert(offsetof(ResultTableAbi, capacity) == 16 && offsetof(ResultTableAbi, row_count) == 24 &&
              offsetof(ResultTableAbi, combos) == 32 && offsetof(ResultTableAbi, metrics) == 40 &&
              offsetof(ResultTableAbi, ranks) == 48 && offsetof(ResultTableAbi, backend_kinds) == 56 &&
              offsetof(ResultTableAbi, candidate_ids) == 64 && offsetof(ResultTableAbi, graph_replayed) == 72 &&
              offsetof(ResultTableAbi, backend_private) == 80 && offsetof(ResultTableAbi, reserved) == 88);

}  // namespace tarnix::orchestrator
