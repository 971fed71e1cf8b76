/*
 * Computes permutation p-values and bootstrap means and standard deviations for selected
 * continuous combos. evaluate_impl checks shapes and converts observed scores into significance
 * statistics. For each permuted target it takes the maximum statistic per metric over a null
 * family and counts how often that maximum reaches each observed statistic. Separately, it
 * rescores each selected combo on bootstrap resamples. Permutations are handled in groups through
 * GroupScorer, so each family signal is built once per group. Randomness comes from SplitMix64
 * streams keyed by the seed and the permutation or repeat index, and the per-piece results are
 * added element-wise or concatenated.
 */
#include "cpu/src/significance.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cpu/src/simd/covariance.h"
#include "orchestrator/src/continuous.h"
#include "orchestrator/src/plan/combos.h"

namespace tarnix::cpu {
namespace {

using orchestrator::CompiledPlan;
using orchestrator::invalid_plan;
using orchestrator::Status;

// Start value of every maximum, so that any finite statistic raises it.
constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

// Host bytes the shared bootstrap gather may hold across all concurrent repeats.
constexpr std::uint64_t BOOTSTRAP_GATHER_BYTES = 268435456;

struct ComboHash {
  std::size_t operator()(const std::vector<std::uint32_t>& combo) const noexcept {
    // Seeding with the size and mixing features in order makes the hash order-sensitive, matching
    // vector equality: [1, 2] and [2, 1] are different keys.
    std::uint64_t h = combo.size();
    for (const std::uint32_t f : combo) h = SplitMix64::mix(h ^ f);
    return static_cast<std::size_t>(h);
  }
};

// Prints the message on its own line to stderr and aborts; used where the function has no error
// return.
[[noreturn]] void fatal(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// The product, left to right, of `count` columns centred on their means, in 32-bit float.
template <class ColumnAt>
void centred_product(std::size_t count, ColumnAt&& column_at, std::size_t rows, std::vector<float>& signal) {
  signal.resize(rows);
  float* out = signal.data();
  {
    // The first factor is assigned and later ones are multiplied in, the same arithmetic as
    // score_continuous_combo_into, so both give identical signals.
    const auto [column, mean] = column_at(0);
    for (std::size_t i = 0; i < rows; ++i) out[i] = column[i] - mean;
  }
  for (std::size_t k = 1; k < count; ++k) {
    const auto [column, mean] = column_at(k);
    for (std::size_t i = 0; i < rows; ++i) out[i] *= column[i] - mean;
  }
}

// The interaction signal of a combo over the matrix: the raw column for one feature, the
// product of the mean-centred columns otherwise (built in `signal`).
std::span<const float> matrix_signal(const CpuMatrix& matrix, std::span<const std::uint32_t> combo,
                                     std::vector<float>& signal) {
  // One feature gives a view into the matrix; signal is left untouched and is not copied into.
  if (combo.size() == 1) return matrix.column(combo[0]);
  centred_product(
      combo.size(),
      [&](std::size_t k) {
        return std::pair{matrix.column(combo[k]).data(), matrix.column_means()[combo[k]]};
      },
      static_cast<std::size_t>(matrix.rows()), signal);
  return signal;
}

// Raises each metric's maximum to the statistic of its score; returns the largest statistic.
float raise_maxima(std::span<const float> scores, std::span<const std::uint8_t> codes, std::span<float> maxima) {
  float strongest = NEG_INF;
  for (std::size_t k = 0; k < maxima.size(); ++k) {
    // Each metric keeps its own maximum. The value returned is the largest statistic across
    // metrics, which adaptive_family_maxima uses as a unary feature's strength.
    const float s = significance_statistic(scores[k], codes[k]);
    if (s > maxima[k]) maxima[k] = s;
    if (s > strongest) strongest = s;
  }
  return strongest;
}

struct ScoringSetup {
  std::span<const std::uint8_t> codes;
  std::uint32_t mi_bins;
  bool fixed_width;
};

using TargetSpans = std::span<const std::span<const float>>;

// Scores signals against a group of permuted targets. With Pearson and R² only, the centred
// cross sums of one signal and up to CROSS_TARGETS targets run in one pass (independent
// accumulators, so the pass is not bound by one addition chain); any other metric, or a
// non-finite signal or target, goes through the scoring kernel.
class GroupScorer {
 public:
  static constexpr std::size_t CROSS_TARGETS = MAX_CROSS_SEQUENCES;

  GroupScorer(TargetSpans targets, const ScoringSetup& setup) : targets_(targets), setup_(setup) {
    // all_of is true for an empty code list, so no codes also takes the Pearson-only setup.
    pearson_only_ = std::all_of(setup.codes.begin(), setup.codes.end(), [](std::uint8_t c) {
      return c == METRIC_CODE_PEARSON || c == METRIC_CODE_R2;
    });
    all_.resize(targets.size());
    // all_ is the identity list 0 … T − 1, passed as which to score a signal against every target.
    for (std::size_t t = 0; t < targets.size(); ++t) all_[t] = static_cast<std::uint32_t>(t);
    if (pearson_only_) {
      // Target moments are computed once per group and reused for every signal scored against it.
      for (const auto target : targets) target_moments_.push_back(two_lane_moments(target));
    }
  }

  [[nodiscard]] std::span<const std::uint32_t> all_targets() const { return all_; }

  /// The metric values of `signal` against targets[which[i]], row i of `out` (m values each).
  void score(std::span<const float> signal, std::span<const std::uint32_t> which, ContinuousScoreScratch& scratch,
             std::vector<float>& out) {
    const std::size_t m = setup_.codes.size();
    out.resize(which.size() * m);
    // Without the Pearson-only path target_moments_ is empty, so fast must start false here for it
    // never to be indexed.
    const TwoLaneMoments x = pearson_only_ ? two_lane_moments(signal) : TwoLaneMoments{};
    // Targets go in blocks of at most CROSS_TARGETS. With 10 targets and a block size of 4, blocks
    // start at 0, 4 and 8 with counts 4, 4 and 2.
    for (std::size_t start = 0; start < which.size(); start += CROSS_TARGETS) {
      const std::size_t count = std::min(CROSS_TARGETS, which.size() - start);
      std::array<double, CROSS_TARGETS> cross{};
      bool fast = x.finite;
      // One non-finite target sends the whole block through the scoring kernel.
      for (std::size_t i = 0; i < count && fast; ++i) fast = target_moments_[which[start + i]].finite;
      if (fast) cross_sums(signal, x.mean, which.subspan(start, count), cross);
      for (std::size_t i = 0; i < count; ++i) {
        float* row = out.data() + (start + i) * m;
        const std::span<const float> target = targets_[which[start + i]];
        if (!fast) {
          const auto scores =
              score_signal_into(signal, target, setup_.codes, setup_.mi_bins, setup_.fixed_width, scratch);
          std::copy(scores.begin(), scores.end(), row);
          continue;
        }
        // r comes from the precomputed squares and the cross sum. Every code here is Pearson or
        // R², so any code that is not Pearson gets the clamped square.
        const float rf =
            static_cast<float>(pearson_r_from_sums(x.squares, target_moments_[which[start + i]].squares, cross[i]));
        const float square = rf * rf;
        for (std::size_t k = 0; k < m; ++k) {
          row[k] = setup_.codes[k] == METRIC_CODE_PEARSON ? rf : (square > 1.0f ? 1.0f : square);
        }
      }
    }
  }

 private:
  void cross_sums(std::span<const float> signal, double mean_x, std::span<const std::uint32_t> which,
                  std::array<double, CROSS_TARGETS>& cross) const {
    std::array<const float*, CROSS_TARGETS> ys{};
    std::array<double, CROSS_TARGETS> means{};
    for (std::size_t i = 0; i < which.size(); ++i) {
      ys[i] = targets_[which[i]].data();
      means[i] = target_moments_[which[i]].mean;
    }
    // Only the first which.size() slots are passed; unused slots of cross stay zero and are not
    // read.
    two_lane_cross_sums(signal, mean_x, std::span(ys).first(which.size()), std::span(means).first(which.size()), cross);
  }

  TargetSpans targets_;
  ScoringSetup setup_;
  bool pearson_only_ = false;
  std::vector<std::uint32_t> all_;
  std::vector<TwoLaneMoments> target_moments_;
};

// Maxima of target t: metrics [t × m, (t + 1) × m).
std::span<float> maxima_of(std::span<float> maxima, std::size_t t, std::size_t m) { return maxima.subspan(t * m, m); }

// Per-worker buffers reused across groups.
struct GroupBuffers {
  ContinuousScoreScratch scratch;
  std::vector<float> scores;
  std::vector<orchestrator::UnaryStrength> strengths;
  std::vector<std::uint32_t> combo;
  /// Each higher-order combination of the group and the targets whose search drew it.
  std::unordered_map<std::vector<std::uint32_t>, std::vector<std::uint32_t>, ComboHash> members;
};

// Scores one signal against targets[which[i]] and raises those targets' maxima.
void raise_group_maxima(GroupScorer& scorer, std::span<const float> signal, std::span<const std::uint32_t> which,
                        std::span<const std::uint8_t> codes, GroupBuffers& buffers, std::span<float> maxima) {
  const std::size_t m = codes.size();
  scorer.score(signal, which, buffers.scratch, buffers.scores);
  for (std::size_t i = 0; i < which.size(); ++i) {
    // Row i of the scores belongs to target which[i], so it raises that target's maxima only.
    raise_maxima(std::span<const float>(buffers.scores).subspan(i * m, m), codes, maxima_of(maxima, which[i], m));
  }
}

// Every member of a listed family, its signal built once and scored against every target.
void listed_family_maxima(const CpuMatrix& matrix, GroupScorer& scorer, const ListedNullFamily& family,
                          std::span<const std::uint8_t> codes, GroupBuffers& buffers, std::span<float> maxima) {
  std::vector<float>& signal = buffers.scratch.signal;
  // Each explicit combo is built once and scored against every target of the group.
  if (const auto* list = std::get_if<ExplicitNullFamily>(&family)) {
    for (const auto& combo : list->combos) {
      raise_group_maxima(scorer, matrix_signal(matrix, combo, signal), scorer.all_targets(), codes, buffers, maxima);
    }
    return;
  }
  auto batches = std::get<PlanNullFamily>(family).source.descriptor_batches();
  // check_family_scorable has already returned any failure of descriptor_batches as an error
  // before the parallel work starts.
  if (!batches) fatal("validated null-family plan produces descriptor batches");
  while (const auto batch = batches->next()) {
    const std::size_t arity = batch->chunk.arity;
    const std::span<const std::uint32_t> words = batch->words;
    // words packs combos of arity words each; a trailing partial combo, or an arity of 0, yields
    // no member.
    for (std::size_t at = 0; at + arity <= words.size() && arity > 0; at += arity) {
      raise_group_maxima(scorer, matrix_signal(matrix, words.subspan(at, arity), signal), scorer.all_targets(), codes,
                         buffers, maxima);
    }
  }
}

// Re-runs the observed screening under each target: every unary feature, then the leading
// lexicographic combinations of the higher order drawn from their strengths. A combination
// drawn under several targets is built once; pairs are keyed in ascending feature order,
// since the two factors of a product commute exactly.
void adaptive_family_maxima(const CpuMatrix& matrix, GroupScorer& scorer, const AdaptiveSearch& search,
                            std::span<const std::uint8_t> codes, std::uint32_t backend, GroupBuffers& buffers,
                            std::span<float> maxima) {
  const std::size_t m = codes.size();
  const std::span<const std::uint32_t> all = scorer.all_targets();
  // Unary scores of every target first (feature-major), then each target's search.
  std::vector<float> unary(search.unary_features.size() * all.size() * m);
  for (std::size_t u = 0; u < search.unary_features.size(); ++u) {
    scorer.score(matrix.column(search.unary_features[u]), all, buffers.scratch, buffers.scores);
    std::copy(buffers.scores.begin(), buffers.scores.end(), unary.begin() + u * all.size() * m);
  }
  buffers.members.clear();
  for (std::size_t t = 0; t < all.size(); ++t) {
    buffers.strengths.clear();
    for (std::size_t u = 0; u < search.unary_features.size(); ++u) {
      const std::span<const float> scores(unary.data() + (u * all.size() + t) * m, m);
      // Besides setting the strength, the unary scores raise target t's maxima, so unary features
      // belong to the family.
      buffers.strengths.push_back({search.unary_features[u], raise_maxima(scores, codes, maxima_of(maxima, t, m))});
    }
    // Only the core backend reorders strengths by feature index; a stable sort keeps the relative
    // order of entries with the same feature.
    if (backend == orchestrator::BACKEND_CORE) {
      std::stable_sort(buffers.strengths.begin(), buffers.strengths.end(),
                       [](const auto& a, const auto& b) { return a.feature < b.feature; });
    }
    const std::vector<std::uint32_t> order =
        orchestrator::legacy_higher_feature_order(search.candidate_features, search.combination_limit,
                                                  search.shortlist, search.seed_words, buffers.strengths);
    // Arities run from 2 up to the smaller of candidate_features and max_arity, and never past the
    // length of order.
    const std::uint64_t top_arity = std::min(search.candidate_features, search.max_arity);
    for (std::uint64_t arity = 2; arity <= top_arity && arity <= order.size(); ++arity) {
      orchestrator::LexicographicSubsets subsets(order.size(), arity);
      // At most combination_limit subsets per arity, taken in lexicographic order of positions in
      // order.
      for (std::uint64_t taken = 0; taken < search.combination_limit && subsets.has_value(); ++taken) {
        buffers.combo.clear();
        for (const std::size_t p : subsets.positions()) buffers.combo.push_back(order[p]);
        // Combos of three or more features keep their drawn order, so the same features drawn in
        // different orders under two targets become two members.
        if (arity == 2 && buffers.combo[0] > buffers.combo[1]) std::swap(buffers.combo[0], buffers.combo[1]);
        buffers.members[buffers.combo].push_back(static_cast<std::uint32_t>(t));
        subsets.advance();
      }
    }
  }
  // Maxima do not depend on the order in which members raise them.
  for (const auto& [combo, drawn_by] : buffers.members) {
    // Each member is scored only against the targets whose search drew it.
    raise_group_maxima(scorer, matrix_signal(matrix, combo, buffers.scratch.signal), drawn_by, codes, buffers,
                       maxima);
  }
}

// The checks of the selected rows that need no family.
Status check_selected_shape(std::uint32_t feature_count, std::span<const std::vector<std::uint32_t>> selected,
                            std::span<const std::vector<float>> observed, std::size_t metric_count) {
  if (selected.size() != observed.size()) {
    return invalid_plan("selected significance combos and observed rows differ in length");
  }
  // An empty selection passes even with zero metrics.
  if (selected.empty()) return {};
  if (metric_count == 0) return invalid_plan("selected significance rows require metrics");
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (selected[i].empty()) return invalid_plan("selected significance combo is empty");
    for (const std::uint32_t f : selected[i]) {
      if (f >= feature_count) return invalid_plan("selected significance combo exceeds matrix features");
    }
    if (observed[i].size() != metric_count) {
      return invalid_plan("selected significance metric row has the wrong width");
    }
  }
  return {};
}

// Refuses, before any parallel work, a family member the scoring loop could not score, so
// that the loop itself cannot fail.
Status check_family_scorable(const CpuMatrix& matrix, const NullFamily& family) {
  const std::uint32_t cols = matrix.cols();
  const auto out_of_bounds = [cols](std::span<const std::uint32_t> words) {
    return std::any_of(words.begin(), words.end(), [cols](std::uint32_t f) { return f >= cols; });
  };
  if (const auto* plan = std::get_if<PlanNullFamily>(&family)) {
    for (const auto& chunk : plan->source.chunks()) {
      // The scoring loop skips arity-0 chunks without a word, so a chunk that claims combinations
      // but has arity 0 is refused here.
      if (chunk.arity == 0 && chunk.combination_count > 0) return invalid_plan("continuous combo is empty");
    }
    // Returns a failure to produce batches as an error now, before listed_family_maxima would
    // treat it as fatal.
    TARNIX_TRY_VOID(plan->source.descriptor_batches());
    // Checks every stored word in one pass, whatever chunk it belongs to.
    if (out_of_bounds(plan->source.storage().words())) {
      return invalid_plan("continuous combo feature is out of bounds");
    }
    return {};
  }
  if (const auto* list = std::get_if<ExplicitNullFamily>(&family)) {
    for (const auto& combo : list->combos) {
      if (combo.empty()) return invalid_plan("continuous combo is empty");
      if (out_of_bounds(combo)) return invalid_plan("continuous combo feature is out of bounds");
    }
    return {};
  }
  // For the adaptive search only the unary features are checked here.
  if (out_of_bounds(std::get<AdaptiveSearch>(family).unary_features)) {
    return invalid_plan("continuous combo feature is out of bounds");
  }
  return {};
}

// Permuted targets scored together by one worker, so that each signal is built once per group.
constexpr std::uint64_t PERMUTATION_GROUP_LIMIT = 8;

struct PermutationPiece {
  std::vector<std::uint64_t> exceedances;  // selected × metrics, row-major
  std::vector<std::vector<float>> targets;
  std::vector<std::span<const float>> target_spans;
  std::vector<float> maxima;  // group targets × metrics, row-major
  GroupBuffers buffers;
};

// Exceedance counts of every (selected row, metric) over permutations 0 … P − 1. Workers take
// groups of consecutive permutations; counts are added element-wise, so the grouping and the
// schedule do not change them.
std::vector<std::uint64_t> permutation_exceedances(const CpuMatrix& matrix, std::span<const float> observed_stats,
                                                   const NullFamily& family, const ScoringSetup& setup,
                                                   std::size_t metric_count, const SignificanceSettings& settings,
                                                   TaskPool& pool) {
  const std::size_t cells = observed_stats.size();
  const std::uint64_t permutations = settings.permutations;
  // At least 1, so the group-size division below never divides by zero.
  const std::uint64_t workers = std::max<std::uint64_t>(1, pool.worker_count());
  // Spreads permutations evenly, clamped to 1 … 8. For example, 100 permutations on 4 workers give
  // ceil(25) clamped to 8, so 13 groups, the last holding 4.
  const std::uint64_t group =
      std::clamp<std::uint64_t>((permutations + workers - 1) / workers, 1, PERMUTATION_GROUP_LIMIT);
  const std::uint64_t groups = (permutations + group - 1) / group;
  auto pieces = pool.map_pieces(
      groups,
      [&] {
        PermutationPiece piece;
        piece.exceedances.assign(cells, 0);
        return piece;
      },
      [&](PermutationPiece& piece, std::uint64_t g) {
        const std::uint64_t first = g * group;
        // The last group may be shorter than group.
        const std::uint64_t count = std::min(group, permutations - first);
        piece.targets.resize(count);
        piece.target_spans.resize(count);
        for (std::uint64_t t = 0; t < count; ++t) {
          // Each permuted target depends only on the seed and the global permutation index, so the
          // grouping cannot change it.
          piece.targets[t] = permutation_target(matrix.target(), settings.seed, static_cast<std::uint32_t>(first + t));
          piece.target_spans[t] = piece.targets[t];
        }
        // Reset per group, because a piece is reused across the groups its worker takes.
        piece.maxima.assign(count * metric_count, NEG_INF);
        GroupScorer scorer(piece.target_spans, setup);
        if (const auto* search = std::get_if<AdaptiveSearch>(&family)) {
          adaptive_family_maxima(matrix, scorer, *search, setup.codes, settings.backend, piece.buffers, piece.maxima);
        } else {
          // A plan or explicit family is repackaged as a ListedNullFamily so one routine scores
          // both.
          const ListedNullFamily listed = std::holds_alternative<PlanNullFamily>(family)
                                              ? ListedNullFamily{std::get<PlanNullFamily>(family)}
                                              : ListedNullFamily{std::get<ExplicitNullFamily>(family)};
          listed_family_maxima(matrix, scorer, listed, setup.codes, piece.buffers, piece.maxima);
        }
        for (std::uint64_t t = 0; t < count; ++t) {
          const float* maxima = piece.maxima.data() + t * metric_count;
          for (std::size_t c = 0; c < cells; ++c) {
            // c indexes the selected × metrics grid row-major, so c % metric_count picks the
            // metric. Ties count as exceedances, because the test is ≥.
            if (maxima[c % metric_count] >= observed_stats[c]) ++piece.exceedances[c];
          }
        }
        return true;
      });
  std::vector<std::uint64_t> total(cells, 0);
  for (const auto& piece : pieces) {
    // Summed element-wise, so the total does not depend on which worker ran which group.
    for (std::size_t c = 0; c < cells; ++c) total[c] += piece.state.exceedances[c];
  }
  return total;
}

struct BootstrapPiece {
  std::vector<std::vector<float>> grids;  // one selected × metrics grid per repeat, in order
  std::vector<ResampledColumn> shared;    // the unique features of this repeat (shared gather)
  std::vector<ResampledColumn> own;       // one combo's features (per-combo gather)
  std::vector<float> target;
  std::vector<float> signal;
  ContinuousScoreScratch scratch;
};

// The metric grids of bootstrap repeats 0 … R − 1, in repeat order.
std::vector<std::vector<float>> bootstrap_grids(const CpuMatrix& matrix,
                                                std::span<const std::vector<std::uint32_t>> selected,
                                                const ScoringSetup& setup, std::size_t metric_count,
                                                const SignificanceSettings& settings, TaskPool& pool) {
  std::vector<std::uint32_t> unique;
  // Sorted and deduplicated, so lower_bound below finds each feature's slot in the shared gather.
  for (const auto& combo : selected) unique.insert(unique.end(), combo.begin(), combo.end());
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());

