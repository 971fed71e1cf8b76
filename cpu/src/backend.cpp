/*
 * Runs a launch protocol's continuous chunks against a host matrix and fills a result table.
 * `CpuBackend::execute` checks the handle, the protocol and the table's sizes and pointers, and
 * counts the candidate combinations. It then takes one of two paths. Unranked, each chunk is
 * scored in parallel by `execute_continuous_chunk` and every combination gets its own row in
 * protocol order. Ranked, combinations are scored one at a time on the calling thread and a
 * `TopKSelector` keeps the best by the primary metric. Both paths use `chunk_combo_words` for the
 * per-chunk checks and `write_row` to fill rows, and both set `table.row_count`.
 */
#include "cpu/src/backend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "cpu/src/kernels/metrics.h"
#include "cpu/src/kernels/score.h"
#include "cpu/src/top_k.h"
#include "orchestrator/src/config.h"

namespace tarnix::cpu {
namespace {

using orchestrator::ChunkDescriptor;
using orchestrator::EMPTY_COMBO_SLOT;
using orchestrator::invalid_plan;
using orchestrator::OrchestratorError;
using orchestrator::ResultTableAbi;
using orchestrator::saturating_add;
using orchestrator::saturating_mul;
using orchestrator::unsupported;

// Bin request used when a chunk has no usable shape hint; it equals the top value of
// `MI_BIN_LADDER`.
constexpr std::uint32_t DEFAULT_CHUNK_MI_BINS = 96;

// The chunk checks shared by both modes; returns the chunk's combination words.
Result<std::span<const std::uint32_t>> chunk_combo_words(const LaunchProtocol& protocol, const ChunkDescriptor& chunk,
                                                         const ResultTableAbi& table) {
  // Any other family fails the whole launch as unsupported, even if earlier chunks were fine.
  if (chunk.family_kind != orchestrator::FAMILY_CONTINUOUS) {
    return unsupported("P2 CPU checkpoint only executes continuous chunks");
  }
  // Saturating, so an overflowing arity × count clamps high and fails the bound check below rather
  // than wrapping to a small size. For example, arity 3 with 1000 combinations needs words
  // [offset, offset + 3000).
  const std::uint64_t words = saturating_mul(chunk.arity, chunk.combination_count);
  if (saturating_add(chunk.descriptor_offset, words) > protocol.combo_index_len) {
    return invalid_plan("continuous chunk exceeds combo index buffer");
  }
  // A validated plan never gets here (its arities are within the table's); this keeps an
  // unvalidated protocol from writing past a combo row.
  if (chunk.arity > table.max_arity) return invalid_plan("continuous chunk arity exceeds result table max arity");
  // The span points into the protocol's own buffer, so it is valid only as long as that buffer is.
  return std::span<const std::uint32_t>(protocol.combo_index + chunk.descriptor_offset, words);
}

// Writes one row of the window: combo slots padded with the empty slot, metrics at the row's
// start and the per-row fields.
void write_row(ResultTableAbi& table, std::uint64_t row, std::span<const std::uint32_t> combo,
               std::span<const float> scores, std::uint64_t candidate_id) {
  // Rows are `max_arity` slots wide: row 5 of a table with max arity 4 starts at slot 20.
  std::uint32_t* slots = table.combos + row * table.max_arity;
  std::copy(combo.begin(), combo.end(), slots);
  // A pair written into a table with max arity 4 gets two trailing empty slots.
  std::fill(slots + combo.size(), slots + table.max_arity, EMPTY_COMBO_SLOT);
  // Metric rows are `metric_capacity` wide, which may exceed the score count; cells past
  // `scores.size()` are not written.
  if (!scores.empty()) std::memcpy(table.metrics + row * table.metric_capacity, scores.data(), scores.size_bytes());
  // The rank is the row's place in the window. Ranked rows arrive best first, so place and rank
  // agree.
  table.ranks[row] = static_cast<std::uint32_t>(row);
  table.backend_kinds[row] = orchestrator::BACKEND_CORE;
  // In both modes this is the combination's running index across all chunks, so a combination has
  // the same id ranked or unranked.
  table.candidate_ids[row] = candidate_id;
  table.graph_replayed[row] = 0;
}

// Chunks are scored one after another, each in parallel on the pool. `row_base` puts each chunk's
// rows after the previous chunk's. `execute` has already checked that the table holds them all.
Result<std::uint64_t> execute_unranked(TaskPool& pool, const CpuMatrix& matrix, const LaunchProtocol& protocol,
                                       ResultTableAbi& table) {
  const bool mi_approximate = (protocol.flags & orchestrator::PLAN_FLAG_MI_APPROXIMATE) != 0;
  std::optional<std::vector<std::uint8_t>> codes;
  std::uint64_t row_base = 0;
  for (std::uint32_t c = 0; c < protocol.chunk_count; ++c) {
    const ChunkDescriptor& chunk = protocol.chunks[c];
    TARNIX_TRY(const std::span<const std::uint32_t> words, chunk_combo_words(protocol, chunk, table));
    // Codes are resolved on the first chunk, so a protocol with no chunks never reads metric ids
    // and writes 0 rows.
    if (!codes) {
      TARNIX_TRY(codes, metric_codes_from_ids({protocol.metric_ids, protocol.metric_count}));
    }
    TARNIX_TRY(const std::vector<float> scores,
               execute_continuous_chunk(pool, matrix, words, chunk.arity, chunk.combination_count, *codes,
                                        chunk_mi_bins(protocol, chunk), mi_approximate));
    // Scores hold `width` values per combination: with 3 metrics, combination 2 reads
    // scores[6..9).
    const std::size_t width = codes->size();
    for (std::uint64_t i = 0; i < chunk.combination_count; ++i) {
      const std::uint64_t row = row_base + i;
      write_row(table, row, words.subspan(i * chunk.arity, chunk.arity),
                std::span<const float>(scores).subspan(i * width, width), row);
    }
    // After chunks of 100 and 50 combinations, `row_base` is 150, which becomes `row_count`.
    row_base += chunk.combination_count;
  }
  table.row_count = row_base;
  return row_base;
}

// Runs on the calling thread with one scratch. `ordinal` counts every combination across chunks,
// including ones rejected for a non-finite score, so ids match the unranked row numbers.
Result<std::uint64_t> execute_ranked(const CpuMatrix& matrix, const LaunchProtocol& protocol, ResultTableAbi& table,
                                     std::size_t rank_index, std::uint64_t candidate_bound) {
  TARNIX_TRY(const std::vector<std::uint8_t> codes,
             metric_codes_from_ids({protocol.metric_ids, protocol.metric_count}));
  const bool mi_approximate = (protocol.flags & orchestrator::PLAN_FLAG_MI_APPROXIMATE) != 0;
  // A nonzero `descending` selects highest-first order; the total candidate count is passed on as
  // the bound.
  TopKSelector selector(protocol.rank.top_k, protocol.rank.descending != 0, candidate_bound);
  ContinuousScoreScratch scratch;
  std::uint64_t ordinal = 0;
  for (std::uint32_t c = 0; c < protocol.chunk_count; ++c) {
    const ChunkDescriptor& chunk = protocol.chunks[c];
    TARNIX_TRY(const std::span<const std::uint32_t> words, chunk_combo_words(protocol, chunk, table));
    const std::uint32_t mi_bins = chunk_mi_bins(protocol, chunk);
    for (std::uint64_t i = 0; i < chunk.combination_count; ++i) {
      const auto combo = words.subspan(i * chunk.arity, chunk.arity);
      // The returned span lives in `scratch` and is overwritten by the next call, which is why an
      // admitted row copies it.
      TARNIX_TRY(const std::span<const float> scores,
                 score_continuous_combo_into(matrix, combo, codes, mi_bins, mi_approximate, scratch));
      // Checked per combination against the width actually returned rather than once up front.
      if (rank_index >= scores.size()) return invalid_plan("rank metric index exceeds score width");
      const float score = scores[rank_index];
      // Data is copied only for a candidate that will be kept.
      if (std::isfinite(score) && selector.admits(score, ordinal)) {
        selector.admit(RankedRow{{combo.begin(), combo.end()}, {scores.begin(), scores.end()}, ordinal, score});
      }
      ordinal = saturating_add(ordinal, 1);
    }
  }
  // After this, `rows()` is in final rank order, and row i is written at table row i with rank i.
  selector.sort_and_truncate();
  const auto& rows = selector.rows();
  for (std::size_t i = 0; i < rows.size(); ++i) write_row(table, i, rows[i].combo, rows[i].scores, rows[i].ordinal);
  table.row_count = rows.size();
  return rows.size();
}

}  // namespace

// The handle records the shape at creation; `execute` compares it with the matrix again before
// use.
MatrixHandle cpu_matrix_handle(const CpuMatrix& matrix) noexcept {
  return MatrixHandle{orchestrator::BACKEND_CORE, &matrix, matrix.rows(), matrix.cols()};
}

std::uint32_t chunk_mi_bins(const LaunchProtocol& protocol, const ChunkDescriptor& chunk) noexcept {
  if (protocol.shape_hints == nullptr || chunk.shape_hint_index >= protocol.shape_hint_count) {
    return DEFAULT_CHUNK_MI_BINS;
  }
  const std::uint32_t bins = protocol.shape_hints[chunk.shape_hint_index].mi_bins;
  // Hint values off the ladder fall back to 96 rather than being snapped: a hint of 50 gives 96,
  // not 48.
  return is_mi_ladder_value(bins) ? bins : DEFAULT_CHUNK_MI_BINS;
}

Result<std::vector<float>> execute_continuous_chunk(TaskPool& pool, const CpuMatrix& matrix,
                                                    std::span<const std::uint32_t> combos, std::uint32_t arity,
                                                    std::uint64_t count, std::span<const std::uint8_t> codes,
                                                    std::uint32_t mi_bins, bool mi_approximate) {
  // Per-piece state: each worker appends its piece's scores in ascending combination order with
  // its own scratch.
  struct PieceState {
    ContinuousScoreScratch scratch;
    std::vector<float> scores;  // codes.size() values per combination of the piece
    std::optional<OrchestratorError> error;
  };
  const std::size_t width = codes.size();
  auto pieces = pool.map_pieces(
      count, [] { return PieceState{}; },
      [&](PieceState& state, std::uint64_t index) {
        auto scored = score_continuous_combo_into(matrix, combos.subspan(index * arity, arity), codes, mi_bins,
                                                  mi_approximate, state.scratch);
        if (!scored) {
          state.error = std::move(scored).error();
          return false;  // stops the other workers after their current combination
        }
        state.scores.insert(state.scores.end(), scored->begin(), scored->end());
        return true;
      });
  // Every failing combination of a chunk fails for the same reason; the lowest piece's error
  // is reported, whichever worker got there first.
  for (auto& piece : pieces) {
    if (piece.state.error) return std::unexpected(std::move(*piece.state.error));
  }
  // Sized count × width up front. Each piece copies its block to begin × width: with width 2, a
  // piece starting at combination 40 writes from index 80.
  std::vector<float> scores(static_cast<std::size_t>(saturating_mul(count, width)));
  for (const auto& piece : pieces) {
    std::copy(piece.state.scores.begin(), piece.state.scores.end(),
              scores.begin() + static_cast<std::ptrdiff_t>(piece.begin * width));
  }
  return scores;
}

// Every check runs before any row is written, so a rejected launch leaves the table untouched.
Result<BackendExecutionStats> CpuBackend::execute(const MatrixHandle& handle, const LaunchProtocol& protocol,
                                                  ResultTableAbi& table) {
  using orchestrator::BACKEND_CORE;
  if (handle.backend_kind != BACKEND_CORE) return invalid_plan("CPU backend received a non-CPU matrix handle");
  if (protocol.backend_kind != BACKEND_CORE) return invalid_plan("CPU backend received a non-CPU protocol");
  // A `top_k` of 0 selects the unranked path.
  const bool ranked = protocol.rank.top_k != 0;
  if (ranked && protocol.rank.include_ties != 0) return unsupported("rank.include_ties is unsupported");
  if (handle.matrix == nullptr) return invalid_plan("CPU matrix handle has null pointer");
  const auto& matrix = *static_cast<const CpuMatrix*>(handle.matrix);
  if (matrix.rows() != handle.rows || matrix.cols() != handle.cols) {
    return invalid_plan("CPU matrix handle shape mismatch");
  }
  if (protocol.chunk_count != 0 && protocol.chunks == nullptr) {
    return invalid_plan("non-empty ABI slice has null pointer");
  }
  std::uint64_t candidates = 0;
  for (std::uint32_t c = 0; c < protocol.chunk_count; ++c) {
    candidates = saturating_add(candidates, protocol.chunks[c].combination_count);
  }
  // Ranked, only min(candidates, top_k) rows are written: 1000 candidates with top_k 10 need 10
  // rows, and 5 candidates need 5.
  const std::uint64_t planned_rows = ranked ? std::min<std::uint64_t>(candidates, protocol.rank.top_k) : candidates;
  if (table.capacity < planned_rows) return invalid_plan("result table capacity is smaller than planned rows");
  if (table.max_arity < protocol.max_arity) {
    return invalid_plan("result table max arity is smaller than protocol max arity");
  }
  if (table.metric_capacity < protocol.metric_count) {
    return invalid_plan("result table metric capacity is smaller than protocol metric count");
  }
  // Output buffers are required only when at least one row will be written.
  if (planned_rows > 0 && (table.combos == nullptr || table.metrics == nullptr || table.ranks == nullptr ||
                           table.backend_kinds == nullptr || table.candidate_ids == nullptr ||
                           table.graph_replayed == nullptr)) {
    return invalid_plan("result table has null output buffers");
  }
  if ((protocol.metric_count != 0 && protocol.metric_ids == nullptr) ||
      (protocol.chunk_count != 0 && protocol.chunks == nullptr) ||
      (protocol.combo_index_len != 0 && protocol.combo_index == nullptr)) {
    return invalid_plan("non-empty ABI slice has null pointer");
  }

  BackendExecutionStats stats;
  // Counts chunks in both modes, although the ranked path never uses the pool.
  stats.launches = protocol.chunk_count;
  if (!ranked) {
    TARNIX_TRY(stats.rows_written, execute_unranked(pool(), matrix, protocol, table));
    return stats;
  }
  const std::uint32_t* ids_end = protocol.metric_ids + protocol.metric_count;
  // The first matching id's position in `metric_ids` is passed as the score column to rank by.
  // `execute_ranked` checks it against each score row's width.
  const std::uint32_t* primary = std::find(protocol.metric_ids, ids_end, protocol.rank.primary_metric);
  if (primary == ids_end) return invalid_plan("rank primary metric is not in the metric set");
  TARNIX_TRY(stats.rows_written,
             execute_ranked(matrix, protocol, table, static_cast<std::size_t>(primary - protocol.metric_ids),
                            candidates));
  return stats;
}

Result<std::optional<std::uint64_t>> CpuBackend::execution_device_memory_peak_bytes(const MatrixHandle&,
                                                                                      const LaunchProtocol&) {
  // An empty optional: no peak is reported for host execution.
  return std::optional<std::uint64_t>{};
}

}  // namespace tarnix::cpu
