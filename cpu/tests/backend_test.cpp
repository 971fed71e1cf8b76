/*
 * End-to-end tests of CpuBackend::execute. They cover the order of its validation errors,
 * chunk-level failures in unranked and ranked mode, and an empty chunk list. They also check
 * unranked rows in plan order with per-chunk MI bins, byte-identical output on one or four
 * workers, and top-k selection with ordinal tie-breaks. Helpers build seeded random matrices and a
 * Protocol that owns the arrays a LaunchProtocol points into. They also score single combinations
 * straight through the kernel as the reference the backend must match bit for bit.
 */
#include "cpu/src/backend.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "cpu/src/kernels/metrics.h"
#include "cpu/src/kernels/score.h"
#include "cpu/src/result.h"
#include "orchestrator/src/config.h"

namespace tarnix::cpu {
namespace {

using orchestrator::ChunkDescriptor;
using orchestrator::OrchestratorError;
using orchestrator::ShapeHint;

// Combo slots beyond a row's arity, and rows never written, hold this value; the failure tests
// expect it still in slot 0.
constexpr std::uint32_t EMPTY = orchestrator::EMPTY_COMBO_SLOT;

// Column j mixes in the target with weight (j % 7) × 0.1, so columns 0, 7, 14 and so on are pure
// noise. With gaps, every 97th feature entry from index 5 becomes NaN and the target at row 3
// becomes +infinity, so scoring meets non-finite values.
CpuMatrix random_matrix(std::uint64_t rows, std::uint32_t cols, std::uint32_t seed, bool with_gaps = false) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> features(rows * cols);
  std::vector<float> target(rows);
  for (auto& t : target) t = normal(rng);
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint32_t j = 0; j < cols; ++j) {
      // Features mix the target in with strengths that differ by column.
      features[i * cols + j] = static_cast<float>(j % 7) * 0.1f * target[i] + normal(rng);
    }
  }
  if (with_gaps) {
    for (std::size_t k = 5; k < features.size(); k += 97) features[k] = std::numeric_limits<float>::quiet_NaN();
    target[3] = std::numeric_limits<float>::infinity();
  }
  // The shapes here are always consistent with the vectors, so the result is dereferenced without
  // a check.
  return *CpuMatrix::from_row_major(rows, cols, std::move(features), std::move(target));
}

// A launch protocol over owned arrays; chunks are appended with their combinations.
struct Protocol {
  // All combinations of all chunks flattened in plan order; each chunk addresses its own run by
  // descriptor_offset.
  std::vector<std::uint32_t> words;
  std::vector<std::uint32_t> metric_ids{1, 2, 3, 4};
  std::vector<ChunkDescriptor> chunks;
  std::vector<ShapeHint> hints;
  orchestrator::RankBlock rank{};
  std::uint32_t flags = 0;

  // Each chunk gets its own shape hint carrying mi_bins, and its descriptor_offset is the word
  // count before its combos are appended, so chunks sit back to back in words. chunk_id and the
  // hint index follow the order of the calls.
  void add_chunk(std::uint32_t arity, const std::vector<std::vector<std::uint32_t>>& combos,
                 std::uint32_t mi_bins = 96) {
    ChunkDescriptor chunk{};
    chunk.arity = arity;
    chunk.family_kind = orchestrator::FAMILY_CONTINUOUS;
    chunk.shape_hint_index = static_cast<std::uint32_t>(hints.size());
    chunk.combination_count = combos.size();
    chunk.descriptor_count = combos.size();
    chunk.descriptor_offset = words.size();
    chunk.chunk_id = static_cast<std::uint32_t>(chunks.size());
    for (const auto& combo : combos) words.insert(words.end(), combo.begin(), combo.end());
    chunks.push_back(chunk);
    ShapeHint hint{};
    hint.mi_bins = mi_bins;
    hints.push_back(hint);
  }