  const std::uint64_t rows = matrix.rows();
  // Number of repeats that can be in flight at once: min(workers, repeats), at least 1.
  const std::uint64_t concurrent = std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(pool.worker_count(), settings.repeats));
  std::uint64_t gather_bytes;
  // Shares one gather per repeat when unique × rows × 4 bytes fits the budget split over
  // concurrent repeats. For example, 10 features × 1,000,000 rows = 40,000,000 bytes, which with 8
  // concurrent repeats exceeds 268435456 / 8, so each combo gathers its own columns.
  const bool shared_gather =
      !__builtin_mul_overflow(static_cast<std::uint64_t>(unique.size()), rows, &gather_bytes) &&
      !__builtin_mul_overflow(gather_bytes, std::uint64_t{4}, &gather_bytes) &&
      gather_bytes <= BOOTSTRAP_GATHER_BYTES / concurrent;

  const std::size_t n = static_cast<std::size_t>(rows);
  auto pieces = pool.map_pieces(
      settings.repeats, [] { return BootstrapPiece{}; },
      [&](BootstrapPiece& piece, std::uint64_t r) {
        // Indices are drawn with replacement, the same for every combo of repeat r.
        const std::vector<std::uint64_t> indices =
            bootstrap_sample_indices(rows, settings.seed, static_cast<std::uint32_t>(r));
        const auto observed_target = matrix.target();
        piece.target.resize(n);
        // The target is resampled with the same indices, so feature and target values stay paired.
        for (std::size_t i = 0; i < n; ++i) piece.target[i] = observed_target[indices[i]];
        if (shared_gather) {
          piece.shared.resize(unique.size());
          for (std::size_t u = 0; u < unique.size(); ++u) {
            // Each gathered column gets its own mean over the resampled finite values.
            piece.shared[u] = gather_resampled_column(matrix.column(unique[u]), indices);
          }
        }
        std::vector<float> grid;
        grid.reserve(selected.size() * metric_count);
        for (const auto& combo : selected) {
          if (!shared_gather) {
            piece.own.resize(combo.size());
            for (std::size_t k = 0; k < combo.size(); ++k) {
              piece.own[k] = gather_resampled_column(matrix.column(combo[k]), indices);
            }
          }
          const auto column_of = [&](std::size_t k) -> const ResampledColumn& {
            if (!shared_gather) return piece.own[k];
            // The lower_bound position equals the feature's index in unique, which is also its
            // slot in piece.shared.
            return piece.shared[std::lower_bound(unique.begin(), unique.end(), combo[k]) - unique.begin()];
          };
          std::span<const float> signal = column_of(0).values;
          if (combo.size() > 1) {
            centred_product(
                combo.size(),
                [&](std::size_t k) {
                  const ResampledColumn& column = column_of(k);
                  // Centres on the resampled mean, not the full-sample column mean, rounded from
                  // double to float.
                  return std::pair{column.values.data(), static_cast<float>(column.mean)};
                },
                n, piece.signal);
            signal = piece.signal;
          }
          const auto scores =
              score_signal_into(signal, piece.target, setup.codes, setup.mi_bins, setup.fixed_width, piece.scratch);
          grid.insert(grid.end(), scores.begin(), scores.end());
        }
        piece.grids.push_back(std::move(grid));
        return true;
      });
  std::vector<std::vector<float>> grids;
  grids.reserve(settings.repeats);
  for (auto& piece : pieces) {
    for (auto& grid : piece.state.grids) grids.push_back(std::move(grid));
  }
  return grids;
}

}  // namespace

