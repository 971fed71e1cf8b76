#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orchestrator/src/error.h"
#include "orchestrator/src/plan/abi.h"

namespace tarnix::orchestrator {

/// Largest number of combination index words one descriptor batch copies (4 MiB).
inline constexpr std::uint64_t DESCRIPTOR_BATCH_WORD_LIMIT = 1048576;

/// The combination index buffer: immutable u32 words with shared ownership, so plans,
/// batch sources and iterators hold it without copying.
class DescriptorStorage {
 public:
  DescriptorStorage() : words_(std::make_shared<const std::vector<std::uint32_t>>()) {}
  explicit DescriptorStorage(std::vector<std::uint32_t> words)
      : words_(std::make_shared<const std::vector<std::uint32_t>>(std::move(words))) {}

  [[nodiscard]] std::span<const std::uint32_t> words() const { return *words_; }
  [[nodiscard]] const std::uint32_t* data() const { return words_->data(); }
  [[nodiscard]] std::size_t size() const { return words_->size(); }
  /// True when both refer to the same buffer.
  [[nodiscard]] bool shares_with(const DescriptorStorage& other) const { return words_ == other.words_; }

 private:
  std::shared_ptr<const std::vector<std::uint32_t>> words_;
};

/// Two feature orders that produce a plan's combinations: `unary` for arity 1 and `higher`
/// for every larger arity. Equal orders share one array.
class CombinationDescriptorSource {
 public:
  CombinationDescriptorSource(std::vector<std::uint32_t> unary, std::vector<std::uint32_t> higher);

  [[nodiscard]] std::span<const std::uint32_t> unary() const { return *unary_; }
  [[nodiscard]] std::span<const std::uint32_t> higher() const { return *higher_; }
  [[nodiscard]] bool shares_orders() const { return unary_ == higher_; }

  /// The words of every chunk in order: the first `combination_count` lexicographic
  /// position tuples of the chunk's order, ending early when the order runs out. A chunk
  /// whose arity exceeds its order's length contributes nothing.
  [[nodiscard]] std::vector<std::uint32_t> materialize(std::span<const ChunkDescriptor> chunks) const;

 private:
  std::shared_ptr<const std::vector<std::uint32_t>> unary_;
  std::shared_ptr<const std::vector<std::uint32_t>> higher_;
};

/// One step of a batch walk: whole combinations of one chunk.
struct DescriptorBatch {
  std::vector<std::uint32_t> words;
  ChunkDescriptor chunk;
  /// The chunk's output row offset plus the combinations emitted from it before this batch.
  std::uint64_t output_row_offset;

  [[nodiscard]] std::uint64_t combination_count() const { return chunk.arity == 0 ? 0 : words.size() / chunk.arity; }
};

/// Walks a plan's combinations chunk by chunk in batches of at most
/// DESCRIPTOR_BATCH_WORD_LIMIT words (one combination when a single one is larger).
class DescriptorBatchIter {
 public:
  /// The next batch, or nothing once every chunk is exhausted.
  [[nodiscard]] std::optional<DescriptorBatch> next();

 private:
  friend class DescriptorBatchSource;
  DescriptorBatchIter(std::shared_ptr<const std::vector<ChunkDescriptor>> chunks, DescriptorStorage storage)
      : chunks_(std::move(chunks)), storage_(std::move(storage)) {}

  std::shared_ptr<const std::vector<ChunkDescriptor>> chunks_;
  DescriptorStorage storage_;
  std::uint64_t word_limit_ = DESCRIPTOR_BATCH_WORD_LIMIT;
  std::size_t chunk_index_ = 0;
  std::uint64_t emitted_ = 0;
};

/// A validated plan's chunks and storage, shared; outlives the plan it came from.
class DescriptorBatchSource {
 public:
  DescriptorBatchSource(std::vector<ChunkDescriptor> chunks, DescriptorStorage storage)
      : chunks_(std::make_shared<const std::vector<ChunkDescriptor>>(std::move(chunks))),
        storage_(std::move(storage)) {}

  /// An iterator at the first chunk; refuses a chunk arity above the batch word limit.
  [[nodiscard]] Result<DescriptorBatchIter> descriptor_batches() const;

  [[nodiscard]] std::span<const ChunkDescriptor> chunks() const { return *chunks_; }
  [[nodiscard]] const DescriptorStorage& storage() const { return storage_; }