  // The view only borrows the vectors, so it is taken after the last change to them, as each test
  // does.
  orchestrator::LaunchProtocol view() const {
    orchestrator::LaunchProtocol p{};
    p.abi_version = orchestrator::ABI_VERSION;
    p.backend_kind = orchestrator::BACKEND_CORE;
    // Descriptor generation is always requested, on top of any flags a test sets.
    p.flags = flags | orchestrator::PLAN_FLAG_DESCRIPTOR_GENERATION;
    // The widest chunk sets max_arity, which the table's max arity is checked against.
    for (const auto& c : chunks) p.max_arity = std::max(p.max_arity, c.arity);
    p.combo_index = words.data();
    p.combo_index_len = words.size();
    p.metric_ids = metric_ids.data();
    p.metric_count = metric_ids.size();
    p.chunks = chunks.data();
    p.chunk_count = static_cast<std::uint32_t>(chunks.size());
    p.shape_hints = hints.data();
    p.shape_hint_count = static_cast<std::uint32_t>(hints.size());
    p.rank = rank;
    return p;
  }
};

// Pairs a < b in lexicographic order, cols × (cols − 1) / 2 of them: 8 columns give 28 and 64 give
// 2016.
std::vector<std::vector<std::uint32_t>> all_pairs(std::uint32_t cols) {
  std::vector<std::vector<std::uint32_t>> out;
  for (std::uint32_t a = 0; a < cols; ++a) {
    for (std::uint32_t b = a + 1; b < cols; ++b) out.push_back({a, b});
  }
  return out;
}

std::vector<std::vector<std::uint32_t>> singles(std::initializer_list<std::uint32_t> features) {
  std::vector<std::vector<std::uint32_t>> out;
  for (auto f : features) out.push_back({f});
  return out;
}

// Reference scores for one combination from the continuous scoring kernel with the same metric
// ids, bin count and fixed-width choice the backend is expected to use.
std::vector<float> direct_scores(const CpuMatrix& matrix, const std::vector<std::uint32_t>& combo,
                                 const std::vector<std::uint32_t>& metric_ids, std::uint32_t bins, bool fixed) {
  ContinuousScoreScratch scratch;
  const auto codes = *metric_codes_from_ids(metric_ids);
  const auto scores = *score_continuous_combo_into(matrix, combo, codes, bins, fixed, scratch);
  return {scores.begin(), scores.end()};
}

// ASSERT_FALSE returns from this helper only, so the caller's later checks still run after a
// failure here.
void expect_error(const Result<BackendExecutionStats>& result, bool unsupported, std::string_view message) {
  ASSERT_FALSE(result);
  EXPECT_EQ(std::holds_alternative<orchestrator::Unsupported>(result.error()), unsupported);
  EXPECT_EQ(orchestrator::message_of(result.error()), message);
}