std::vector<float> permutation_target(std::span<const float> target, std::uint64_t seed, std::uint32_t index) {
  std::vector<float> permuted(target.begin(), target.end());
  // An empty or one-value target is returned unchanged without drawing from the stream.
  if (permuted.size() <= 1) return permuted;
  SplitMix64 stream(permutation_stream_material(seed, index));
  // Fisher–Yates from the back: position i swaps with a draw j in [0, i].
  for (std::uint64_t i = permuted.size() - 1; i >= 1; --i) {
    const std::uint64_t j = stream.next() % (i + 1);
    std::swap(permuted[i], permuted[j]);
  }
  return permuted;
}

std::vector<std::uint64_t> bootstrap_sample_indices(std::uint64_t n, std::uint64_t seed, std::uint32_t repeat) {
  std::vector<std::uint64_t> indices;
  if (n == 0) return indices;
  indices.reserve(static_cast<std::size_t>(n));
  SplitMix64 stream(bootstrap_stream_material(seed, repeat));
  // n draws, each reduced to [0, n) by modulo.
  for (std::uint64_t i = 0; i < n; ++i) indices.push_back(stream.next() % n);
  return indices;
}

ResampledColumn gather_resampled_column(std::span<const float> column, std::span<const std::uint64_t> indices) {
  ResampledColumn out;
  out.values.resize(indices.size());
  double sum = 0.0;
  std::uint64_t finite = 0;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const float v = column[indices[i]];
    out.values[i] = v;
    if (std::isfinite(v)) {
      sum += static_cast<double>(v);
      ++finite;
    }
  }
  // NaN when no value is finite, like the column means of CpuMatrix.
  out.mean = finite == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / static_cast<double>(finite);
  return out;
}

