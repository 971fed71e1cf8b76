/*
 * Derives planning values from an EngineConfig: how many leading features planning may consider,
 * and the key words used for seeding.
 */
#include "orchestrator/src/config.h"

#include <algorithm>

namespace tarnix::orchestrator {

std::uint32_t effective_feature_candidate_count(const EngineConfig& config, std::uint32_t feature_count) {
  const Budget& b = config.budget;
  // A cap of zero or more wins: it is clamped to 32 bits, then to the feature count, so a cap of
  // 5000000000 clamps to 4294967295 and returns feature_count.
  if (b.max_feature_candidate >= 0) {
    const std::uint64_t cap = std::min<std::uint64_t>(static_cast<std::uint64_t>(b.max_feature_candidate), UINT32_MAX);
    return std::min<std::uint32_t>(feature_count, static_cast<std::uint32_t>(cap));
  }
  const bool budget_at_defaults = b.max_comb_size == DEFAULT_MAX_COMB_SIZE &&
                                  b.max_combinations_per_k == DEFAULT_MAX_COMBINATIONS_PER_K &&
                                  b.top_features_for_higher_k == DEFAULT_TOP_FEATURES_FOR_HIGHER_K &&
                                  b.max_time_series_candidates == DEFAULT_MAX_TIME_SERIES_CANDIDATES &&
                                  b.top_k_features_for_time_series == DEFAULT_TOP_K_FEATURES_FOR_TIME_SERIES;
  // Power-user mode limits the count to 1024 only while the five listed budget fields keep their
  // defaults; if any of them changed, or when the cap is unset (-2), all features count.
  if (b.max_feature_candidate == MAX_FEATURE_CANDIDATE_POWER_USER && budget_at_defaults) {
    return std::min<std::uint32_t>(feature_count, 1024);
  }
  return feature_count;
}

std::vector<std::uint32_t> effective_planning_seed_words(const EngineConfig& config) {
  // config.h defaults random_seed_words to {0}, so the key is used only when the words were
  // cleared.
  if (!config.random_seed_words.empty()) return config.random_seed_words;
  const std::uint64_t key = config.random_seed_key;
  // Low word first: key 0x100000002 gives {2, 1}, while keys up to UINT32_MAX give a single word.
  if (key > UINT32_MAX) return {static_cast<std::uint32_t>(key), static_cast<std::uint32_t>(key >> 32)};
  return {static_cast<std::uint32_t>(key)};
}

}  // namespace tarnix::orchestrator
