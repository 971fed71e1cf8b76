/*
 * Turns metric ids into kernel codes and scores a signal against a target once per requested code.
 * score_continuous_combo_into checks the combo and uses the raw column for one feature. For two or
 * more features it builds the centred product in scratch.signal, then hands off to
 * score_signal_into, which writes one value per code into scratch.scores and returns a view of it.
 * Work shared between metrics is done lazily within one call: the Pearson r, the finite-pair
 * filter and the sorted orders are each computed on first need and reused by later codes. The
 * returned span aliases the scratch, so the next call on the same scratch overwrites it.
 */
#include "cpu/src/kernels/score.h"

#include <algorithm>
#include <optional>

#include "cpu/src/simd/covariance.h"

namespace tarnix::cpu {

Result<std::vector<std::uint8_t>> metric_codes_from_ids(std::span<const std::uint32_t> metric_ids) {
  std::vector<std::uint8_t> codes;
  codes.reserve(metric_ids.size());
  for (const std::uint32_t id : metric_ids) {
    // Ids are 1-based, so id 3 (mutual info) becomes code 2. An id of 0 or 5 returns the
    // Unsupported error instead of any codes, even if earlier ids were valid.
    if (id < 1 || id > 4) return orchestrator::unsupported("unknown metric id");
    codes.push_back(static_cast<std::uint8_t>(id - 1));
  }
  return codes;
}

std::span<const float> score_signal_into(std::span<const float> signal, std::span<const float> target,
                                         std::span<const std::uint8_t> codes, std::uint32_t mi_bins, bool fixed_width,
                                         ContinuousScoreScratch& scratch) {
  KernelWorkspace& workspace = scratch.workspace;
  // Clearing first means the result holds only this call's scores, one per entry of codes, so
  // duplicate codes give duplicate entries.
  scratch.scores.clear();

  // Each shared step runs at most once per call, on first need: the Pearson r (codes 0 and
  // 3), the finite pairs, and their sorted orders (Spearman ranks and adaptive MI bins).
  std::optional<double> r;
  const auto pearson = [&] {
    // Computed from the full signal and target, independent of the finite-pair filter; a later
    // Pearson or R² code reuses the cached r.
    if (!r) r = pearson_r(pearson_sums(signal, target));
    return static_cast<float>(*r);
  };
  std::optional<bool> dropped;
  const auto finite_pairs_view = [&] {
    // The bool returned here decides the view: when no pair was dropped, the caller's own spans
    // are used and the workspace copies are not read.
    if (!dropped) dropped = detail::keep_finite_pairs(signal, target, workspace);
    using Pairs = std::pair<std::span<const float>, std::span<const float>>;
    return *dropped ? Pairs{workspace.finite_x, workspace.finite_y} : Pairs{signal, target};
  };
  bool sorted = false;
  const auto sort_pairs = [&] {
    if (sorted) return;
    const auto pairs = finite_pairs_view();
    // prepare_orders reads *dropped, which the finite_pairs_view call just above has set;
    // reversing these two steps would dereference an empty optional.
    detail::prepare_orders(signal, target, pairs.first, *dropped, workspace);
    sorted = true;
  };

  for (const std::uint8_t code : codes) {
    switch (code) {
      case METRIC_CODE_PEARSON:
        scratch.scores.push_back(pearson());
        break;
      case METRIC_CODE_SPEARMAN:
        sort_pairs();
        scratch.scores.push_back(detail::spearman_sorted(workspace));
        break;
      case METRIC_CODE_MUTUAL_INFO:
        // The fixed-width variant needs only the finite pairs, not the sorted orders, so it skips
        // the sort.
        if (fixed_width) {
          const auto [x, y] = finite_pairs_view();
          scratch.scores.push_back(detail::mutual_info_fixed_finite(x, y, mi_bins, workspace));
        } else {
          sort_pairs();
          scratch.scores.push_back(detail::mutual_info_sorted(mi_bins, workspace));
        }
        break;
      case METRIC_CODE_R2: {
        const float rf = pearson();
        const float square = rf * rf;
        // Caps float rounding of an r near ±1 so that R² never reports more than 1.
        scratch.scores.push_back(square > 1.0f ? 1.0f : square);
        break;
      }
      default:
        scratch.scores.push_back(0.0f);  // codes come from metric_codes_from_ids
        break;
    }
  }
  return scratch.scores;
}

Result<std::span<const float>> score_continuous_combo_into(const CpuMatrix& matrix,
                                                           std::span<const std::uint32_t> combo,
                                                           std::span<const std::uint8_t> codes, std::uint32_t mi_bins,
                                                           bool mi_approximate, ContinuousScoreScratch& scratch) {
  if (combo.empty()) return orchestrator::invalid_plan("continuous combo is empty");
  const std::uint32_t cols = matrix.cols();
  // Checked before any column is read, because column(j) requires j < cols.
  if (std::any_of(combo.begin(), combo.end(), [cols](std::uint32_t f) { return f >= cols; })) {
    return orchestrator::invalid_plan("continuous combo feature is out of bounds");
  }
  if (combo.size() == 1) {
    // A single feature is scored on its raw, uncentred column, read directly from the matrix
    // without copying into scratch.signal.
    return score_signal_into(matrix.column(combo[0]), matrix.target(), codes, mi_bins, mi_approximate, scratch);
  }
  const std::size_t rows = static_cast<std::size_t>(matrix.rows());
  std::vector<float>& signal = scratch.signal;
  signal.resize(rows);
  // 1 × (v − mean) is exactly (v − mean), so the first factor initialises the product.
  {
    const float* column = matrix.column(combo[0]).data();
    const float mean = matrix.column_means()[combo[0]];
    for (std::size_t i = 0; i < rows; ++i) signal[i] = column[i] - mean;
  }
  for (std::size_t k = 1; k < combo.size(); ++k) {
    const float* column = matrix.column(combo[k]).data();
    const float mean = matrix.column_means()[combo[k]];
    float* out = signal.data();
    // Float multiplication is not associative, so for three or more features the order in combo
    // can change the rounding. A column whose mean is NaN (no finite values) turns every entry of
    // the product into NaN.
    for (std::size_t i = 0; i < rows; ++i) out[i] *= column[i] - mean;
  }
  return score_signal_into(signal, matrix.target(), codes, mi_bins, mi_approximate, scratch);
}

}  // namespace tarnix::cpu