Status check_null_family(const CompiledPlan& plan, const CpuMatrix& matrix, const SignificanceSettings& settings) {
  TARNIX_TRY_VOID(plan.validate());
  // The null family must describe the same samples and features as the matrix.
  if (plan.sample_count() != matrix.rows() || plan.feature_count() != matrix.cols()) {
    return invalid_plan("significance null family does not match the CPU matrix");
  }
  if (plan.backend_kind() != settings.backend) {
    return invalid_plan("significance null family backend does not match the observed backend");
  }
  std::uint64_t combinations = 0;
  for (const auto& chunk : plan.chunks()) {
    // Saturating addition cannot wrap a large total to 0, so the no-candidates check below sees it
    // correctly.
    combinations = orchestrator::saturating_add(combinations, chunk.combination_count);
  }
  if (plan.chunks().empty() || combinations == 0) return invalid_plan("significance null family has no candidates");
  for (const auto& chunk : plan.chunks()) {
    if (chunk.family_kind != orchestrator::FAMILY_CONTINUOUS) {
      return invalid_plan("significance null family must be continuous");
    }
  }
  return {};
}

Status validate_selected_rows(std::uint32_t feature_count, std::span<const std::vector<std::uint32_t>> selected,
                              std::span<const std::vector<float>> observed, const ListedNullFamily& family,
                              std::size_t metric_count) {
  TARNIX_TRY_VOID(check_selected_shape(feature_count, selected, observed, metric_count));
  if (selected.empty()) return {};

  // Each family member found is erased; the scan stops once nothing is missing.
  std::unordered_set<std::vector<std::uint32_t>, ComboHash> missing(selected.begin(), selected.end());
  if (const auto* plan = std::get_if<PlanNullFamily>(&family)) {
    auto batches = plan->source.descriptor_batches();
    if (!batches) fatal("validated null-family plan produces descriptor batches");
    std::vector<std::uint32_t> combo;
    while (!missing.empty()) {
      const auto batch = batches->next();
      if (!batch) break;
      const std::size_t arity = batch->chunk.arity;
      for (std::size_t at = 0; at + arity <= batch->words.size() && arity > 0; at += arity) {
        // Membership is exact vector equality, so a selected combo listed in a different feature
        // order counts as absent.
        combo.assign(batch->words.begin() + static_cast<std::ptrdiff_t>(at),
                     batch->words.begin() + static_cast<std::ptrdiff_t>(at + arity));
        missing.erase(combo);
      }
    }
  } else {
    for (const auto& combo : std::get<ExplicitNullFamily>(family).combos) {
      if (missing.empty()) break;
      missing.erase(combo);
    }
  }
  if (!missing.empty()) return invalid_plan("selected significance combo is absent from the null family");
  return {};
}

