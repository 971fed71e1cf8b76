/*
 * Tests CompiledPlan in four areas. It checks the order in which validate() reports defects in a
 * hand-built three-chunk plan, and that abi_view points into the plan's shared storage. It also
 * checks how CombinationDescriptorSource enumerates combo words from feature orders, and how
 * DescriptorBatchIter walks chunks into batches bounded by a word limit. PlanParts holds every
 * from_parts argument plus an ABI version, so a case changes one field and rebuilds the plan.
 * validation_text reduces the resulting Status to "ok" or its debug text.
 */
#include "orchestrator/src/plan/plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/src/config.h"

namespace tarnix::orchestrator {
namespace {

using Words = std::vector<std::uint32_t>;

// Uses id as both chunk_id and shape_hint_index and sets descriptor_count equal to count, as
// validation requires. word_offset counts words, so it advances by arity for each combination.
ChunkDescriptor chunk(std::uint32_t id, std::uint32_t arity, std::uint64_t count, std::uint64_t row_offset,
                      std::uint64_t word_offset) {
  ChunkDescriptor c{};
  c.arity = arity;
  c.family_kind = FAMILY_CONTINUOUS;
  c.shape_hint_index = id;
  c.output_row_offset = row_offset;
  c.combination_count = count;
  c.chunk_id = id;
  c.descriptor_offset = word_offset;
  c.descriptor_count = count;
  return c;
}

// Fixed 1/1/1 geometry with a continuous family; only mi_bins varies between hints.
ShapeHint hint(std::uint32_t mi_bins) {
  ShapeHint h{};
  h.group_size = 1;
  h.arity = 1;
  h.group_multiplier = 1;
  h.family_kind = FAMILY_CONTINUOUS;
  h.mi_bins = mi_bins;
  return h;
}

// A valid three-chunk plan over 4 features: unary {0, 1, 2}, pairs {0, 1}, {2, 3}, then pair {1, 3}.
struct PlanParts {
  std::uint32_t abi_version = ABI_VERSION;
  std::uint32_t backend = BACKEND_CORE;
  std::uint64_t samples = 100;
  std::uint32_t features = 4;
  std::uint32_t max_arity = 2;
  // Chunk 0's three singles fill words 0..2 and rows 0..2. Chunk 1's pairs {0,1} {2,3} fill words
  // 3..6 and rows 3..4. Chunk 2's pair {1,3} fills words 7..8 and row 5.
  Words words{0, 1, 2, 0, 1, 2, 3, 1, 3};
  Words metrics{METRIC_PEARSON, METRIC_SPEARMAN, METRIC_MUTUAL_INFO, METRIC_R2};
  std::vector<ChunkDescriptor> chunks{chunk(0, 1, 3, 0, 0), chunk(1, 2, 2, 3, 3), chunk(2, 2, 1, 5, 7)};
  // 2, 48 and 32 bins are accepted on core and on Metal; 10 is not a supported bin count, and 64
  // is accepted on CUDA only.
  std::vector<ShapeHint> hints{hint(2), hint(48), hint(32)};
  RankBlock rank{};
  SignificanceBlock significance{};

