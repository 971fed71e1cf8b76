/*
 * Drives a continuous analysis run: it makes the feature matrix resident on a backend, plans which
 * feature combinations to evaluate, executes the plans on the CPU backend and assembles a
 * ContinuousReport with significance. Planning yields either one complete execution or, when
 * higher orders are screened, a split form. In the split form the unary pass runs during planning,
 * and the higher-order pass later writes into the rows after it in one table. The
 * ContinuousRunState built by build_continuous_state is reused by execute_continuous_state, which
 * borrows the shared SignificanceCounters for one execution. analyze_continuous_rows_once chains
 * validation, building and execution for a single call.
 */
#include "py/src/continuous/run.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cpu/src/backend.h"
#include "gpu-sys/src/loader.h"
#include "orchestrator/src/executor.h"
#include "py/src/continuous/significance.h"
#include "py/src/py_api/input.h"

namespace tarnix::py {
namespace {

using orchestrator::BackendExecutionStats;
using orchestrator::ResultTableAbi;
using orchestrator::UnaryStrength;

// Host-memory bound of the split form's stored results.
constexpr std::uint64_t SPLIT_FORM_HOST_BYTES = 536870912;

// Wraps the orchestrator planner so its error becomes a boundary error; the callers below choose
// include_unary and device_significance per pass.
BoundaryResult<PreparedContinuousExecution> prepare(const EngineConfig& config, std::uint64_t rows, std::uint32_t cols,
                                                    std::span<const std::uint32_t> unary,
                                                    std::span<const std::uint32_t> higher, bool include_unary,
                                                    bool device_significance) {
  auto prepared = orchestrator::prepare_continuous_execution_for_feature_orders(config, rows, cols, unary, higher,
                                                                                include_unary, device_significance);
  if (!prepared) return std::unexpected(from_orchestrator(prepared.error()));
  return std::move(*prepared);
}

// Stores one plan covering every order as the complete family and takes the report shape from it;
// screened stays empty, which sends execute_continuous_state down the direct path.
PreparedContinuousRun single_execution_run(PreparedContinuousExecution execution) {
  PreparedContinuousRun run;
  run.report_rows = execution.result_rows;
  run.report_max_arity = execution.max_arity;
  run.report_metric_width = execution.metric_count;
  run.complete_family = std::move(execution);
  return run;
}

// True when a*b fits in 64 bits; the product is written to out either way.
bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

// Whether the split form's stored results stay within the host-memory bound.
bool split_form_fits(std::uint64_t r, std::uint64_t r1, std::uint64_t f, std::uint64_t wd, std::uint64_t x,
                     std::uint64_t z) {
  // Counts at or above 2^62 are refused before any multiply.
  constexpr std::uint64_t LIMIT = std::uint64_t{1} << 62;
  if (f >= LIMIT || wd >= LIMIT) return false;
  std::uint64_t per_row, per_unary_row, a, b, c, d;
  // Per stored row the estimate is (z + x) * 4 + 20 bytes, and per unary row z * 4 + 24. For
  // example z = 2 and x = 3 give 40 and 32.
  if (!checked_mul(orchestrator::saturating_add(z, x), 4, &per_row)) return false;
  per_row = orchestrator::saturating_add(per_row, 20);
  if (!checked_mul(z, 4, &per_unary_row)) return false;
  per_unary_row = orchestrator::saturating_add(per_unary_row, 24);
  if (!checked_mul(r, per_row, &a) || !checked_mul(r1, per_unary_row, &b) || !checked_mul(wd, 4, &c) ||
      !checked_mul(f, 4, &d)) {
    return false;
  }
  using orchestrator::saturating_add;
  // Saturating sums make an overflowing total compare as too large instead of wrapping. With the
  // numbers above, r = 1000, r1 = 10 and wd = f = 0 give 40000 + 320 = 40320.
  return saturating_add(saturating_add(saturating_add(a, b), c), d) <= SPLIT_FORM_HOST_BYTES;
}

// Takes the counters for one execution and releases them when it ends.
class CounterBorrow {
 public:
  // A second live borrow aborts the process rather than letting two executions reset and fill the
  // same counters.
  explicit CounterBorrow(SignificanceCounters& counters) : counters_(counters) {
    if (counters_.borrowed) {
      // Only re-entry on the owning thread could get here, which the artifact refuses first.
      std::abort();
    }
    counters_.borrowed = true;
  }
  // Runs on every exit, including the early error returns of execute_continuous_state, so the
  // counters can be borrowed again.
  ~CounterBorrow() { counters_.borrowed = false; }
  CounterBorrow(const CounterBorrow&) = delete;
  CounterBorrow& operator=(const CounterBorrow&) = delete;