// Several cases break two things at once; the expected message belongs to the check that runs
// first, which pins the validation order.
TEST(CpuBackend, ValidationFailuresInOrderLeaveTheTableUntouched) {
  const CpuMatrix matrix = random_matrix(20, 4, 1);
  struct Case {
    const char* name;
    std::function<void(MatrixHandle&, orchestrator::LaunchProtocol&, ResultTableAbi&)> breakage;
    bool unsupported;
    std::string_view message;
  };
  const Case cases[] = {
      {"gpu handle and gpu protocol",
       [](auto& h, auto& p, auto&) {
         // Both kinds are wrong, and the handle message is expected.
         h.backend_kind = 2;
         p.backend_kind = 2;
       },
       false, "CPU backend received a non-CPU matrix handle"},
      {"gpu protocol", [](auto&, auto& p, auto&) { p.backend_kind = 4; }, false,
       "CPU backend received a non-CPU protocol"},
      {"ties with ranking and a null matrix",
       [](auto& h, auto& p, auto&) {
         p.rank.top_k = 1;
         p.rank.primary_metric = 1;
         p.rank.include_ties = 1;
         // With ranking on, include_ties is reported as unsupported ahead of the null matrix.
         h.matrix = nullptr;
       },
       true, "rank.include_ties is unsupported"},
      {"null matrix", [](auto& h, auto&, auto&) { h.matrix = nullptr; }, false, "CPU matrix handle has null pointer"},
      {"rows differ", [](auto& h, auto&, auto&) { h.rows = 21; }, false, "CPU matrix handle shape mismatch"},
      {"cols differ", [](auto& h, auto&, auto&) { h.cols = 3; }, false, "CPU matrix handle shape mismatch"},
      {"null chunk list and small table",
       [](auto&, auto& p, auto& t) {
         p.chunks = nullptr;
         // The null chunk list is reported ahead of the capacity-0 table.
         t.capacity = 0;
       },
       false, "non-empty ABI slice has null pointer"},
      {"small capacity", [](auto&, auto&, auto& t) { t.capacity = 4; }, false,
       "result table capacity is smaller than planned rows"},
      {"ranked small capacity",
       [](auto&, auto& p, auto& t) {
         p.rank.top_k = 2;
         p.rank.primary_metric = 1;
         // Ranked mode plans top_k = 2 rows, so a capacity of 1 fails.
         t.capacity = 1;
       },
       false, "result table capacity is smaller than planned rows"},
      {"narrow table", [](auto&, auto&, auto& t) { t.max_arity = 1; }, false,
       "result table max arity is smaller than protocol max arity"},
      {"few metric columns", [](auto&, auto&, auto& t) { t.metric_capacity = 3; }, false,
       "result table metric capacity is smaller than protocol metric count"},
      {"null output buffer and null metric ids",
       [](auto&, auto& p, auto& t) {
         // The null output buffer is reported ahead of the null metric ids.
         t.graph_replayed = nullptr;
         p.metric_ids = nullptr;
       },
       false, "result table has null output buffers"},
      {"null metric ids", [](auto&, auto& p, auto&) { p.metric_ids = nullptr; }, false,
       "non-empty ABI slice has null pointer"},
      {"null combo index", [](auto&, auto& p, auto&) { p.combo_index = nullptr; }, false,
       "non-empty ABI slice has null pointer"},
      {"primary metric outside the set",
       [](auto&, auto& p, auto&) {
         p.rank.top_k = 3;
         // Metric 7 is not among the protocol's ids {1, 2, 3, 4}.
         p.rank.primary_metric = 7;
       },
       false, "rank primary metric is not in the metric set"},
  };
  // Three single-feature rows plus two pairs make the 5 rows, arity 2 and 4 metrics that the table
  // is created with.
  Protocol protocol;
  protocol.add_chunk(1, singles({0, 1, 2}));
  protocol.add_chunk(2, {{0, 1}, {2, 3}});
  CpuBackend backend;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatrixHandle handle = cpu_matrix_handle(matrix);
    auto view = protocol.view();
    // A fresh table per case, so the untouched checks below see only this case's effect.
    auto table = OwnedResultTable::create(5, 2, 4);
    ResultTableAbi abi = table.view();
    c.breakage(handle, view, abi);
    expect_error(backend.execute(handle, view, abi), c.unsupported, c.message);
    EXPECT_EQ(abi.row_count, 0u);
    EXPECT_EQ(table.combo(0)[0], EMPTY);
    EXPECT_EQ(table.backend_kind(0), 0u);
  }
}