  CompiledPlan build() const {
    CompiledPlan plan = CompiledPlan::from_parts(backend, samples, features, max_arity, words, metrics, chunks, hints,
                                                 rank, significance);
    // Set after from_parts so a case can build a plan with a mismatched ABI version.
    plan.set_abi_version(abi_version);
    return plan;
  }
};

std::string validation_text(const PlanParts& parts) {
  const Status status = parts.build().validate();
  return status ? "ok" : debug_text(status.error());
}

std::string invalid(const char* message) { return std::string("InvalidPlan(\"") + message + "\")"; }

TEST(PlanValidateTest, ReportsEachDefectInCheckOrder) {
  struct Case {
    const char* name;
    std::function<void(PlanParts&)> edit;
    std::string expected;
  };
  // Each case breaks the fixture, often in two places, so the expected message shows which check
  // runs first. The gap cases move chunk 1's rows to 4 instead of 3 and chunk 2's words to 6
  // instead of 3 + 2*2 = 7. The buffer cases leave chunk 2 short of word 8, put feature 4 into a
  // 4-feature matrix, or add a tenth word that no chunk covers.
  const Case cases[] = {
      {"valid fixture", [](PlanParts&) {}, "ok"},
      {"abi version", [](PlanParts& p) { p.abi_version = 0x00020000; p.backend = 9; }, invalid("ABI version mismatch")},
      {"backend zero", [](PlanParts& p) { p.backend = 0; p.samples = 0; }, invalid("unknown backend kind")},
      {"backend five", [](PlanParts& p) { p.backend = 5; }, invalid("unknown backend kind")},
      {"no samples", [](PlanParts& p) { p.samples = 0; p.features = 0; }, invalid("plan has no samples")},
      {"no features", [](PlanParts& p) { p.features = 0; p.max_arity = 0; }, invalid("plan has no features")},
      {"zero max arity", [](PlanParts& p) { p.max_arity = 0; p.metrics.clear(); }, invalid("plan max arity is zero")},
      {"max arity above features", [](PlanParts& p) { p.max_arity = 5; }, invalid("plan max arity exceeds feature count")},
      {"no metrics", [](PlanParts& p) { p.metrics.clear(); p.chunks.clear(); }, invalid("plan has no metrics")},
      {"metric zero", [](PlanParts& p) { p.metrics = {1, 0}; }, invalid("plan contains an unknown metric")},
      {"unknown metric before broken chunk",
       [](PlanParts& p) {
         // The unknown metric 5 is reported ahead of the zero-arity chunk, so metrics are checked
         // before chunks.
         p.metrics = {5};
         p.chunks[0].arity = 0;
       },
       invalid("plan contains an unknown metric")},
      {"no chunks", [](PlanParts& p) { p.chunks.clear(); p.hints.clear(); }, invalid("plan has no chunks")},
      {"no shape hints", [](PlanParts& p) { p.hints.clear(); }, invalid("plan has no shape hints")},
      {"two families", [](PlanParts& p) { p.chunks[2].family_kind = 2; },
       invalid("continuous plan must declare exactly one family")},
      {"rank metric outside plan",
       [](PlanParts& p) {
         // Primary metric 3 is outside {1, 2}, and that is reported ahead of include_ties.
         p.metrics = {1, 2};
         p.rank.top_k = 5;
         p.rank.primary_metric = 3;
         p.rank.include_ties = 1;
       },
       invalid("rank primary metric is not in the plan metric set")},
      {"rank ties",
       [](PlanParts& p) {
         p.rank.top_k = 5;
         p.rank.primary_metric = 1;
         p.rank.include_ties = 1;
       },
       "Unsupported(\"rank.include_ties is unsupported\")"},
      {"unranked ignores other rank fields",
       [](PlanParts& p) {
         // top_k stays 0, so the plan is unranked and these fields are not checked.
         p.rank.primary_metric = 77;
         p.rank.include_ties = 1;
       },
       "ok"},
      {"chunk arity zero", [](PlanParts& p) { p.chunks[1].arity = 0; }, invalid("chunk arity is zero")},
      {"chunk arity above max", [](PlanParts& p) { p.chunks[2].arity = 3; }, invalid("chunk arity exceeds plan max arity")},
      {"single foreign family",
       [](PlanParts& p) {
         // Here there is only one family, but it is not continuous, which gives a different error
         // from the "two families" case.
         for (ChunkDescriptor& c : p.chunks) c.family_kind = 2;
       },
       invalid("compiled scoring chunks must be continuous")},
      {"empty chunk",
       [](PlanParts& p) {
         p.chunks[1].combination_count = 0;
         p.chunks[1].descriptor_count = 0;
       },
       invalid("chunk has no combinations")},
      {"descriptor count", [](PlanParts& p) { p.chunks[1].descriptor_count = 3; },
       invalid("chunk descriptor count does not match combination count")},
      {"row gap", [](PlanParts& p) { p.chunks[1].output_row_offset = 4; },
       invalid("chunk output row range is not contiguous")},
      {"descriptor gap", [](PlanParts& p) { p.chunks[2].descriptor_offset = 6; },
       invalid("chunk descriptor range is not contiguous")},
      {"chunk id", [](PlanParts& p) { p.chunks[2].chunk_id = 1; }, invalid("chunk id does not match chunk order")},
      {"hint index", [](PlanParts& p) { p.chunks[2].shape_hint_index = 3; },
       invalid("chunk shape hint index is out of range")},
      {"bins off the ladder", [](PlanParts& p) { p.hints[1].mi_bins = 10; },
       invalid("chunk has an unsupported MI shape hint")},
      {"metal 64 bins",
       [](PlanParts& p) {
         p.backend = BACKEND_METAL;
         p.hints[1].mi_bins = 64;
       },
       invalid("chunk has an unsupported MI shape hint")},
      {"cuda 64 bins",
       [](PlanParts& p) {
         p.backend = BACKEND_CUDA;
         p.hints[1].mi_bins = 64;
       },
       "ok"},
      {"metal 48 bins", [](PlanParts& p) { p.backend = BACKEND_METAL; }, "ok"},
      {"descriptor range overflow",
       [](PlanParts& p) {
         // At arity 2, a count of 2^63 needs 2^64 words, which no 64-bit range can hold.
         p.chunks[2].combination_count = std::uint64_t{1} << 63;
         p.chunks[2].descriptor_count = std::uint64_t{1} << 63;
       },
       invalid("chunk descriptor range overflows")},
      {"chunk past buffer", [](PlanParts& p) { p.words.pop_back(); }, invalid("chunk exceeds combo index buffer")},
      {"feature outside matrix", [](PlanParts& p) { p.words[4] = 4; },
       invalid("chunk references a feature outside the matrix")},
      {"max arity above chunks", [](PlanParts& p) { p.max_arity = 3; },
       invalid("plan max arity does not match its chunks")},
      {"unplanned trailing word", [](PlanParts& p) { p.words.push_back(0); },
       invalid("combo index buffer contains unplanned descriptors")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanParts parts;
    c.edit(parts);
    EXPECT_EQ(validation_text(parts), c.expected);
  }
}

// The view exposes pointers into the plan's own arrays rather than copies. A copied plan shares
// the same storage, so its view points at the same combo index. The view's generation is 0,
// because generations are attached only to launch protocols.
TEST(PlanAbiTest, ViewPointsIntoThePlanAndCopiesShareStorage) {
  PlanParts parts;
  parts.backend = BACKEND_ROCM;
  parts.rank.top_k = 2;
  parts.rank.primary_metric = METRIC_R2;
  parts.significance.permutation_seed = 99;
  CompiledPlan plan = parts.build();
  plan.set_flags(PLAN_FLAG_GRAPH | PLAN_FLAG_MI_APPROXIMATE);

  const PlanAbiView view = plan.abi_view();
  EXPECT_EQ(view.abi_version, 0x00010000u);
  EXPECT_EQ(view.backend_kind, BACKEND_ROCM);
  EXPECT_EQ(view.flags, 3u);
  EXPECT_EQ(view.max_arity, 2u);
  EXPECT_EQ(view.sample_count, 100u);
  EXPECT_EQ(view.feature_count, 4u);
  EXPECT_EQ(view.family_count, 1u);
  EXPECT_EQ(view.combo_index, plan.combo_index().data());
  EXPECT_EQ(view.combo_index_len, 9u);
  EXPECT_EQ(view.metric_ids, plan.metric_ids().data());
  EXPECT_EQ(view.metric_count, 4u);
  EXPECT_EQ(view.chunks, plan.chunks().data());
  EXPECT_EQ(view.chunk_count, 3u);
  EXPECT_EQ(view.shape_hints, plan.shape_hints().data());
  EXPECT_EQ(view.shape_hint_count, 3u);
  EXPECT_EQ(view.rank.top_k, 2u);
  EXPECT_EQ(view.rank.primary_metric, METRIC_R2);
  EXPECT_EQ(view.significance.permutation_seed, 99u);
  EXPECT_EQ(view.descriptor_generation, 0u);

  const CompiledPlan copy = plan;
  EXPECT_TRUE(copy.storage().shares_with(plan.storage()));
  EXPECT_EQ(copy.abi_view().combo_index, view.combo_index);
}

TEST(PlanAbiTest, FamilyCountCountsDistinctKinds) {
  PlanParts parts;
  EXPECT_EQ(parts.build().family_count(), 1u);
  // Continuous, 3 and 7 make three distinct kinds; with no chunks the count is 0.
  parts.chunks[0].family_kind = 3;
  parts.chunks[2].family_kind = 7;
  EXPECT_EQ(parts.build().family_count(), 3u);
  parts.chunks.clear();
  EXPECT_EQ(parts.build().family_count(), 0u);
}

// Each chunk enumerates subsets of its order in ascending position order: {7,3,5} gives (7,3)
// (7,5) (3,5). Arity-1 chunks read the unary order and the others read the higher order. A count
// above the available subsets stops early, and an arity above the order length, such as 3 from
// {7,3}, yields nothing.
TEST(PlanMaterializeTest, EnumeratesEachChunkFromItsOrder) {
  struct Case {
    const char* name;
    Words unary;
    Words higher;
    std::vector<ChunkDescriptor> chunks;
    Words expected;
  };
  const Case cases[] = {
      {"pairs of 7, 3, 5", {}, {7, 3, 5}, {chunk(0, 2, 3, 0, 0)}, {7, 3, 7, 5, 3, 5}},
      {"unary then pairs", {4, 2}, {7, 3, 5}, {chunk(0, 1, 2, 0, 0), chunk(1, 2, 2, 2, 2)}, {4, 2, 7, 3, 7, 5}},
      {"count beyond the subsets ends early", {}, {7, 3, 5}, {chunk(0, 2, 10, 0, 0)}, {7, 3, 7, 5, 3, 5}},
      {"triples", {}, {1, 2, 3, 4}, {chunk(0, 3, 4, 0, 0)}, {1, 2, 3, 1, 2, 4, 1, 3, 4, 2, 3, 4}},
      {"arity above order length", {9}, {7, 3}, {chunk(0, 3, 1, 0, 0), chunk(1, 1, 1, 1, 0)}, {9}},
      {"empty chunk", {9}, {7, 3}, {chunk(0, 2, 0, 0, 0)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CombinationDescriptorSource source(c.unary, c.higher);
    EXPECT_EQ(source.materialize(c.chunks), c.expected);
  }
  // Orders count as shared only when they are equal element by element; the same features in
  // another order are not shared.
  EXPECT_TRUE(CombinationDescriptorSource({1, 2}, {1, 2}).shares_orders());
  EXPECT_FALSE(CombinationDescriptorSource({1, 2}, {2, 1}).shares_orders());
}

// Compares batches by size, row offset and chunk, and PrintTo lets gtest show both sides on a
// mismatch.
struct BatchSummary {
  std::uint64_t combinations;
  std::uint64_t output_row_offset;
  std::uint32_t chunk_id;
  bool operator==(const BatchSummary&) const = default;
};

void PrintTo(const BatchSummary& b, std::ostream* os) {
  *os << "{" << b.combinations << " at " << b.output_row_offset << " of chunk " << b.chunk_id << "}";
}

// Drains the iterator and, when asked, collects each batch's words.
std::vector<BatchSummary> walk(DescriptorBatchIter iter, std::vector<Words>* words = nullptr) {
  std::vector<BatchSummary> out;
  while (std::optional<DescriptorBatch> batch = iter.next()) {
    out.push_back({batch->combination_count(), batch->output_row_offset, batch->chunk.chunk_id});
    if (words != nullptr) words->push_back(batch->words);
  }
  return out;
}

// Each of the three chunks becomes exactly one batch at rows 0, 3 and 5, holding only its own
// words.
TEST(PlanBatchTest, WalksChunksWithoutSpanningThem) {
  std::optional<DescriptorBatchIter> iter;
  {
    const CompiledPlan plan = PlanParts{}.build();
    ASSERT_TRUE(plan.validate().has_value());
    Result<DescriptorBatchIter> made = plan.descriptor_batches_validated();
    ASSERT_TRUE(made.has_value());
    iter.emplace(std::move(*made));
  }  // the iterator shares the chunks and words, so it outlives the plan
  std::vector<Words> words;
  EXPECT_EQ(walk(std::move(*iter), &words),
            (std::vector<BatchSummary>{{3, 0, 0}, {2, 3, 1}, {1, 5, 2}}));
  EXPECT_EQ(words, (std::vector<Words>{{0, 1, 2}, {0, 1, 2, 3}, {1, 3}}));

  // Chunks with nothing left to emit are skipped.
  const DescriptorBatchSource source({chunk(0, 1, 0, 0, 0), chunk(1, 2, 1, 0, 0), chunk(2, 1, 0, 1, 2)},
                                     DescriptorStorage(Words{5, 6}));
  // Chunks 0 and 2 have zero combinations and are skipped; only chunk 1's single pair (words 5 and
  // 6) is emitted.
  Result<DescriptorBatchIter> sparse = source.descriptor_batches();
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(walk(std::move(*sparse)), (std::vector<BatchSummary>{{1, 0, 1}}));
}

// Five combinations of 300000 words each split into 3 + 2 combinations (900000 words, then
// 600000). Each batch's row offset advances from 10 to 13. UINT32_MAX features keep every word a
// valid feature index.
TEST(PlanBatchTest, SplitsWideChunksAtTheWordLimit) {
  constexpr std::uint32_t arity = 300000;
  Words words(std::size_t{arity} * 5);
  std::iota(words.begin(), words.end(), 0u);
  const CompiledPlan plan = CompiledPlan::from_parts(BACKEND_CORE, 10, UINT32_MAX, arity, words, {METRIC_PEARSON},
                                                     {chunk(0, arity, 5, 10, 0)}, {hint(2)}, {}, {});
  Result<DescriptorBatchIter> iter = plan.descriptor_batches_validated();
  ASSERT_TRUE(iter.has_value());
  std::vector<Words> batches;
  EXPECT_EQ(walk(std::move(*iter), &batches), (std::vector<BatchSummary>{{3, 10, 0}, {2, 13, 0}}));
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], Words(words.begin(), words.begin() + 900000));
  EXPECT_EQ(batches[1], Words(words.begin() + 900000, words.end()));
}

// A single combination of arity 2000000 is refused. The error names the word limit rather than the
// empty combo index.
TEST(PlanBatchTest, RefusesAnArityAboveTheWordLimit) {
  const CompiledPlan plan = CompiledPlan::from_parts(BACKEND_CORE, 10, UINT32_MAX, 2000000, {}, {METRIC_PEARSON},
                                                     {chunk(0, 1, 1, 0, 0), chunk(1, 2000000, 1, 1, 1)},
                                                     {hint(2), hint(2)}, {}, {});
  const Result<DescriptorBatchIter> iter = plan.descriptor_batches_validated();
  ASSERT_FALSE(iter.has_value());
  EXPECT_EQ(debug_text(iter.error()), invalid("descriptor batch word limit is smaller than plan arity"));
}

}  // namespace
}  // namespace tarnix::orchestrator