 private:
  std::shared_ptr<const std::vector<ChunkDescriptor>> chunks_;
  DescriptorStorage storage_;
};

/// A complete description of one scoring run. Built by `from_parts`, amended (flags, rank,
/// significance) by its preparer, validated once, then only read. Copies share the storage.
class CompiledPlan {
 public:
  /// An empty plan; `validate` refuses it.
  CompiledPlan() = default;

  /// Takes the arrays as given, without validation; flags and generation start at 0 and
  /// `family_count` is the number of distinct chunk family kinds.
  [[nodiscard]] static CompiledPlan from_parts(std::uint32_t backend_kind, std::uint64_t sample_count,
                                               std::uint32_t feature_count, std::uint32_t max_arity,
                                               std::vector<std::uint32_t> combo_words,
                                               std::vector<std::uint32_t> metric_ids,
                                               std::vector<ChunkDescriptor> chunks,
                                               std::vector<ShapeHint> shape_hints, const RankBlock& rank,
                                               const SignificanceBlock& significance);

  /// Checks the header, the metrics, the rank block and then every chunk, stopping at the
  /// first defect.
  [[nodiscard]] Status validate() const;

  /// The C-layout view; its pointers refer to this plan and stay valid while it lives unchanged.
  [[nodiscard]] PlanAbiView abi_view() const;

  void set_flags(std::uint32_t flags) { flags_ = flags; }
  void set_rank(const RankBlock& rank) { rank_ = rank; }
  void set_significance(const SignificanceBlock& significance) { significance_ = significance; }
  /// Overrides the ABI version word, as a plan from a foreign producer would carry.
  void set_abi_version(std::uint32_t abi_version) { abi_version_ = abi_version; }

  [[nodiscard]] std::uint32_t abi_version() const { return abi_version_; }
  [[nodiscard]] std::uint32_t backend_kind() const { return backend_kind_; }
  [[nodiscard]] std::uint32_t flags() const { return flags_; }
  [[nodiscard]] std::uint32_t max_arity() const { return max_arity_; }
  [[nodiscard]] std::uint64_t sample_count() const { return sample_count_; }
  [[nodiscard]] std::uint32_t feature_count() const { return feature_count_; }
  [[nodiscard]] std::uint32_t family_count() const { return family_count_; }
  [[nodiscard]] const RankBlock& rank() const { return rank_; }
  [[nodiscard]] const SignificanceBlock& significance() const { return significance_; }
  [[nodiscard]] std::span<const std::uint32_t> metric_ids() const { return metric_ids_; }
  [[nodiscard]] std::span<const ChunkDescriptor> chunks() const { return chunks_; }
  [[nodiscard]] std::span<const ShapeHint> shape_hints() const { return shape_hints_; }
  [[nodiscard]] const DescriptorStorage& storage() const { return storage_; }
  [[nodiscard]] std::span<const std::uint32_t> combo_index() const { return storage_.words(); }

  /// A batch source sharing this plan's storage; the plan must have passed `validate`.
  [[nodiscard]] DescriptorBatchSource descriptor_batch_source_validated() const;
  /// `descriptor_batch_source_validated` followed by `descriptor_batches`.
  [[nodiscard]] Result<DescriptorBatchIter> descriptor_batches_validated() const;

 private:
  std::uint32_t abi_version_ = 0;
  std::uint32_t backend_kind_ = 0;
  std::uint32_t flags_ = 0;
  std::uint32_t max_arity_ = 0;
  std::uint64_t sample_count_ = 0;
  std::uint32_t feature_count_ = 0;
  std::uint32_t family_count_ = 0;
  std::vector<std::uint32_t> metric_ids_;
  std::vector<ChunkDescriptor> chunks_;
  std::vector<ShapeHint> shape_hints_;
  DescriptorStorage storage_;
  RankBlock rank_{};
  SignificanceBlock significance_{};
};

/// The only histogram bin counts the MI kernels use, ascending.
inline constexpr std::array<std::uint32_t, 10> MI_BIN_LADDER{2, 4, 8, 12, 16, 24, 32, 48, 64, 96};

/// True for a bin count of MI_BIN_LADDER.
[[nodiscard]] bool is_mi_ladder_bins(std::uint32_t bins);

}  // namespace tarnix::orchestrator
