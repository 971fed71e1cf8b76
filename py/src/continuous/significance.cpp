/*
 * Picks the result-table rows that get significance statistics and computes them.
 * significance_order keeps the strongest rows by row_strength; compute_cpu_significance pulls
 * those rows' combos and observed metrics, sets the counters from the complete family's plan and
 * evaluates them against a null family, which is the adaptive re-screening search for screened
 * runs with permutations and the complete family's plan otherwise. compute_significance asks the
 * device route first on GPU backends, but that route always returns no entries here, so every run
 * ends on the host route. Entries come back in selection order, best row first.
 */
#include "py/src/continuous/significance.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "cpu/src/significance.h"
#include "orchestrator/src/plan/combos.h"
#include "py/src/py_api/input.h"

namespace tarnix::py {
namespace {

// One table row with its sort keys; strength comes from row_strength over the requested metrics.
struct RankedCandidate {
  float strength;
  std::uint64_t candidate_id;
  std::uint64_t row;
};

// Best first: the stronger row, then (equal or unordered strengths) the smaller candidate
// id, then the smaller row.
bool comes_before(const RankedCandidate& a, const RankedCandidate& b) {
  // A NaN strength is neither greater nor smaller than anything, so such pairs fall through to the
  // candidate id comparison.
  if (a.strength > b.strength) return true;
  if (a.strength < b.strength) return false;
  if (a.candidate_id != b.candidate_id) return a.candidate_id < b.candidate_id;
  return a.row < b.row;
}

// Whether the run screened its unary features before planning the higher orders.
bool run_is_screened(const EngineConfig& config, std::uint32_t cols) {
  // Screened needs at least arity 2, a shortlist of at least two features and room for at least
  // two unary candidates; for example max_combinations_per_k 100 with only 1 candidate feature
  // gives min 1, so not screened.
  const orchestrator::Budget& budget = config.budget;
  const std::uint64_t candidates = orchestrator::effective_feature_candidate_count(config, cols);
  return budget.max_comb_size >= 2 && budget.top_features_for_higher_k >= 2 &&
         std::min(budget.max_combinations_per_k, candidates) >= 2;
}

// Features of the run's matrix: the host matrix's, else the complete family's plan's.
std::uint32_t run_feature_count(const ContinuousRunState& state) {
  // significance_matrix is null for a GPU run without a host copy; then the plan's feature count
  // stands in, or 0 with no complete family.
  if (const cpu::CpuMatrix* matrix = state.significance_matrix()) return matrix->cols();
  return state.run.complete_family.has_value() ? state.run.complete_family->feature_count : 0;
}

// Candidates are summed over the plan's chunks with saturating adds; for example 3 chunks of 10
// combinations with 100 permutations give 30 builds and 3000 metric hits, and the table hits equal
// the number of selected rows.
void set_counters(SignificanceCounters& counters, const PreparedContinuousExecution& complete_family,
                  std::uint32_t permutation_tests, std::uint64_t selected_rows) {
  std::uint64_t candidates = 0;
  for (const auto& chunk : complete_family.plan.chunks()) {
    candidates = orchestrator::saturating_add(candidates, chunk.combination_count);
  }
  counters.continuous_metric_cache_builds = candidates;
  counters.continuous_metric_cache_hits = orchestrator::saturating_mul(candidates, permutation_tests);
  counters.candidate_table_cache_hits = selected_rows;
}

// The p-values of a device route, when one applies. No device route exists in this build, so
// every run falls through to the host route.
BoundaryResult<std::optional<std::vector<SignificanceEntry>>> device_permutation_entries(
    const EngineConfig& /*config*/, std::span<const std::uint32_t> /*metric_ids*/, std::uint32_t /*significance_top_n*/,
    SignificanceCounters& /*counters*/, const ContinuousRunState& /*state*/, const cpu::OwnedResultTable& /*table*/,
    bool /*screened*/) {
  return std::optional<std::vector<SignificanceEntry>>{};
}

// Replaces the observed means and zero stds of device entries with the host bootstrap's.
BoundaryResult<void> merge_host_stability(std::vector<SignificanceEntry>& device,
                                          std::vector<SignificanceEntry> host) {
  // Rows are matched by row index, not by position, so the two lists may be in different orders;
  // the device p-values are kept. For a repeated row, emplace keeps the first host index.
  if (device.size() != host.size()) return invalid_input("device permutation and host stability rows differ in length");
  std::unordered_map<std::uint64_t, std::size_t> by_row;
  for (std::size_t i = 0; i < host.size(); ++i) by_row.emplace(host[i].row, i);
  for (SignificanceEntry& entry : device) {
    const auto found = by_row.find(entry.row);
    if (found == by_row.end()) return invalid_input("device permutation row is missing from host stability");
    entry.means = std::move(host[found->second].means);
    entry.stds = std::move(host[found->second].stds);
  }
  return {};
}

}  // namespace

// n is top_n raised to at least 1, then capped by the row count: top_n 0 over 5 rows keeps 1 row,
// and an empty table keeps none because the loop never runs.
std::vector<std::uint64_t> significance_order(const cpu::OwnedResultTable& table,
                                              std::span<const std::uint32_t> metric_ids,
                                              std::uint32_t significance_top_n) {
  const std::uint64_t rows = table.row_count();
  const std::uint64_t n = std::min<std::uint64_t>(std::max<std::uint32_t>(significance_top_n, 1), rows);
  std::vector<RankedCandidate> kept;
  kept.reserve(n + 1);
  // A bounded insertion sort: kept stays sorted best first and never holds more than n rows.
  for (std::uint64_t row = 0; row < rows && n > 0; ++row) {
    const RankedCandidate candidate{row_strength(table.metrics(row), metric_ids), table.candidate_id(row), row};
    // comes_before breaks every tie down to the row, so upper_bound finds the one position where
    // the candidate belongs.
    const auto at = std::upper_bound(kept.begin(), kept.end(), candidate,
                                     [](const RankedCandidate& c, const RankedCandidate& k) { return comes_before(c, k); });
    // A position at or past n means the candidate ranks below every kept row, so it is dropped
    // without inserting.
    if (static_cast<std::uint64_t>(at - kept.begin()) >= n) continue;
    kept.insert(at, candidate);
    // For example, with n 2 and kept [0.9, 0.5], a new 0.7 goes in at position 1, giving [0.9,
    // 0.7, 0.5], and the 0.5 is popped.
    if (kept.size() > n) kept.pop_back();
  }
  std::vector<std::uint64_t> order;
  order.reserve(kept.size());
  for (const RankedCandidate& c : kept) order.push_back(c.row);
  return order;
}

// Host permutation p-values and bootstrap statistics of the selected rows. Screened runs with
// permutations draw the null family by re-running the screening under each permuted target;
// every other run takes the complete family's plan.
BoundaryResult<std::vector<SignificanceEntry>> compute_cpu_significance(const EngineConfig& config,
                                                                        std::span<const std::uint32_t> metric_ids,
                                                                        std::uint32_t significance_top_n,
                                                                        SignificanceCounters& counters,
                                                                        const ContinuousRunState& state,
                                                                        const cpu::OwnedResultTable& table) {
  std::vector<SignificanceEntry> entries;
  // With no permutations and at most one repeat there is nothing to compute; the counters are left
  // untouched.
  if (config.permutation_tests == 0 && config.num_repeats <= 1) return entries;
  const cpu::CpuMatrix* matrix = state.significance_matrix();
  if (matrix == nullptr) return entries;

  const std::vector<std::uint64_t> rows = significance_order(table, metric_ids, significance_top_n);
  std::vector<std::uint8_t> codes;
  codes.reserve(metric_ids.size());
  for (const std::uint32_t id : metric_ids) {
    // Metric ids outside the METRIC_PEARSON to METRIC_R2 range are rejected; the codes passed on
    // are the ids minus one.
    if (id < orchestrator::METRIC_PEARSON || id > orchestrator::METRIC_R2) {
      return invalid_input("unknown metric id for significance");
    }
    codes.push_back(static_cast<std::uint8_t>(id - 1));
  }
  std::vector<std::vector<std::uint32_t>> combos;
  std::vector<std::vector<float>> observed;
  combos.reserve(rows.size());
  observed.reserve(rows.size());
  // combos and observed stay parallel to rows, so result i later maps back to rows[i].
  for (const std::uint64_t row : rows) {
    auto combo = combo_from_table(table, row);
    if (!combo) return invalid_input("significance combo row out of range");
    auto values = metric_values_from_table(table, row);
    if (!values) return invalid_input("significance metric row out of range");
    combos.push_back(std::move(*combo));
    observed.push_back(std::move(*values));
  }
  // Both null-family branches read the complete family's plan, so a state without one fails here,
  // after any bad row has already been reported.
  TARNIX_TRY(const PreparedContinuousExecution* complete, state.complete_family());
  // The counters are set before evaluation, so they hold these values even when evaluation then
  // fails.
  set_counters(counters, *complete, config.permutation_tests, rows.size());

  const cpu::SignificanceSettings settings{
      .seed = config.random_seed_key,
      .permutations = config.permutation_tests,
      .repeats = config.num_repeats,
      .mi_bins = config.mi_bins,
      .backend = config.backend,
      .mi_approximate = config.mi_approximate,
  };
  const orchestrator::CompiledPlan& plan = complete->plan;
  orchestrator::Result<std::vector<cpu::CandidateSignificance>> results;
  // Screened runs without permutations, which are bootstrap only, take the plan branch below.
  if (config.permutation_tests > 0 && run_is_screened(config, matrix->cols())) {
    const std::uint32_t candidates = orchestrator::effective_feature_candidate_count(config, matrix->cols());
    std::vector<std::uint32_t> seed_words = orchestrator::effective_planning_seed_words(config);
    // Braced initializers run in order, so legacy_unary_feature_order reads seed_words before the
    // next member moves them away.
    cpu::AdaptiveSearch search{
        .unary_features = orchestrator::legacy_unary_feature_order(candidates, config.budget.max_combinations_per_k,
                                                                   seed_words),
        .seed_words = std::move(seed_words),
        .combination_limit = config.budget.max_combinations_per_k,
        .candidate_features = candidates,
        .max_arity = config.budget.max_comb_size,
        .shortlist = config.budget.top_features_for_higher_k,
    };
    results = cpu::evaluate_with_adaptive_search(*matrix, combos, observed, plan, codes, codes.size(), settings,
                                                 search);
  } else {
    // An immediately invoked lambda lets each TARNIX_TRY_VOID step return its error as results;
    // the checks run before evaluate_impl, in this order.
    results = [&]() -> orchestrator::Result<std::vector<cpu::CandidateSignificance>> {
      TARNIX_TRY_VOID(cpu::check_null_family(plan, *matrix, settings));
      const cpu::PlanNullFamily family{plan.descriptor_batch_source_validated()};
      TARNIX_TRY_VOID(family.source.descriptor_batches());
      TARNIX_TRY_VOID(cpu::validate_selected_rows(matrix->cols(), combos, observed, family, codes.size()));
      return cpu::evaluate_impl(*matrix, combos, observed, family, codes, codes.size(), settings);
    }();
  }
  // An orchestrator error is converted to the boundary error type before returning.
  if (!results) return std::unexpected(from_orchestrator(results.error()));

  entries.reserve(rows.size());
  // Result i belongs to rows[i]; the cpu results keep the order of combos.
  for (std::size_t i = 0; i < results->size(); ++i) {
    cpu::CandidateSignificance& result = (*results)[i];
    entries.push_back(SignificanceEntry{std::move(result.pvalues), std::move(result.means), std::move(result.stds),
                                        rows[i]});
  }
  return entries;
}

BoundaryResult<std::vector<SignificanceEntry>> compute_significance(const EngineConfig& config,
                                                                    std::span<const std::uint32_t> metric_ids,
                                                                    std::uint32_t significance_top_n,
                                                                    SignificanceCounters& counters,
                                                                    const ContinuousRunState& state,
                                                                    const cpu::OwnedResultTable& table) {
  // Device routes first for GPU runs; whatever they leave undone falls to the host route.
  if (orchestrator::is_gpu_backend(config.backend)) {
    // The feature count comes from run_feature_count because a GPU state may have no host matrix.
    const bool screened = run_is_screened(config, run_feature_count(state));
    TARNIX_TRY(std::optional<std::vector<SignificanceEntry>> device,
               device_permutation_entries(config, metric_ids, significance_top_n, counters, state, table, screened));
    if (device.has_value()) {
      // With no bootstrap repeats, the device p-values are complete as they stand.
      if (config.num_repeats <= 1) return std::move(*device);
      // Host bootstrap statistics only; the device route's counters stay as it set them.
      EngineConfig bootstrap_only = config;
      // With zero permutations the host route computes only bootstrap means and stds. It cannot
      // take its early empty return, because num_repeats is above 1 here, and the scratch counters
      // keep the device route's counters from being overwritten.
      bootstrap_only.permutation_tests = 0;
      SignificanceCounters scratch_counters;
      TARNIX_TRY(std::vector<SignificanceEntry> host_entries,
                 compute_cpu_significance(bootstrap_only, metric_ids, significance_top_n, scratch_counters, state,
                                          table));
      TARNIX_TRY_VOID(merge_host_stability(*device, std::move(host_entries)));
      return std::move(*device);
    }
  }
  // Core backends, and GPU runs whose device route gave nothing, land here with the real counters.
  return compute_cpu_significance(config, metric_ids, significance_top_n, counters, state, table);
}

}  // namespace tarnix::py
