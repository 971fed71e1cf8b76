#pragma once

#include <cstdint>
#include <vector>

namespace tarnix::orchestrator {

/// Backend selector codes.
enum class BackendKind : std::uint32_t { Core = 1, Cuda = 2, Rocm = 3, Metal = 4 };

inline constexpr std::uint32_t BACKEND_CORE = 1;
inline constexpr std::uint32_t BACKEND_CUDA = 2;
inline constexpr std::uint32_t BACKEND_ROCM = 3;
inline constexpr std::uint32_t BACKEND_METAL = 4;

/// True for the three GPU payload kinds.
[[nodiscard]] constexpr bool is_gpu_backend(std::uint32_t kind) {
  return kind == BACKEND_CUDA || kind == BACKEND_ROCM || kind == BACKEND_METAL;
}

/// Metric ids as carried by configurations, plans and reports.
inline constexpr std::uint32_t METRIC_PEARSON = 1;
inline constexpr std::uint32_t METRIC_SPEARMAN = 2;
inline constexpr std::uint32_t METRIC_MUTUAL_INFO = 3;
inline constexpr std::uint32_t METRIC_R2 = 4;

/// Version word of every record that crosses to a backend or payload (major in the upper 16 bits).
inline constexpr std::uint32_t ABI_VERSION = 0x00010000;

/// Default budget values; `effective_feature_candidate_count` tests against them.
inline constexpr std::uint32_t DEFAULT_MAX_COMB_SIZE = 2;
inline constexpr std::uint64_t DEFAULT_MAX_COMBINATIONS_PER_K = 5000;
inline constexpr std::uint32_t DEFAULT_TOP_FEATURES_FOR_HIGHER_K = 50;
inline constexpr std::uint32_t DEFAULT_MAX_GENERATED_FEATURES = 0;
inline constexpr std::uint64_t DEFAULT_MAX_TIME_SERIES_CANDIDATES = 100000;
inline constexpr std::uint32_t DEFAULT_TOP_K_FEATURES_FOR_TIME_SERIES = 50;
inline constexpr std::int64_t MAX_FEATURE_CANDIDATE_UNSET = -2;
inline constexpr std::int64_t MAX_FEATURE_CANDIDATE_POWER_USER = -1;
inline constexpr std::uint64_t DEFAULT_VRAM_BUDGET_MB = 6144;

struct CompileFlags {
  bool graph = false;
};

struct Budget {
  std::uint32_t max_comb_size = DEFAULT_MAX_COMB_SIZE;
  std::uint64_t max_combinations_per_k = DEFAULT_MAX_COMBINATIONS_PER_K;
  std::uint32_t top_features_for_higher_k = DEFAULT_TOP_FEATURES_FOR_HIGHER_K;
  std::uint32_t max_generated_features = DEFAULT_MAX_GENERATED_FEATURES;
  std::uint64_t max_time_series_candidates = DEFAULT_MAX_TIME_SERIES_CANDIDATES;
  std::uint32_t top_k_features_for_time_series = DEFAULT_TOP_K_FEATURES_FOR_TIME_SERIES;
  /// -2: not given; -1: power-user mode; >= 0: explicit cap.
  std::int64_t max_feature_candidate = MAX_FEATURE_CANDIDATE_UNSET;
  std::uint64_t vram_budget_mb = DEFAULT_VRAM_BUDGET_MB;
};

/// The parsed configuration every analysis carries down to the backends.
struct EngineConfig {
  std::vector<std::uint32_t> metric_ids{METRIC_PEARSON, METRIC_SPEARMAN, METRIC_MUTUAL_INFO, METRIC_R2};
  std::uint32_t backend = BACKEND_CORE;
  std::uint32_t device_id = 0;
  std::uint32_t num_repeats = 3;
  std::uint32_t permutation_tests = 25;
  std::uint32_t significance_top_n = 50;
  std::vector<std::uint32_t> random_seed_words{0};
  std::uint64_t random_seed_key = 0;
  std::uint32_t mi_bins = 96;
  bool mi_approximate = false;
  CompileFlags compile_flags;
  Budget budget;
};

/// Number of leading features planning may consider (cap, power-user mode or all).
[[nodiscard]] std::uint32_t effective_feature_candidate_count(const EngineConfig& config,
                                                              std::uint32_t feature_count);

/// Key words for the Python-compatible generator: the seed words, or the 64-bit key split
/// into one or two words when no words are held.
[[nodiscard]] std::vector<std::uint32_t> effective_planning_seed_words(const EngineConfig& config);

/// Saturating unsigned 64-bit arithmetic used for counts and byte estimates.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
[[nodiscard]] constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace tarnix::orchestrator