std::uint32_t significance_mi_bins(const SignificanceSettings& settings, std::uint64_t rows) {
  const std::uint32_t cap = orchestrator::max_mi_bins_for_backend(settings.backend);
  // The requested bins are clamped to [2, backend cap] and then snapped and limited by the row
  // count.
  const std::uint32_t clamped = std::clamp<std::uint32_t>(settings.mi_bins, 2, cap);
  return sample_limited_mi_bins(snap_mi_bins(clamped), rows);
}

bool significance_uses_fixed_width(const SignificanceSettings& settings) {
  // Fixed-width MI is used when approximation is requested or on any backend other than core.
  return settings.mi_approximate || settings.backend != orchestrator::BACKEND_CORE;
}

void fixed_permutation_maxima(const CpuMatrix& matrix, std::span<const float> target, const ListedNullFamily& family,
                              std::span<const std::uint8_t> codes, std::uint32_t mi_bins, bool fixed_width,
                              ContinuousScoreScratch& scratch, std::span<float> maxima) {
  const std::span<const float> targets[1] = {target};
  GroupScorer scorer(targets, ScoringSetup{codes, mi_bins, fixed_width});
  GroupBuffers buffers;
  // The caller's scratch is moved in and back out, so its buffers are reused. maxima are only
  // raised, never reset, so the caller's initial values take part.
  buffers.scratch = std::move(scratch);
  listed_family_maxima(matrix, scorer, family, codes, buffers, maxima);
  scratch = std::move(buffers.scratch);
}

