/*
 * Checks how continuous scoring executions are prepared. Each test starts from a default
 * PrepareRequest (CPU backend, 100 samples, 4 features, identity feature orders, unary chunk
 * included), edits it per case and passes it to prepare_continuous_execution_for_feature_orders.
 * It then inspects the resulting plan's chunks, shape hints, flags, budgets or error text. Errors
 * are compared through debug_text, so expected strings carry both the error kind and the quoted
 * message. Other tests call mi_shape_bins, take_descriptor_generation, validate_rank_override and
 * the device-footprint function directly. One test writes to the global NEXT_DESCRIPTOR_GENERATION
 * counter and restores it before returning.
 */
#include "orchestrator/src/continuous.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace tarnix::orchestrator {
namespace {

using Words = std::vector<std::uint32_t>;

// Builds the identity order 0..n-1; n = 4 gives {0, 1, 2, 3}.
Words iota_words(std::uint32_t n) {
  Words v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

// A CPU configuration over 4 features with pairs at most; tests edit it per case.
struct PrepareRequest {
  // Left at its defaults, this config yields a CPU plan with max arity 2 and 4 metrics, as
  // PlansOneChunkPerArity checks; cases change its budget, backend and metric fields.
  EngineConfig config;
  std::uint64_t samples = 100;
  std::uint32_t features = 4;
  // unary feeds the arity-1 chunk and higher feeds pairs and above; an empty unary order drops the
  // arity-1 chunk, and a one-feature higher order yields no pairs (see ChunkSelection).
  Words unary = iota_words(4);
  Words higher = iota_words(4);
  bool include_unary = true;
  bool device_significance = false;

  // const, so running the same request twice sends identical inputs, which
  // GenerationsAreConsecutiveAndSkipZero relies on.
  Result<PreparedContinuousExecution> run() const {
    return prepare_continuous_execution_for_feature_orders(config, samples, features, unary, higher, include_unary,
                                                           device_significance);
  }
};

// Turns a result into a comparable string, "ok" or for example InvalidPlan("..."), so that
// failures print the actual error.
std::string outcome(const Result<PreparedContinuousExecution>& prepared) {
  return prepared ? "ok" : debug_text(prepared.error());
}

// With the defaults the plan has 4 singles and then C(4,2) = 6 pairs, laid out back to back:
// singles fill rows and words 0..3, and pairs start at row 4 and word 4.
TEST(PrepareTest, PlansOneChunkPerArity) {
  const PrepareRequest request;
  const Result<PreparedContinuousExecution> prepared = request.run();
  ASSERT_TRUE(prepared.has_value()) << outcome(prepared);
  const CompiledPlan& plan = prepared->plan;
  ASSERT_EQ(plan.chunks().size(), 2u);
  const ChunkDescriptor& unary = plan.chunks()[0];
  const ChunkDescriptor& pairs = plan.chunks()[1];
  EXPECT_EQ(unary.arity, 1u);
  EXPECT_EQ(unary.combination_count, 4u);
  EXPECT_EQ(unary.descriptor_count, 4u);
  EXPECT_EQ(unary.output_row_offset, 0u);
  EXPECT_EQ(unary.descriptor_offset, 0u);
  EXPECT_EQ(pairs.arity, 2u);
  EXPECT_EQ(pairs.combination_count, 6u);
  EXPECT_EQ(pairs.output_row_offset, 4u);
  EXPECT_EQ(pairs.descriptor_offset, 4u);
  EXPECT_EQ(pairs.chunk_id, 1u);
  EXPECT_EQ(pairs.shape_hint_index, 1u);
  // The singles take one word each; then come the pairs in ascending position order (0,1) (0,2)
  // (0,3) (1,2) (1,3) (2,3), for 4 + 12 = 16 words.
  EXPECT_EQ(Words(plan.combo_index().begin(), plan.combo_index().end()),
            (Words{0, 1, 2, 3, 0, 1, 0, 2, 0, 3, 1, 2, 1, 3, 2, 3}));

  // The plan is unranked, so every candidate gets a result row: 4 + 6 = 10.
  EXPECT_EQ(prepared->candidate_count, 10u);
  EXPECT_EQ(prepared->result_rows, 10u);
  EXPECT_EQ(prepared->max_arity, 2u);
  EXPECT_EQ(prepared->metric_count, 4u);
  EXPECT_EQ(prepared->backend_kind, BACKEND_CORE);
  EXPECT_EQ(prepared->sample_count, 100u);
  EXPECT_EQ(prepared->feature_count, 4u);
  // The CPU backend never enforces a device budget (see the "core ignores the budget" case in
  // DeviceBudget).
  EXPECT_FALSE(prepared->budget_enforced);
  // Generations come from a counter that skips zero, so a prepared execution never carries
  // generation 0.
  EXPECT_NE(prepared->descriptor_generation, 0u);
  EXPECT_EQ(plan.flags(), 0u);
  EXPECT_EQ(plan.rank().top_k, 0u);
  EXPECT_EQ(plan.significance().permutation_tests, 0u);
}

TEST(PrepareTest, ChunkSelection) {
  struct Case {
    const char* name;
    std::function<void(PrepareRequest&)> edit;
    std::vector<std::uint64_t> counts;  // combination count per chunk, arity ascending
    std::uint32_t first_arity;
  };
  // "capped per arity" keeps 3 of the 4 singles and 3 of the 6 pairs. "single-feature higher
  // order" has no second feature to pair with, so only the 4 singles remain. "empty unary order"
  // leaves the 6 pairs as chunk 0.
  const Case cases[] = {
      {"pairs only", [](PrepareRequest& r) { r.include_unary = false; }, {6}, 2},
      {"capped per arity", [](PrepareRequest& r) { r.config.budget.max_combinations_per_k = 3; }, {3, 3}, 1},
      {"arity one only", [](PrepareRequest& r) { r.config.budget.max_comb_size = 1; }, {4}, 1},
      {"arity capped by features",
       [](PrepareRequest& r) {
         // The 9 is clipped to the 4 features, so arities 2..4 give C(4,2) = 6, C(4,3) = 4 and
         // C(4,4) = 1.
         r.config.budget.max_comb_size = 9;
         r.include_unary = false;
       },
       {6, 4, 1}, 2},
      {"single-feature higher order", [](PrepareRequest& r) { r.higher = {2}; }, {4}, 1},
      {"empty unary order", [](PrepareRequest& r) { r.unary.clear(); }, {6}, 2},
      {"three-feature higher order",
       [](PrepareRequest& r) {
         // Three higher-order features up to arity 3 give the 4 unary singles, C(3,2) = 3 pairs
         // and one triple.
         r.config.budget.max_comb_size = 3;
         r.higher = {3, 0, 2};
       },
       {4, 3, 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareRequest request;
    c.edit(request);
    const Result<PreparedContinuousExecution> prepared = request.run();
    ASSERT_TRUE(prepared.has_value()) << outcome(prepared);
    const auto chunks = prepared->plan.chunks();
    std::vector<std::uint64_t> counts;
    std::uint64_t rows = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      counts.push_back(chunks[i].combination_count);
      // Arities must rise by exactly one per chunk from the first planned arity, with no gaps.
      EXPECT_EQ(chunks[i].arity, c.first_arity + i);
      EXPECT_EQ(chunks[i].chunk_id, i);
      // Each chunk's output rows must start where the previous chunk's rows end.
      EXPECT_EQ(chunks[i].output_row_offset, rows);
      rows += chunks[i].combination_count;
    }
    EXPECT_EQ(counts, c.counts);
    EXPECT_EQ(prepared->result_rows, rows);
    // max_arity is the highest arity actually planned, not the configured limit: with a limit of 9
    // it is 4.
    EXPECT_EQ(prepared->max_arity, chunks.back().arity);
  }
}

// Most cases break two or more checks, so the expected error shows which check runs first. The
// order is: backend support, samples, features, max arity, metrics, unary order, higher order,
// chunk generation, descriptor overflow, host storage, and finally plan validation.
TEST(PrepareTest, RefusesInCheckOrder) {
  const auto invalid = [](const char* m) { return std::string("InvalidPlan(\"") + m + "\")"; };
  const auto refused = [](const char* m) { return std::string("Unsupported(\"") + m + "\")"; };
  struct Case {
    const char* name;
    std::function<void(PrepareRequest&)> edit;
    std::string expected;
  };
  // Backend 0 is treated as the core backend and prepares normally. The last case's metric id 9
  // gets past preparation and fails plan validation, and that error is returned unchanged.
  const Case cases[] = {
      {"backend 7 before zero samples",
       [](PrepareRequest& r) {
         // Backend 7 is refused as Unsupported even though the sample count is also zero.
         r.config.backend = 7;
         r.samples = 0;
       },
       refused("continuous v1 execution currently supports CPU, CUDA, ROCm, and Metal")},
      {"backend 0 is core", [](PrepareRequest& r) { r.config.backend = 0; }, "ok"},
      {"no samples",
       [](PrepareRequest& r) {
         // Zero samples is reported ahead of the zero feature count.
         r.samples = 0;
         r.features = 0;
       },
       invalid("continuous plan requires samples")},
      {"no features",
       [](PrepareRequest& r) {
         r.features = 0;
         r.config.budget.max_comb_size = 0;
       },
       invalid("continuous plan requires features")},
      {"zero max arity",
       [](PrepareRequest& r) {
         r.config.budget.max_comb_size = 0;
         r.config.metric_ids.clear();
       },
       invalid("continuous plan requires non-zero max arity")},
      {"no metrics",
       [](PrepareRequest& r) {
         // The unary order {9} names an unknown feature, but the missing metrics are reported
         // first.
         r.config.metric_ids.clear();
         r.unary = {9};
       },
       invalid("continuous plan requires metrics")},
      {"unary order first",
       [](PrepareRequest& r) {
         // The duplicate in the unary order is reported ahead of the unknown feature 7 in the
         // higher order.
         r.unary = {0, 0};
         r.higher = {7};
       },
       invalid("continuous feature order contains a duplicate feature")},
      {"higher order", [](PrepareRequest& r) { r.higher = {1, 4}; },
       invalid("continuous feature order references an unknown feature")},
      {"no chunks",
       [](PrepareRequest& r) {
         // One higher-order feature forms no pairs and the unary chunk is excluded, so no chunk is
         // left.
         r.higher = {1};
         r.include_unary = false;
       },
       invalid("continuous plan generated no chunks")},
      {"descriptor words overflow",
       [](PrepareRequest& r) {
         // With no per-arity cap, counts such as C(100,20), about 5.4e20, already exceed the
         // 64-bit range.
         r.features = 100;
         r.higher = iota_words(100);
         r.config.budget.max_comb_size = 40;
         r.config.budget.max_combinations_per_k = UINT64_MAX;
       },
       invalid("continuous descriptor count overflows")},
      // 20000 features give about 2e8 pairs: refused before a single word is materialized.
      {"host storage",
       [](PrepareRequest& r) {
         // At 52 bytes per pair (see HostStorageLimitIsInclusive) that is about 1.04e10 bytes, far
         // above the 536870912-byte limit.
         r.features = 20000;
         r.higher = iota_words(20000);
         r.include_unary = false;
         r.config.budget.max_combinations_per_k = UINT64_MAX;
       },
       refused("unranked continuous candidate storage exceeds the host-memory budget")},
      {"plan validation error passes through", [](PrepareRequest& r) { r.config.metric_ids = {1, 9}; },
       invalid("plan contains an unknown metric")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareRequest request;
    c.edit(request);
    EXPECT_EQ(outcome(request.run()), c.expected);
  }
}

TEST(PrepareTest, HostStorageLimitIsInclusive) {
  // With 4 metrics, T pairs cost T * ((2 + 4) * 4 + 20) + 2T * 4 = 52 T bytes: T = 10324440
  // fills 536870880 of the 536870912 allowed bytes and one more pair does not fit.
  PrepareRequest request;
  // C(5000,2) = 12497500 pairs is more than the cap, so max_combinations_per_k alone sets T.
  request.features = 5000;
  request.higher = iota_words(5000);
  request.include_unary = false;
  // 10324441 * 52 = 536870932 bytes, which is 20 over the limit.
  request.config.budget.max_combinations_per_k = 10324441;
  EXPECT_EQ(outcome(request.run()),
            "Unsupported(\"unranked continuous candidate storage exceeds the host-memory budget\")");
  request.config.budget.max_combinations_per_k = 10324440;
  EXPECT_EQ(outcome(request.run()), "ok");
}

// For each case, mi_shape_bins is checked directly, and every shape hint of a prepared plan must
// carry the same bin count. The pairs 127/128 and 1151/1152 mark the sample counts at which 4 and
// 12 bins first appear. 73727 leaves CUDA one sample short of 96 bins. Requests of 0 or 1 are
// raised to 2, 50 falls to 48, and Metal stays at 48 or below.
TEST(PrepareTest, MiShapeBins) {
  struct Case {
    std::uint32_t requested;
    std::uint64_t samples;
    std::uint32_t backend;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {96, 20000, BACKEND_CORE, 48},   {96, 100000, BACKEND_CORE, 96}, {96, 100000, BACKEND_METAL, 48},
      {96, 73727, BACKEND_CUDA, 64},   {1, 100000, BACKEND_CORE, 2},   {0, 100000, BACKEND_ROCM, 2},
      {50, 100000, BACKEND_CORE, 48},  {96, 127, BACKEND_CORE, 2},     {96, 128, BACKEND_CORE, 4},
      {13, 1152, BACKEND_CORE, 12},    {13, 1151, BACKEND_CORE, 8},    {1000, 1u << 30, BACKEND_CORE, 96},
      {96, 10000, BACKEND_METAL, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.requested << " bins, " << c.samples << " samples, backend " << c.backend);
    EXPECT_EQ(mi_shape_bins(c.samples, c.requested, max_mi_bins_for_backend(c.backend)), c.expected);

    PrepareRequest request;
    request.config.mi_bins = c.requested;
    request.config.backend = c.backend;
    // Zero turns the device budget off, so GPU cases with up to 2^30 samples are not refused for
    // their footprint.
    request.config.budget.vram_budget_mb = 0;
    request.samples = c.samples;
    const Result<PreparedContinuousExecution> prepared = request.run();
    ASSERT_TRUE(prepared.has_value()) << outcome(prepared);
    for (const ShapeHint& hint : prepared->plan.shape_hints()) EXPECT_EQ(hint.mi_bins, c.expected);
  }
}

// Shape hint 1 belongs to the pair chunk. The core backend records group size 1 and arity 1, while
// the GPU backends record arity 2 with their own group geometry.
TEST(PrepareTest, ShapeHintsFollowTheBackend) {
  struct Case {
    std::uint32_t backend;
    std::uint32_t group_size, pair_arity, multiplier, tuning;
  };
  const Case cases[] = {
      {BACKEND_CORE, 1, 1, 1, 0},
      {BACKEND_CUDA, 256, 2, 2, 90},
      {BACKEND_ROCM, 256, 2, 2, 90},
      {BACKEND_METAL, 128, 2, 1, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    PrepareRequest request;
    request.config.backend = c.backend;
    const Result<PreparedContinuousExecution> prepared = request.run();
    ASSERT_TRUE(prepared.has_value()) << outcome(prepared);
    EXPECT_EQ(prepared->backend_kind, c.backend);
    EXPECT_EQ(prepared->plan.backend_kind(), c.backend);
    ASSERT_EQ(prepared->plan.shape_hints().size(), 2u);
    const ShapeHint& pairs = prepared->plan.shape_hints()[1];
    EXPECT_EQ(pairs.group_size, c.group_size);
    EXPECT_EQ(pairs.arity, c.pair_arity);
    EXPECT_EQ(pairs.group_multiplier, c.multiplier);
    EXPECT_EQ(pairs.tuning_percent, c.tuning);
    EXPECT_EQ(pairs.family_kind, FAMILY_CONTINUOUS);
  }
}

// Device significance survives only on CUDA, and only when both requested and given a non-zero
// permutation count. In every other case the test count and seed are zero. mi_approximate on its
// own sets only PLAN_FLAG_MI_APPROXIMATE.
TEST(PrepareTest, FlagsAndDeviceSignificance) {
  struct Case {
    const char* name;
    std::uint32_t backend;
    bool requested;
    std::uint32_t permutations;
    std::uint32_t expected_tests;
  };
  const Case cases[] = {
      {"cuda on request", BACKEND_CUDA, true, 25, 25},
      {"cuda without request", BACKEND_CUDA, false, 25, 0},
      {"cuda without permutations", BACKEND_CUDA, true, 0, 0},
      {"rocm", BACKEND_ROCM, true, 25, 0},
      {"core", BACKEND_CORE, true, 25, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareRequest request;
    request.config.backend = c.backend;
    request.config.permutation_tests = c.permutations;
    request.config.random_seed_key = 0xfeedu;
    request.config.mi_approximate = true;
    request.device_significance = c.requested;
    const Result<PreparedContinuousExecution> prepared = request.run();
    ASSERT_TRUE(prepared.has_value()) << outcome(prepared);
    EXPECT_EQ(prepared->plan.flags(), PLAN_FLAG_MI_APPROXIMATE);
    EXPECT_EQ(prepared->plan.significance().permutation_tests, c.expected_tests);
    // The seed is kept only when the permutation tests are kept.
    EXPECT_EQ(prepared->plan.significance().permutation_seed, c.expected_tests != 0 ? 0xfeedu : 0u);
  }

  PrepareRequest graph;
  // compile_flags.graph maps to PLAN_FLAG_GRAPH; mi_approximate stays false here, so no other flag
  // is set.
  graph.config.compile_flags.graph = true;
  const Result<PreparedContinuousExecution> prepared = graph.run();
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->plan.flags(), PLAN_FLAG_GRAPH);
}

// On GPU backends the footprint is compared with vram_budget_mb * 1048576 bytes. 6000336 is above
// 5 MiB (5242880) and below 6 MiB (6291456). 2^44 MiB times 2^20 would need 2^64, so budget_bytes
// saturates to UINT64_MAX.
TEST(PrepareTest, DeviceBudget) {
  struct Case {
    const char* name;
    std::uint32_t backend;
    std::uint64_t vram_mb;
    std::string expected;
    bool enforced;
    std::uint64_t budget_bytes;
  };
  // 300000 samples x 4 features with the 10-candidate plan need 6000336 bytes (5.7 MiB) off Metal.
  const Case cases[] = {
      {"cuda over budget", BACKEND_CUDA, 4,
       "Unsupported(\"continuous plan device footprint exceeds budget.vram_budget_mb\")", false, 0},
      {"metal over budget", BACKEND_METAL, 1,
       "Unsupported(\"continuous plan device footprint exceeds budget.vram_budget_mb\")", false, 0},
      {"cuda over budget by a little", BACKEND_CUDA, 5,
       "Unsupported(\"continuous plan device footprint exceeds budget.vram_budget_mb\")", false, 0},
      {"cuda within budget", BACKEND_CUDA, 6, "ok", true, 6u * 1048576},
      {"cuda budget disabled", BACKEND_CUDA, 0, "ok", false, 0},
      {"core ignores the budget", BACKEND_CORE, 1, "ok", false, 0},
      {"budget saturates", BACKEND_ROCM, std::uint64_t{1} << 44, "ok", true, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareRequest request;
    // 300000 samples put the footprint between 5 and 6 MiB, which the 4/5/6 MiB cases straddle.
    request.samples = 300000;
    request.config.backend = c.backend;
    request.config.budget.vram_budget_mb = c.vram_mb;
    const Result<PreparedContinuousExecution> prepared = request.run();
    ASSERT_EQ(outcome(prepared), c.expected);
    // Refused cases end here; only successful preparations report enforcement.
    if (!prepared) continue;
    EXPECT_EQ(prepared->budget_enforced, c.enforced);
    if (c.enforced) {
      EXPECT_EQ(prepared->budget_bytes, c.budget_bytes);
    }
  }
}

// Consecutive preparations take consecutive generations. The global counter is saved and restored
// so later tests keep drawing from the same point.
TEST(PrepareTest, GenerationsAreConsecutiveAndSkipZero) {
  const PrepareRequest request;
  const Result<PreparedContinuousExecution> first = request.run();
  const Result<PreparedContinuousExecution> second = request.run();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(second->descriptor_generation, first->descriptor_generation + 1);

  const std::uint64_t saved = NEXT_DESCRIPTOR_GENERATION.load();
  NEXT_DESCRIPTOR_GENERATION.store(UINT64_MAX);
  // The stored value is returned first; the next value would wrap to 0, which is skipped, so 1
  // follows.
  EXPECT_EQ(take_descriptor_generation(), UINT64_MAX);
  EXPECT_EQ(take_descriptor_generation(), 1u);
  NEXT_DESCRIPTOR_GENERATION.store(saved);
}

// The protocol ORs PLAN_FLAG_DESCRIPTOR_GENERATION into the plan flags and points at the plan's
// own combo-index and chunk arrays (16 words, 2 chunks). Calling it twice returns the same
// generation, so building a protocol does not draw a new generation.
TEST(PrepareTest, LaunchProtocolCarriesTheGeneration) {
  PrepareRequest request;
  request.config.compile_flags.graph = true;
  const Result<PreparedContinuousExecution> prepared = request.run();
  ASSERT_TRUE(prepared.has_value());
  const Result<LaunchProtocol> protocol = prepared->try_launch_protocol();
  ASSERT_TRUE(protocol.has_value());
  EXPECT_EQ(protocol->flags, PLAN_FLAG_GRAPH | PLAN_FLAG_DESCRIPTOR_GENERATION);
  EXPECT_EQ(protocol->descriptor_generation, prepared->descriptor_generation);
  EXPECT_EQ(protocol->combo_index, prepared->plan.combo_index().data());
  EXPECT_EQ(protocol->combo_index_len, 16u);
  EXPECT_EQ(protocol->chunks, prepared->plan.chunks().data());
  EXPECT_EQ(protocol->chunk_count, 2u);
  EXPECT_EQ(prepared->try_launch_protocol()->descriptor_generation, prepared->descriptor_generation);
}

// The plan's metrics are Pearson and R2. A zero top_k is reported before the unknown metric 9,
// Spearman is outside the metric set, and include_ties is refused even when everything else is
// valid.
TEST(PrepareTest, ValidateRankOverride) {
  const Result<PreparedContinuousExecution> prepared = [] {
    PrepareRequest request;
    request.config.metric_ids = {METRIC_PEARSON, METRIC_R2};
    return request.run();
  }();
  ASSERT_TRUE(prepared.has_value());
  struct Case {
    RankBlock rank;
    std::string expected;
  };
  const Case cases[] = {
      {{.top_k = 1, .primary_metric = METRIC_R2, .descending = 1}, "ok"},
      {{.top_k = 0, .primary_metric = 9, .include_ties = 1}, "InvalidPlan(\"ranked execution requires a non-zero top_k\")"},
      {{.top_k = 3, .primary_metric = METRIC_SPEARMAN, .include_ties = 1},
       "InvalidPlan(\"rank primary metric is not in the plan metric set\")"},
      {{.top_k = 3, .primary_metric = METRIC_PEARSON, .include_ties = 1},
       "Unsupported(\"rank.include_ties is unsupported\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const Status status = validate_rank_override(prepared->plan, c.rank);
    EXPECT_EQ(status ? "ok" : debug_text(status.error()), c.expected);
  }
}

// Zero-initialises a continuous chunk and sets only its arity and counts; ids and offsets stay
// zero.
ChunkDescriptor footprint_chunk(std::uint32_t arity, std::uint64_t count) {
  ChunkDescriptor c{};
  c.arity = arity;
  c.family_kind = FAMILY_CONTINUOUS;
  c.combination_count = count;
  c.descriptor_count = count;
  return c;
}

TEST(PrepareTest, DeviceFootprint) {
  // Chunks of 4 singles and 6 pairs: T = 10 candidates, W = 16 words, 4 metrics, 2 chunks,
  // 100 samples x 4 features. Plan bytes unranked: 4*16 + 4*10*4 = 224.
  // Matrix bytes: 4*400 + 400 + 16 = 2016, plus 16 + 64 off Metal.
  const std::vector<ChunkDescriptor> chunks{footprint_chunk(1, 4), footprint_chunk(2, 6)};
  struct Case {
    std::uint32_t backend;
    std::uint64_t top_k;
    std::uint64_t expected;
  };
  // CUDA and core give equal totals, so among these cases only Metal changes the formula.
  const Case cases[] = {
      {BACKEND_CUDA, 0, 2096 + 16 + 224},
      {BACKEND_CORE, 0, 2096 + 16 + 224},
      // R = 3, P = min(9 / 3, 9 >> 8) + 1 = 1: + 4*3 + 4*3*4 + 8*3*1.
      {BACKEND_CUDA, 3, 2096 + 16 + 224 + 12 + 48 + 24},
      // R clamps to T = 10: + 40 + 160 + 80.
      {BACKEND_CUDA, 100, 2096 + 16 + 224 + 40 + 160 + 80},
      // Metal adds 32 per chunk and 24 unranked or 48 ranked, without the 16 + 16F.
      {BACKEND_METAL, 0, 2016 + 16 + 224 + 64 + 24},
      {BACKEND_METAL, 3, 2016 + 16 + 224 + 12 + 48 + 24 + 64 + 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "backend " << c.backend << " top " << c.top_k);
    // The combo index is empty, yet W = 4*1 + 6*2 = 16 still enters the total, so the footprint is
    // computed from chunk counts rather than from stored words.
    const CompiledPlan plan = CompiledPlan::from_parts(c.backend, 100, 4, 2, {}, {1, 2, 3, 4}, chunks, {}, {}, {});
    EXPECT_EQ(continuous_plan_device_footprint_bytes_for_rank(100, 4, plan, c.top_k), c.expected);
  }

  // 2^30 singles ranked to 1 row: P = min(2^30 - 1, (2^30 - 1) >> 8) capped at 4095, plus 1.
  const CompiledPlan wide = CompiledPlan::from_parts(BACKEND_CUDA, 1, 1, 1, {}, {1},
                                                     {footprint_chunk(1, std::uint64_t{1} << 30)}, {}, {}, {});
  // With one metric and W = T = 2^30, the unranked plan costs 4W + 4T = (4 << 30) * 2. Ranking to
  // R = 1 adds 4R + 4R*1 + 8R*P with P = 4096.
  const std::uint64_t wide_plan = (std::uint64_t{4} << 30) * 2 + 4 + 4 + 8 * 4096;
  EXPECT_EQ(continuous_plan_device_footprint_bytes_for_rank(1, 1, wide, 1), 44 + 4 + wide_plan);
  // A sample count of UINT64_MAX saturates the total instead of wrapping.
  EXPECT_EQ(continuous_plan_device_footprint_bytes_for_rank(UINT64_MAX, 4, wide, 1), UINT64_MAX);
}

}  // namespace
}  // namespace tarnix::orchestrator