TEST(CpuBackend, ChunkFailures) {
  const CpuMatrix matrix = random_matrix(30, 4, 2);
  struct Case {
    const char* name;
    std::function<void(Protocol&)> setup;
    bool unsupported;
    std::string_view message;
  };
  // Each case breaks the second chunk or the whole protocol after both chunks have been added.
  const Case cases[] = {
      {"non-continuous family", [](Protocol& p) { p.chunks[1].family_kind = 2; }, true,
       "P2 CPU checkpoint only executes continuous chunks"},
      {"chunk past the buffer", [](Protocol& p) { p.words.pop_back(); }, false,
       "continuous chunk exceeds combo index buffer"},
      {"feature outside the matrix", [](Protocol& p) { p.words.back() = 4; }, false,
       "continuous combo feature is out of bounds"},
      {"unknown metric id", [](Protocol& p) { p.metric_ids = {1, 9}; }, true, "unknown metric id"},
      {"empty combos", [](Protocol& p) { p.add_chunk(0, {{}, {}}); }, false, "continuous combo is empty"},
  };
  for (const bool ranked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " ranked=" << ranked);
      Protocol protocol;
      protocol.add_chunk(1, singles({0, 1, 2, 3}));
      protocol.add_chunk(2, {{0, 1}, {1, 2}, {2, 3}});
      c.setup(protocol);
      if (ranked) protocol.rank = {.top_k = 2, .primary_metric = 1, .descending = 1};
      // Capacity 9 covers 4 + 3 rows plus the two empty combos one case adds.
      auto table = OwnedResultTable::create(9, 2, 4);
      table.view().row_count = 0;
      CpuBackend backend;
      expect_error(backend.execute(cpu_matrix_handle(matrix), protocol.view(), table.view()), c.unsupported,
                   c.message);
      EXPECT_EQ(table.row_count(), 0u);
      // Ranked mode writes nothing on failure; unranked mode may have written earlier chunks.
      if (ranked) {
        EXPECT_EQ(table.combo(0)[0], EMPTY);
      }
    }
  }
}

// The table has no buffers at all, and its row count of 17 is expected to be reset to 0.
TEST(CpuBackend, EmptyChunkListSucceedsWithoutTableBuffers) {
  const CpuMatrix matrix = random_matrix(10, 2, 3);
  Protocol protocol;
  // Id 42 is not a known metric, yet unranked execution with no chunks is expected to succeed.
  protocol.metric_ids = {1, 42};  // converted only when a chunk is processed
  ResultTableAbi table{};
  table.max_arity = 1;
  table.metric_capacity = 2;
  table.row_count = 17;
  CpuBackend backend;
  auto stats = backend.execute(cpu_matrix_handle(matrix), protocol.view(), table);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->launches, 0u);
  EXPECT_EQ(stats->rows_written, 0u);
  EXPECT_EQ(table.row_count, 0u);
  // Ranked mode converts the ids first.
  protocol.rank = {.top_k = 3, .primary_metric = 1};
  // With ranking on, the same unknown id fails even though there are no chunks.
  expect_error(backend.execute(cpu_matrix_handle(matrix), protocol.view(), table), true, "unknown metric id");
  // include_ties is refused only together with ranking.
  protocol.metric_ids = {1};
  // top_k 0 leaves ranking off, so include_ties alone is accepted.
  protocol.rank = {.top_k = 0, .primary_metric = 0, .descending = 0, .include_ties = 1};
  EXPECT_TRUE(backend.execute(cpu_matrix_handle(matrix), protocol.view(), table));
  // The CPU backend is expected to succeed here but report no device memory peak.
  EXPECT_EQ(*backend.execution_device_memory_peak_bytes(cpu_matrix_handle(matrix), protocol.view()), std::nullopt);
}