orchestrator::Result<std::vector<CandidateSignificance>> evaluate_impl(
    const CpuMatrix& matrix, std::span<const std::vector<std::uint32_t>> selected,
    std::span<const std::vector<float>> observed, const NullFamily& family, std::span<const std::uint8_t> codes,
    std::size_t metric_count, const SignificanceSettings& settings, TaskPool& pool) {
  std::vector<CandidateSignificance> results;
  // Returns empty results before any shape check when nothing is selected or there are no metrics.
  if (selected.empty() || metric_count == 0) return results;
  assert(codes.size() == metric_count && "one metric code per metric column");
  TARNIX_TRY_VOID(check_selected_shape(matrix.cols(), selected, observed, metric_count));
  // The family is checked only when permutations will actually score it.
  if (settings.permutations > 0) TARNIX_TRY_VOID(check_family_scorable(matrix, family));

  const ScoringSetup setup{codes, significance_mi_bins(settings, matrix.rows()),
                           significance_uses_fixed_width(settings)};
  const std::size_t m = metric_count;
  results.resize(selected.size());

  if (settings.permutations > 0) {
    std::vector<float> observed_stats;
    observed_stats.reserve(selected.size() * m);
    for (const auto& row : observed) {
      for (std::size_t k = 0; k < m; ++k) observed_stats.push_back(significance_statistic(row[k], codes[k]));
    }
    const std::vector<std::uint64_t> exceedances =
        permutation_exceedances(matrix, observed_stats, family, setup, m, settings, pool);
    // p = (exceedances + 1) / (P + 1). For example, P 99 with 4 exceedances gives 5 / 100 = 0.05,
    // so p is never 0.
    const float denominator = static_cast<float>(settings.permutations) + 1.0f;
    for (std::size_t i = 0; i < selected.size(); ++i) {
      results[i].pvalues.resize(m);
      for (std::size_t k = 0; k < m; ++k) {
        results[i].pvalues[k] = (static_cast<float>(exceedances[i * m + k]) + 1.0f) / denominator;
      }
    }
  } else {
    // With no permutations every p-value is NaN.
    for (auto& result : results) result.pvalues.assign(m, std::numeric_limits<float>::quiet_NaN());
  }

  // With fewer than 2 repeats, the means are the observed scores and the stds are 0.
  if (settings.repeats < 2) {
    for (std::size_t i = 0; i < selected.size(); ++i) {
      results[i].means.assign(observed[i].begin(), observed[i].begin() + static_cast<std::ptrdiff_t>(m));
      results[i].stds.assign(m, 0.0f);
    }
    return results;
  }
  const std::vector<std::vector<float>> grids = bootstrap_grids(matrix, selected, setup, m, settings, pool);
  const double repeats = static_cast<double>(settings.repeats);
  for (std::size_t i = 0; i < selected.size(); ++i) {
    results[i].means.resize(m);
    results[i].stds.resize(m);
    for (std::size_t k = 0; k < m; ++k) {
      double sum = 0.0;
      for (const auto& grid : grids) sum += static_cast<double>(grid[i * m + k]);
      const double mean = sum / repeats;
      double squares = 0.0;
      for (const auto& grid : grids) {
        const double d = static_cast<double>(grid[i * m + k]) - mean;
        squares += d * d;
      }
      results[i].means[k] = static_cast<float>(mean);
      // Divides by R, not R − 1. For example, repeat values 1 and 3 give mean 2 and std 1.
      results[i].stds[k] = static_cast<float>(std::sqrt(squares / repeats));
    }
  }
  return results;
}

