#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cpu/src/kernels/metrics.h"
#include "cpu/src/matrix.h"
#include "orchestrator/src/error.h"

namespace tarnix::cpu {

/// 0-based kernel codes of the metric ids 1..4.
inline constexpr std::uint8_t METRIC_CODE_PEARSON = 0;
inline constexpr std::uint8_t METRIC_CODE_SPEARMAN = 1;
inline constexpr std::uint8_t METRIC_CODE_MUTUAL_INFO = 2;
inline constexpr std::uint8_t METRIC_CODE_R2 = 3;

/// Converts metric ids (1 pearson, 2 spearman, 3 mutual_info, 4 r2) to kernel codes in order;
/// any other id fails with Unsupported "unknown metric id".
[[nodiscard]] Result<std::vector<std::uint8_t>> metric_codes_from_ids(std::span<const std::uint32_t> metric_ids);

/// Per-worker scratch reused for every combination the worker scores.
struct ContinuousScoreScratch {
  std::vector<float> signal;  ///< the current interaction signal (arity ≥ 2)
  std::vector<float> scores;  ///< the metric values of the latest call
  KernelWorkspace workspace;
};

/// Scores `signal` against `target` with each metric code in order (the MI bins request and
/// variant as given) and returns a view of `scratch.scores`, valid until the next call on the
/// same scratch. Non-finite pairs are ignored; degenerate inputs score 0. `signal` may be
/// `scratch.signal`.
[[nodiscard]] std::span<const float> score_signal_into(std::span<const float> signal, std::span<const float> target,
                                                       std::span<const std::uint8_t> codes, std::uint32_t mi_bins,
                                                       bool fixed_width, ContinuousScoreScratch& scratch);

/// Builds the interaction signal of `combo` (the raw column for one feature; for several,
/// the product, left to right, of the columns centred on their means, all in 32-bit float)
/// and scores it against the matrix's target. Fails with InvalidPlan "continuous combo is
/// empty" or "continuous combo feature is out of bounds".
[[nodiscard]] Result<std::span<const float>> score_continuous_combo_into(const CpuMatrix& matrix,
                                                                         std::span<const std::uint32_t> combo,
                                                                         std::span<const std::uint8_t> codes,
                                                                         std::uint32_t mi_bins, bool mi_approximate,
                                                                         ContinuousScoreScratch& scratch);

}  // namespace tarnix::cpu