TEST(CpuBackend, UnrankedWritesEveryRowInPlanOrder) {
  // 2100 rows with NaN and infinite gaps, so scoring handles non-finite values.
  const CpuMatrix matrix = random_matrix(2100, 5, 4, /*with_gaps=*/true);
  for (const bool fixed : {false, true}) {
    SCOPED_TRACE(fixed);
    Protocol protocol;
    // Out-of-order ids check that metric columns follow the protocol's id order, not id value.
    protocol.metric_ids = {3, 1, 4};
    // The approximate-MI flag is expected to select fixed-width MI, matching the fixed argument
    // passed to direct_scores.
    protocol.flags = fixed ? orchestrator::PLAN_FLAG_MI_APPROXIMATE : 0;
    protocol.add_chunk(1, singles({4, 0, 2}), /*mi_bins=*/8);
    protocol.add_chunk(2, {{0, 1}, {3, 4}}, /*mi_bins=*/7);  // not a ladder value: 96
    protocol.add_chunk(3, {{1, 2, 4}}, /*mi_bins=*/24);
    protocol.chunks[2].shape_hint_index = 9;  // no such hint: 96
    // Capacity 8, arity 4 and 5 metric columns all exceed what the plan needs, so padding,
    // untouched columns and untouched rows can be checked.
    auto table = OwnedResultTable::create(8, 4, 5);
    CpuBackend backend;
    auto stats = backend.execute(cpu_matrix_handle(matrix), protocol.view(), table.view());
    ASSERT_TRUE(stats);
    // One launch per chunk.
    EXPECT_EQ(stats->launches, 3u);
    EXPECT_EQ(stats->graph_replays, 0u);
    EXPECT_EQ(stats->rows_written, 6u);
    EXPECT_EQ(table.row_count(), 6u);

    const std::vector<std::vector<std::uint32_t>> combos{{4}, {0}, {2}, {0, 1}, {3, 4}, {1, 2, 4}};
    // Chunk 0 uses its hint's 8 bins. Chunks 1 and 2 both fall back to 96: one has a bin count the
    // backend does not accept, the other points at a hint that does not exist.
    const std::uint32_t bins[] = {8, 8, 8, 96, 96, 96};
    for (std::uint64_t r = 0; r < combos.size(); ++r) {
      SCOPED_TRACE(r);
      std::vector<std::uint32_t> slots = combos[r];
      // The table pads each combo to its max arity of 4 with EMPTY.
      slots.resize(4, EMPTY);
      EXPECT_EQ(std::vector<std::uint32_t>(table.combo(r).begin(), table.combo(r).end()), slots);
      const auto expected = direct_scores(matrix, combos[r], protocol.metric_ids, bins[r], fixed);
      EXPECT_EQ(std::vector<float>(table.metrics(r).begin(), table.metrics(r).begin() + 3), expected);
      EXPECT_EQ(table.metrics(r)[3], 0.0f);  // beyond the metric count: untouched
      // Unranked rows are expected to carry their plan position as rank and candidate id, and
      // backend kind 1.
      EXPECT_EQ(table.rank(r), r);
      EXPECT_EQ(table.backend_kind(r), 1u);
      EXPECT_EQ(table.candidate_id(r), r);
      EXPECT_EQ(table.graph_replayed(r), 0u);
    }
    EXPECT_EQ(table.combo(6)[0], EMPTY);
    // The hint's bins reach the kernel: 8 bins differ from 96 (16 adaptive) on 2100 samples.
    EXPECT_NE(table.metrics(0)[0], direct_scores(matrix, {4}, {3}, 96, fixed)[0]);
  }
}