orchestrator::Result<std::vector<CandidateSignificance>> evaluate_with_adaptive_search(
    const CpuMatrix& matrix, std::span<const std::vector<std::uint32_t>> selected,
    std::span<const std::vector<float>> observed, const CompiledPlan& plan, std::span<const std::uint8_t> codes,
    std::size_t metric_count, const SignificanceSettings& settings, const AdaptiveSearch& search, TaskPool& pool) {
  TARNIX_TRY_VOID(check_null_family(plan, matrix, settings));
  // The source comes from the plan validated just above.
  const orchestrator::DescriptorBatchSource source = plan.descriptor_batch_source_validated();
  TARNIX_TRY_VOID(source.descriptor_batches());
  TARNIX_TRY_VOID(validate_selected_rows(matrix.cols(), selected, observed, PlanNullFamily{source}, metric_count));

  // An adaptive search needs at least two unary features, higher arities, a non-zero limit and a
  // shortlist of two or more.
  if (search.unary_features.size() < 2) {
    return invalid_plan("adaptive significance search requires at least two unary features");
  }
  if (search.max_arity <= 1) return invalid_plan("adaptive significance search requires higher-order candidates");
  if (search.combination_limit == 0) {
    return invalid_plan("adaptive significance search requires a non-zero combination limit");
  }
  if (search.shortlist <= 1) {
    return invalid_plan("adaptive significance search requires a shortlist of at least two features");
  }
  if (search.candidate_features > matrix.cols()) {
    return invalid_plan("adaptive significance candidate feature count exceeds matrix features");
  }
  for (const std::uint32_t f : search.unary_features) {
    if (f >= search.candidate_features) {
      return invalid_plan("adaptive significance unary feature exceeds candidate features");
    }
  }
  std::vector<std::uint32_t> sorted = search.unary_features;
  std::sort(sorted.begin(), sorted.end());
  // Duplicates are found on a sorted copy, so the search's own order is kept.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return invalid_plan("adaptive significance unary features contain a duplicate");
  }
  // The family is passed as the adaptive search; the plan was used here only to validate the shape
  // and the selected rows.
  return evaluate_impl(matrix, selected, observed, NullFamily{search}, codes, metric_count, settings, pool);
}

}  // namespace tarnix::cpu
