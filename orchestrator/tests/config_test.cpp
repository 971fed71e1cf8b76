/*
 * Tests how the engine configuration resolves the feature candidate cap and the planning seed
 * words, and how orchestrator errors render as debug text. Each test is table-driven, with a
 * scoped trace naming the failing case.
 */
#include "orchestrator/src/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "orchestrator/src/error.h"

namespace tarnix::orchestrator {
namespace {

TEST(ConfigTest, EffectiveFeatureCandidateCount) {
  struct Case {
    const char* name;
    std::function<void(Budget&)> edit;
    std::uint32_t features;
    std::uint32_t expected;
  };
  // A cap of -1 means 1024 only while max_comb_size and max_time_series_candidates keep their
  // defaults; changing either lifts it to all features, while generated features and the VRAM
  // budget do not matter. A positive cap clamps to the feature count, and 0 means no candidates.
  const Case cases[] = {
      {"unset", [](Budget&) {}, 5000, 5000},
      {"power user at defaults", [](Budget& b) { b.max_feature_candidate = -1; }, 5000, 1024},
      {"power user below 1024", [](Budget& b) { b.max_feature_candidate = -1; }, 700, 700},
      {"power user with arity 3",
       [](Budget& b) {
         b.max_feature_candidate = -1;
         b.max_comb_size = 3;
       },
       5000, 5000},
      {"power user with time-series cap changed",
       [](Budget& b) {
         b.max_feature_candidate = -1;
         b.max_time_series_candidates = 99999;
       },
       5000, 5000},
      {"power user ignores generated features",
       [](Budget& b) {
         b.max_feature_candidate = -1;
         b.max_generated_features = 7;
         b.vram_budget_mb = 1;
       },
       5000, 1024},
      {"cap 10", [](Budget& b) { b.max_feature_candidate = 10; }, 5000, 10},
      {"cap 0", [](Budget& b) { b.max_feature_candidate = 0; }, 5000, 0},
      {"cap above features", [](Budget& b) { b.max_feature_candidate = 6000; }, 5000, 5000},
      {"cap above u32", [](Budget& b) { b.max_feature_candidate = std::int64_t{1} << 40; }, UINT32_MAX, UINT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineConfig config;
    c.edit(config.budget);
    EXPECT_EQ(effective_feature_candidate_count(config, c.features), c.expected);
  }
}

TEST(ConfigTest, EffectivePlanningSeedWords) {
  struct Case {
    std::vector<std::uint32_t> words;
    std::uint64_t key;
    std::vector<std::uint32_t> expected;
  };
  // Explicit seed words win over the key. Otherwise the key splits into 32-bit words, low word
  // first, using one word when it fits: 2^32 becomes {0, 1}.
  const Case cases[] = {
      {{5, 6}, 4294967296u, {5, 6}},
      {{}, 7, {7}},
      {{}, 0, {0}},
      {{}, 4294967295u, {4294967295u}},
      {{}, 4294967296u, {0, 1}},
      {{}, 0x123456789abcdef0u, {0x9abcdef0u, 0x12345678u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EngineConfig config;
    config.random_seed_words = c.words;
    config.random_seed_key = c.key;
    EXPECT_EQ(effective_planning_seed_words(config), c.expected);
  }
}

TEST(ErrorTest, DebugTextNamesTheVariantAndEscapesItsMessage) {
  struct Case {
    OrchestratorError error;
    const char* expected;
  };
  // debug_text names the variant and quotes its message, escaping quotes, backslashes, tabs and
  // newlines; BackendStatus prints its signed code unquoted.
  const Case cases[] = {
      {InvalidPlan{"plan has no samples"}, R"(InvalidPlan("plan has no samples"))"},
      {Unsupported{"rank.include_ties is unsupported"}, R"(Unsupported("rank.include_ties is unsupported"))"},
      {BackendStatus{7}, "BackendStatus(7)"},
      {BackendStatus{-3}, "BackendStatus(-3)"},
      {InvalidPlan{R"(say "hi" \ bye)"}, R"(InvalidPlan("say \"hi\" \\ bye"))"},
      {Unsupported{"tab\there\nline"}, R"(Unsupported("tab\there\nline"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(debug_text(c.error), c.expected);
  }
  EXPECT_EQ(message_of(InvalidPlan{"plan has no chunks"}), "plan has no chunks");
  // A status code variant carries no message, so message_of gives an empty string.
  EXPECT_EQ(message_of(BackendStatus{1}), "");
}

}  // namespace
}  // namespace tarnix::orchestrator