TEST(CpuBackend, UnrankedResultsAreIdenticalOnOneAndSeveralWorkers) {
  // 64 unary, 2016 pair and 40 triple combinations over 256 rows with gaps, enough work to be
  // split and stolen across four workers.
  const CpuMatrix matrix = random_matrix(256, 64, 5, /*with_gaps=*/true);
  Protocol protocol;
  std::vector<std::vector<std::uint32_t>> unary;
  for (std::uint32_t f = 0; f < 64; ++f) unary.push_back({f});
  protocol.add_chunk(1, unary);
  protocol.add_chunk(2, all_pairs(64));  // 2016 combinations
  std::vector<std::vector<std::uint32_t>> triples;
  // Triples are (a, (7a + 1) % 64, (13a + 5) % 64): a = 3 gives (3, 22, 44).
  for (std::uint32_t a = 0; a < 40; ++a) triples.push_back({a, (a * 7 + 1) % 64, (a * 13 + 5) % 64});
  protocol.add_chunk(3, triples);
  const std::uint64_t rows = 64 + 2016 + 40;

  // Each run gets a fresh table, returned so the two runs can be compared byte for byte.
  const auto run = [&](TaskPool& pool) {
    auto table = OwnedResultTable::create(rows, 3, 4);
    CpuBackend backend(pool);
    auto stats = backend.execute(cpu_matrix_handle(matrix), protocol.view(), table.view());
    EXPECT_TRUE(stats);
    EXPECT_EQ(table.row_count(), rows);
    return table;
  };
  // A pool of 1 has no background threads, so every run executes inline on the caller.
  TaskPool one(1);
  TaskPool four(4);
  const auto sequential = run(one);
  const auto parallel = run(four);
  const std::size_t metric_words = rows * 4;
  // memcmp compares bit patterns, so even NaN scores must come out identical.
  EXPECT_EQ(std::memcmp(sequential.view().metrics, parallel.view().metrics, metric_words * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(sequential.view().combos, parallel.view().combos, rows * 3 * sizeof(std::uint32_t)), 0);
  EXPECT_EQ(std::memcmp(sequential.view().candidate_ids, parallel.view().candidate_ids, rows * sizeof(std::uint64_t)),
            0);
  // And both equal scoring each combination on its own.
  for (const std::uint64_t r : std::vector<std::uint64_t>{0, 63, 64, 1000, rows - 1}) {
    const auto combo = sequential.combo(r);
    std::vector<std::uint32_t> features;
    for (auto f : combo) {
      // Drops the EMPTY padding to recover the combination.
      if (f != EMPTY) features.push_back(f);
    }
    // No flags and the default 96-bin hints, hence 96 bins and the non-fixed MI.
    const auto expected = direct_scores(matrix, features, {1, 2, 3, 4}, 96, false);
    EXPECT_EQ(std::memcmp(parallel.metrics(r).data(), expected.data(), 4 * sizeof(float)), 0) << r;
  }
}

TEST(CpuBackend, UnrankedFailureKeepsEarlierChunkRowsBeyondTheRowCount) {
  const CpuMatrix matrix = random_matrix(64, 8, 6);
  Protocol protocol;
  protocol.add_chunk(2, all_pairs(8));
  auto bad = all_pairs(8);
  // With 8 columns, feature 8 is out of range at row 17 of the second chunk.
  bad[17] = {3, 8};
  protocol.add_chunk(2, bad);
  auto table = OwnedResultTable::create(56, 2, 4);
  TaskPool pool(4);
  CpuBackend backend(pool);
  expect_error(backend.execute(cpu_matrix_handle(matrix), protocol.view(), table.view()), false,
               "continuous combo feature is out of bounds");
  // The failure leaves the row count at 0, although the first chunk's rows were written.
  EXPECT_EQ(table.row_count(), 0u);
  // Row 27 is the last pair of the first chunk, {6, 7}.
  EXPECT_EQ(table.combo(27)[1], 7u);      // the first chunk's rows were written
  EXPECT_EQ(table.combo(28)[0], EMPTY);   // the failing chunk wrote nothing
}

// Features whose Pearson with the target is known in order: feature j = target × w_j + noise.
CpuMatrix ranked_fixture() {
  const std::uint64_t rows = 400;
  std::mt19937 rng(8);
  std::normal_distribution<float> normal;
  const float weights[] = {0.2f, 3.0f, 0.2f, -5.0f, 1.0f, 3.0f};  // features 1 and 5 are identical
  std::vector<float> target(rows), features(rows * 6);
  std::vector<float> noise(rows);
  for (auto& t : target) t = normal(rng);
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint32_t j = 0; j < 6; ++j) {
      if (j == 5) {
        features[i * 6 + 5] = features[i * 6 + 1];
        continue;
      }
      // For j == 2, this reads feature 0 of the same row, which was written earlier in the loop;
      // no noise is drawn for features 2 and 5.
      features[i * 6 + j] = weights[j] * target[i] + (j == 2 ? features[i * 6 + 0] - 0.2f * target[i] : normal(rng));
    }
  }
  return *CpuMatrix::from_row_major(rows, 6, std::move(features), std::move(target));
}

// Candidate ids of the written rows, in table order.
std::vector<std::uint64_t> candidate_ids(const OwnedResultTable& table) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t r = 0; r < table.row_count(); ++r) out.push_back(table.candidate_id(r));
  return out;
}