 private:
  SignificanceCounters& counters_;
};

// Copies the unary rows computed at planning time into a table sized for the whole report, then
// runs the higher-order plan straight into the rows after them through an offset view of the same
// storage.
BoundaryResult<cpu::OwnedResultTable> execute_split_form(const CompiledContinuousBackend& backend,
                                                         const PreparedContinuousRun& run) {
  const ScreenedContinuousExecution& screened = *run.screened;
  cpu::OwnedResultTable table =
      cpu::OwnedResultTable::create(run.report_rows, run.report_max_arity, run.report_metric_width);
  if (auto appended = table.append_rows_from(screened.unary_table); !appended) {
    return invalid_input(std::string(appended.error()));
  }
  // With x = 10 unary rows, max arity 3 and metric width 2, the window starts at combo 30, metric
  // 20 and row 10 of every per-row column.
  const std::uint64_t x = table.row_count();
  const std::uint64_t q = screened.higher.result_rows;
  std::uint64_t end, combo_offset, metric_offset;
  if (__builtin_add_overflow(x, q, &end)) return invalid_input("result row window overflows");
  if (end > table.capacity()) return invalid_input("result row window exceeds destination capacity");
  if (__builtin_mul_overflow(x, static_cast<std::uint64_t>(table.max_arity()), &combo_offset)) {
    return invalid_input("result combo row window overflows");
  }
  if (__builtin_mul_overflow(x, static_cast<std::uint64_t>(table.metric_width()), &metric_offset)) {
    return invalid_input("result metric row window overflows");
  }
  ResultTableAbi window = table.view();
  window.combos += combo_offset;
  window.metrics += metric_offset;
  window.ranks += x;
  window.backend_kinds += x;
  window.candidate_ids += x;
  window.graph_replayed += x;
  // Capacity q keeps the backend inside the rows reserved for the higher pass. Zeroed row_count
  // and flags make everything the backend reports belong to this window alone.
  window.capacity = q;
  window.row_count = 0;
  window.flags = 0;
  auto stats = execute_prepared_continuous_into(backend, screened.higher, window);
  // The overrun is checked before the execution error, so an out-of-window write is reported even
  // when the backend also failed.
  if (window.row_count > q) return invalid_input("backend exceeded result row window capacity");
  // The whole table's flags combine the unary table's flags with those the backend set in the
  // window.
  table.view().flags = screened.unary_table.flags() | window.flags;
  if (!stats) return std::unexpected(stats.error());
  // The backend's own count must match the rows it marked in the window before anything is
  // committed.
  if (stats->rows_written != window.row_count) {
    return invalid_input("backend result count differs from screened higher-order rows");
  }
  // Candidate ids continue from the unary rows, so every id equals its report row.
  if (auto committed = table.commit_appended_rows(x, window.row_count, x); !committed) {
    return invalid_input(std::string(committed.error()));
  }
  return table;
}

// Makes the matrix resident on the configured backend.
BoundaryResult<CompiledContinuousBackend> make_resident_backend(const EngineConfig& config, std::uint64_t rows,
                                                                std::uint32_t cols, std::vector<float> features,
                                                                std::vector<float> target) {
  // The CPU path takes ownership of the row-major features and target; a failing matrix build
  // surfaces as an orchestrator error.
  if (config.backend == orchestrator::BACKEND_CORE) {
    auto matrix = cpu::CpuMatrix::from_row_major(rows, cols, std::move(features), std::move(target));
    if (!matrix) return std::unexpected(from_orchestrator(matrix.error()));
    return CompiledContinuousBackend{std::move(*matrix)};
  }
  // For GPU kinds the payload path is still resolved from the environment, so its error is
  // reported first; if it resolves, execution is refused as unsupported.
  if (orchestrator::is_gpu_backend(config.backend)) {
    auto path = gpu_sys::payload_path_from_env(config.backend);
    if (!path) return std::unexpected(from_gpu(path.error()));
    return unsupported_feature("GPU payload execution is not available in this build");
  }
  return unsupported_feature("continuous v1 execution currently supports CPU, explicit CUDA, ROCm, and Metal");
}

}  // namespace

// Present only for a single-plan run or a split form that needs significance; otherwise this
// returns an invalid-input error, never a null pointer.
BoundaryResult<const PreparedContinuousExecution*> ContinuousRunState::complete_family() const {
  if (!run.complete_family.has_value()) {
    return invalid_input("continuous significance protocol is missing its complete family");
  }
  return &*run.complete_family;
}

// Prefers the resident CPU matrix, falls back to the optional host copy, and returns null when
// neither exists.
const cpu::CpuMatrix* ContinuousRunState::significance_matrix() const {
  if (const auto* matrix = std::get_if<cpu::CpuMatrix>(&backend)) return matrix;
  return host_matrix.has_value() ? &*host_matrix : nullptr;
}

// Returns the row's largest metric value, taking absolute values for Pearson and Spearman columns
// so strong negative correlations rank high. Columns past metric_ids are taken as they are. NaN
// never replaces a number, but a leading NaN is replaced by the next number: [NaN, -0.7 Pearson,
// 0.5] gives 0.7. An empty row gives 0.
float row_strength(std::span<const float> values, std::span<const std::uint32_t> metric_ids) {
  bool any = false;
  float best = 0.0f;
  for (std::size_t j = 0; j < values.size(); ++j) {
    float v = values[j];
    if (j < metric_ids.size() && (metric_ids[j] == orchestrator::METRIC_PEARSON ||
                                  metric_ids[j] == orchestrator::METRIC_SPEARMAN)) {
      v = std::fabs(v);
    }
    if (!any) {
      best = v;
      any = true;
    } else if (std::isnan(best) || v > best) {
      if (!std::isnan(v)) best = v;
    }
  }
  return any ? best : 0.0f;
}

// Moves the features and target into the resident backend, plans against that backend, and returns
// both in one state for later executions.
BoundaryResult<ContinuousRunState> build_continuous_state(const EngineConfig& config, std::uint64_t rows,
                                                          std::uint32_t cols, std::vector<float> features,
                                                          std::vector<float> target) {
  TARNIX_TRY(CompiledContinuousBackend backend,
             make_resident_backend(config, rows, cols, std::move(features), std::move(target)));
  auto run = prepare_screened_continuous_execution(config, rows, cols, backend);
  if (!run) return std::unexpected(run.error());
  return ContinuousRunState{std::move(*run), std::move(backend), std::nullopt};
}

// Returns an empty run when there are no candidates. It returns one whole plan when screening does
// not apply, when graph compilation is on, or when the split form exceeds the host bound.
// Otherwise it returns the split form.
BoundaryResult<PreparedContinuousRun> prepare_screened_continuous_execution(const EngineConfig& config,
                                                                            std::uint64_t rows, std::uint32_t cols,
                                                                            const CompiledContinuousBackend& backend) {
  const std::vector<std::uint32_t> seed_words = orchestrator::effective_planning_seed_words(config);
  const std::uint32_t candidates = orchestrator::effective_feature_candidate_count(config, cols);
  const orchestrator::Budget& budget = config.budget;
  // With no candidates the report has zero rows but still the configured metric width, so
  // execution can produce an empty table of the right shape.
  if (candidates == 0) {
    PreparedContinuousRun run;
    run.report_metric_width = static_cast<std::uint32_t>(config.metric_ids.size());
    return run;
  }
  const std::vector<std::uint32_t> unary =
      orchestrator::legacy_unary_feature_order(candidates, budget.max_combinations_per_k, seed_words);
  // Screening needs combinations of size 2 or more, at least two features kept for higher orders,
  // and at least two unary features to rank.
  const bool screened = budget.max_comb_size >= 2 && budget.top_features_for_higher_k >= 2 && unary.size() >= 2;
  if (!screened) {
    TARNIX_TRY(PreparedContinuousExecution whole, prepare(config, rows, cols, unary, {}, true, true));
    return single_execution_run(std::move(whole));
  }

  // The unary pass runs now; its strengths choose the features of the higher orders.
  TARNIX_TRY(PreparedContinuousExecution unary_pass, prepare(config, rows, cols, unary, {}, true, false));
  TARNIX_TRY(cpu::OwnedResultTable unary_table, execute_prepared_continuous(backend, unary_pass));
  TARNIX_TRY(std::vector<UnaryStrength> strengths, unary_strengths_from_table(unary_table, unary, config.metric_ids));
  // On the CPU backend the strengths are passed on ordered by feature id instead of unary order;
  // stable_sort keeps equal ids in their existing order.
  if (std::holds_alternative<cpu::CpuMatrix>(backend)) {
    std::stable_sort(strengths.begin(), strengths.end(),
                     [](const UnaryStrength& a, const UnaryStrength& b) { return a.feature < b.feature; });
  }
  const std::vector<std::uint32_t> higher = orchestrator::legacy_higher_feature_order(
      candidates, budget.max_combinations_per_k, budget.top_features_for_higher_k, seed_words, strengths);

  // With graph compilation both orders are planned again as one execution, so the unary pass above
  // serves only to choose the higher-order features.
  if (config.compile_flags.graph) {
    TARNIX_TRY(PreparedContinuousExecution whole, prepare(config, rows, cols, unary, higher, true, true));
    return single_execution_run(std::move(whole));
  }
  // The higher pass is planned without unary rows or device significance so it can be appended
  // after the stored unary table.
  TARNIX_TRY(PreparedContinuousExecution higher_pass, prepare(config, rows, cols, {}, higher, false, false));
  const std::uint64_t r1 = unary_table.row_count();
  std::uint64_t r;
  if (__builtin_add_overflow(r1, higher_pass.result_rows, &r)) return invalid_input("continuous result capacity overflow");
  // Only when permutation tests or repeats are configured do the f rows enter the size estimate
  // and a complete family get planned.
  const bool significance = config.permutation_tests > 0 || config.num_repeats > 1;
  const std::uint64_t f = significance ? orchestrator::saturating_add(r1, higher_pass.candidate_count) : 0;
  // The shared table must hold the wider of the two arities.
  const std::uint32_t x = std::max(higher_pass.max_arity, unary_table.max_arity());
  const std::uint32_t z = higher_pass.metric_count;
  const std::uint64_t wd = higher_pass.plan.combo_index().size();
  if (split_form_fits(r, r1, f, wd, x, z)) {
    PreparedContinuousRun run;
    if (significance) {
      // Significance still needs a plan covering every order, so that plan is kept beside the
      // split form.
      TARNIX_TRY(PreparedContinuousExecution whole, prepare(config, rows, cols, unary, higher, true, true));
      run.complete_family = std::move(whole);
    }
    run.screened = ScreenedContinuousExecution{std::move(higher_pass), std::move(unary_table)};
    run.report_rows = r;
    run.report_max_arity = x;
    run.report_metric_width = z;
    return run;
  }
  // When the split form would exceed the host bound, everything runs as one plan and the unary
  // table computed here is dropped.
  TARNIX_TRY(PreparedContinuousExecution whole, prepare(config, rows, cols, unary, higher, true, true));
  return single_execution_run(std::move(whole));
}

BoundaryResult<std::vector<UnaryStrength>> unary_strengths_from_table(const cpu::OwnedResultTable& table,
                                                                      std::span<const std::uint32_t> unary_order,
                                                                      std::span<const std::uint32_t> metric_ids) {
  // Row i is matched to unary_order[i] by position, so the table needs exactly one row per unary
  // feature and one metric column per id.
  if (table.row_count() != unary_order.size() || table.metric_width() != metric_ids.size()) {
    return invalid_input("unary screening result shape does not match its plan");
  }
  std::vector<UnaryStrength> strengths;
  strengths.reserve(unary_order.size());
  for (std::size_t i = 0; i < unary_order.size(); ++i) {
    auto values = metric_values_from_table(table, i);
    if (!values) return invalid_input("unary screening metric row is missing");
    // Without metrics every strength is 0.
    const float strength = metric_ids.empty() ? 0.0f : row_strength(*values, metric_ids);
    strengths.push_back(UnaryStrength{unary_order[i], strength});
  }
  return strengths;
}

BoundaryResult<cpu::OwnedResultTable> execute_prepared_continuous(const CompiledContinuousBackend& backend,
                                                                  const PreparedContinuousExecution& prepared) {
  // The table is sized from the plan's result rows, arity and metric count before the backend
  // writes into it.
  cpu::OwnedResultTable table =
      cpu::OwnedResultTable::create(prepared.result_rows, prepared.max_arity, prepared.metric_count);
  auto stats = execute_prepared_continuous_into(backend, prepared, table.view());
  if (!stats) return std::unexpected(stats.error());
  return table;
}

BoundaryResult<BackendExecutionStats> execute_prepared_continuous_into(const CompiledContinuousBackend& backend,
                                                                       const PreparedContinuousExecution& prepared,
                                                                       ResultTableAbi& table) {
  // Only a resident CpuMatrix executes; any other backend is refused here.
  const auto* matrix = std::get_if<cpu::CpuMatrix>(&backend);
  if (matrix == nullptr) return unsupported_feature("GPU payload execution is not available in this build");
  cpu::CpuBackend cpu_backend;
  const auto handle = cpu::cpu_matrix_handle(*matrix);
  const orchestrator::CompiledPlan& plan = prepared.plan;
  // Runs with the plan's own rank and significance settings and the descriptor generation recorded
  // when it was prepared.
  auto stats = orchestrator::execute_compiled_plan_with_protocol(plan, prepared.descriptor_generation, plan.rank(),
                                                                 plan.significance(), cpu_backend, handle, table);
  if (!stats) return std::unexpected(from_orchestrator(stats.error()));
  return *stats;
}

BoundaryResult<ContinuousReport> execute_continuous_state(const EngineConfig& config, std::uint64_t rows,
                                                          std::uint32_t cols,
                                                          std::span<const std::uint32_t> metric_ids,
                                                          std::uint32_t significance_top_n,
                                                          const ContinuousRunState& state,
                                                          SignificanceCounters& counters) {
  // The borrow is held for the whole call, and the three cache counters are reset so they count
  // only this execution.
  CounterBorrow borrow(counters);
  counters.continuous_metric_cache_hits = 0;
  counters.continuous_metric_cache_builds = 0;
  counters.candidate_table_cache_hits = 0;

  const PreparedContinuousRun& run = state.run;
  std::optional<cpu::OwnedResultTable> table;
  // Zero report rows give an empty table, a run without a screened part executes its complete
  // family directly, and otherwise the split form runs.
  if (run.report_rows == 0) {
    table = cpu::OwnedResultTable::create(0, run.report_max_arity, run.report_metric_width);
  } else if (!run.screened.has_value()) {
    if (!run.complete_family.has_value()) return invalid_input("direct continuous plan is missing");
    TARNIX_TRY(table, execute_prepared_continuous(state.backend, *run.complete_family));
  } else {
    TARNIX_TRY(table, execute_split_form(state.backend, run));
  }

  std::vector<SignificanceEntry> significance;
  // Significance is computed only for a table with rows; an empty run reports none.
  if (table->row_count() > 0) {
    TARNIX_TRY(significance,
               compute_significance(config, metric_ids, significance_top_n, counters, state, *table));
  }

  ContinuousReport report{
      .metric_ids = std::vector<std::uint32_t>(metric_ids.begin(), metric_ids.end()),
      .table = std::move(*table),
      .significance = std::move(significance),
      .rows = rows,
      .cols = cols,
      .max_arity = run.report_max_arity,
      .backend_kind = config.backend,
      .graph_replayed = false,
  };
  // Read from the finished table's flags, which in the split form include the flags of both
  // passes.
  report.graph_replayed = (report.table.flags() & orchestrator::RESULT_FLAG_GRAPH_REPLAYED) != 0;
  return report;
}

BoundaryResult<ContinuousReport> analyze_continuous_rows_once(const EngineConfig& config, std::uint64_t rows,
                                                              std::uint32_t cols, std::vector<float> features,
                                                              std::vector<float> target) {
  // The shape is checked before any data is moved into a backend.
  if (auto shape = validate_shape(rows, cols, features.size(), target.size()); !shape) {
    return std::unexpected(shape.error());
  }
  TARNIX_TRY(ContinuousRunState state,
             build_continuous_state(config, rows, cols, std::move(features), std::move(target)));
  // Each call uses fresh counters, so the borrow check cannot trip here.
  SignificanceCounters counters;
  return execute_continuous_state(config, rows, cols, config.metric_ids, config.significance_top_n, state, counters);
}

}  // namespace tarnix::py