TEST(CpuBackend, RankedKeepsTheBestInRankOrder) {
  const CpuMatrix matrix = ranked_fixture();
  std::vector<float> pearson(6);
  // Reference Pearson value of each feature alone, via metric id 1.
  for (std::uint32_t f = 0; f < 6; ++f) pearson[f] = direct_scores(matrix, {f}, {1}, 96, false)[0];
  ASSERT_EQ(pearson[1], pearson[5]);
  ASSERT_EQ(pearson[0], pearson[2]);
  ASSERT_LT(pearson[3], 0.0f);

  struct Case {
    const char* name;
    std::uint32_t top_k;
    bool descending;
    std::vector<std::uint64_t> expected;
  };
  // Plan order: chunk 0 holds features 0, 1, 2; chunk 1 holds 3, 4, 5 (ordinals 3, 4, 5).
  const Case cases[] = {
      {"largest two, tie keeps the earlier", 2, true, {1, 5}},
      {"largest three", 3, true, {1, 5, 4}},
      {"smallest two", 2, false, {3, 0}},
      {"smallest three, tie in plan order", 3, false, {3, 0, 2}},
      {"all", 10, true, {1, 5, 4, 0, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Protocol protocol;
    protocol.metric_ids = {1};
    protocol.add_chunk(1, singles({0, 1, 2}));
    protocol.add_chunk(1, singles({3, 4, 5}));
    protocol.rank = {.top_k = c.top_k, .primary_metric = 1, .descending = c.descending ? 1u : 0u};
    // The table holds exactly the expected rows; the "all" case asks for top 10 of 6 candidates
    // with capacity 6 and is expected to succeed.
    auto table = OwnedResultTable::create(c.expected.size(), 1, 1);
    CpuBackend backend;
    auto stats = backend.execute(cpu_matrix_handle(matrix), protocol.view(), table.view());
    ASSERT_TRUE(stats);
    // Ranking still runs one launch per chunk.
    EXPECT_EQ(stats->launches, 2u);
    EXPECT_EQ(stats->rows_written, c.expected.size());
    EXPECT_EQ(candidate_ids(table), c.expected);
    for (std::uint64_t r = 0; r < table.row_count(); ++r) {
      // The rank column is the row's position, and each stored score matches the single-feature
      // reference bit for bit.
      EXPECT_EQ(table.rank(r), r);
      EXPECT_EQ(table.combo(r)[0], c.expected[r]);
      EXPECT_EQ(table.metrics(r)[0], pearson[c.expected[r]]);
      EXPECT_EQ(table.backend_kind(r), 1u);
    }
  }
}

TEST(CpuBackend, RankedByALaterMetricWritesFewerRowsThanTopK) {
  const CpuMatrix matrix = ranked_fixture();
  Protocol protocol;
  protocol.metric_ids = {2, 3};
  protocol.add_chunk(1, singles({0, 3, 4}));
  // Ranks by metric 3, the second column, with top_k 5 over only three candidates, so three rows
  // are written.
  protocol.rank = {.top_k = 5, .primary_metric = 3, .descending = 1};
  auto table = OwnedResultTable::create(3, 2, 2);
  CpuBackend backend;
  auto stats = backend.execute(cpu_matrix_handle(matrix), protocol.view(), table.view());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->rows_written, 3u);
  std::vector<float> mi;
  for (std::uint64_t r = 0; r < 3; ++r) {
    const std::uint32_t feature = table.combo(r)[0];
    EXPECT_EQ(table.combo(r)[1], EMPTY);
    const auto expected = direct_scores(matrix, {feature}, {2, 3}, 96, false);
    EXPECT_EQ(table.metrics(r)[0], expected[0]);
    EXPECT_EQ(table.metrics(r)[1], expected[1]);
    mi.push_back(table.metrics(r)[1]);
  }
  // Descending ranking on this metric leaves its column non-increasing down the table.
  EXPECT_GE(mi[0], mi[1]);
  EXPECT_GE(mi[1], mi[2]);
  EXPECT_EQ(table.combo(0)[0], 3u);  // the strongest feature by MI
}

}  // namespace
}  // namespace tarnix::cpu
