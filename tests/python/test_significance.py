"""Permutation p-values and bootstrap statistics of continuous runs, checked against
independent numpy reimplementations of the same streams."""

import itertools
import json
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarnix_py

MASK = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15


def mix(z):
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & MASK
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def splitmix(material):
    state = mix((material + GAMMA) & MASK)
    while True:
        state = (state + GAMMA) & MASK
        yield mix(state)


def permutation_order(n, seed, index):
    """Positions of the permuted target: target[order] is the permuted copy."""
    order = list(range(n))
    draws = splitmix(seed ^ 0xBED010958F848289 ^ ((index * 0xD1B54A32D192ED03) & MASK))
    for i in range(n - 1, 0, -1):
        j = next(draws) % (i + 1)
        order[i], order[j] = order[j], order[i]
    return np.array(order)


def bootstrap_indices(n, seed, repeat):
    draws = splitmix(seed ^ 0x2242F1C5F1310162 ^ ((repeat * 0xD1B54A32D192ED03) & MASK))
    return np.array([next(draws) % n for _ in range(n)])


def finite_mean(values):
    finite = values[np.isfinite(values)]
    return np.float32(finite.astype(np.float64).mean()) if finite.size else np.float32(np.nan)


def pearson(signal, target):
    keep = np.isfinite(signal) & np.isfinite(target)
    x = signal[keep].astype(np.float64)
    y = target[keep].astype(np.float64)
    if x.size == 0:
        return 0.0
    x -= x.mean()
    y -= y.mean()
    d = (x @ x) * (y @ y)
    return 0.0 if d <= 0 else float(np.clip((x @ y) / np.sqrt(d), -1.0, 1.0))


def combo_signal(x, means, combo):
    if len(combo) == 1:
        return x[:, combo[0]]
    signal = x[:, combo[0]] - means[combo[0]]
    for f in combo[1:]:
        signal = signal * (x[:, f] - means[f])
    return signal


def higher_order(strengths, top, seed):
    """Features of the `top` strongest (stable, descending), shuffled by a fresh generator."""
    ranked = sorted(range(len(strengths)), key=lambda f: -strengths[f])
    chosen = ranked[:top]
    random.Random(seed).shuffle(chosen)
    return chosen


def run(x, y, **config):
    config.setdefault("metric_names", ["pearson"])
    rows, cols = x.shape
    return tarnix_py.analyze_continuous(
        config, x.astype(np.float32).ravel().tolist(), y.astype(np.float32).tolist(), rows=rows, cols=cols
    )


def significance_of(report):
    return report.significance_rows(), report.significance_pvalues(), report.significance_means(), \
        report.significance_stds()


def exceedances(pvalues, permutations):
    counts = np.array(pvalues, dtype=np.float32) * np.float32(permutations + 1) - 1
    return np.rint(counts).astype(int)


def planted(rows=300, cols=6, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    y = (x[:, 0] * x[:, 1] + 0.3 * rng.normal(size=rows)).astype(np.float32)
    return x, y


def test_pvalues_are_permutation_fractions_and_the_planted_pair_wins():
    x, y = planted()
    permutations = 19
    report = run(x, y, random_seed=5, permutation_tests=permutations, num_repeats=1, significance_top_n=100,
                 budget={"max_comb_size": 2, "top_features_for_higher_k": 6})
    rows, pvalues, means, stds = significance_of(report)
    assert len(rows) == 6 + 15
    for p in itertools.chain.from_iterable(pvalues):
        count = p * (permutations + 1) - 1
        assert abs(count - round(count)) < 1e-4 and 0 <= round(count) <= permutations
    by_combo = {tuple(report.combo(r)): p[0] for r, p in zip(rows, pvalues)}
    assert by_combo[(0, 1)] == pytest.approx(1 / 20)
    noise = [p for combo, p in by_combo.items() if combo != (0, 1)]
    assert max(noise) == pytest.approx(1.0) and np.median(noise) > 0.5
    # Without a bootstrap the means are the observed values and the stds zero.
    assert means == [report.metric_values(r) for r in rows]
    assert all(s == [0.0] for s in stds)


def test_no_permutations_give_nan_pvalues_and_nothing_to_do_gives_no_significance():
    x, y = planted(rows=120)
    empty = run(x, y, permutation_tests=0, num_repeats=1)
    assert not empty.has_significance()
    assert empty.significance_rows() == [] and empty.significance_pvalues() == []
    bootstrap_only = run(x, y, permutation_tests=0, num_repeats=3, significance_top_n=4)
    assert len(bootstrap_only.significance_rows()) == 4
    assert all(np.isnan(p) for row in bootstrap_only.significance_pvalues() for p in row)


def test_screened_run_draws_its_null_family_with_the_adaptive_search():
    # Shortlist 2 of 6 features: the complete family holds the one observed top pair, while
    # the adaptive search picks the top pair anew under every permuted target.
    x, y = planted(rows=200, seed=3)
    seed, permutations, top = 17, 40, 2
    report = run(x, y, random_seed=seed, permutation_tests=permutations, num_repeats=1, significance_top_n=100,
                 budget={"max_comb_size": 2, "top_features_for_higher_k": top})
    rows, pvalues, _, _ = significance_of(report)
    observed = np.array([abs(report.metric_values(r)[0]) for r in rows], dtype=np.float32)
    counts = exceedances([p[0] for p in pvalues], permutations)

    means = np.array([finite_mean(x[:, f]) for f in range(x.shape[1])])
    observed_unary = [abs(pearson(x[:, f], y)) for f in range(x.shape[1])]
    fixed_pair = higher_order(observed_unary, top, seed)
    adaptive = np.zeros(len(rows), dtype=int)
    fixed = np.zeros(len(rows), dtype=int)
    for b in range(permutations):
        target = y[permutation_order(len(y), seed, b)]
        unary = [abs(pearson(x[:, f], target)) for f in range(x.shape[1])]
        pair = higher_order(unary, top, seed)
        adaptive_max = max(unary + [abs(pearson(combo_signal(x, means, pair), target))])
        fixed_max = max(unary + [abs(pearson(combo_signal(x, means, fixed_pair), target))])
        adaptive += np.float32(adaptive_max) >= observed
        fixed += np.float32(fixed_max) >= observed
    assert not np.array_equal(adaptive, fixed)
    np.testing.assert_array_equal(counts, adaptive)


def test_unscreened_run_uses_the_complete_family_plan():
    # With max_comb_size 1 the family is every unary feature; an adaptive search would refuse
    # a run without higher orders.
    x, y = planted(rows=150, cols=5, seed=8)
    x[::11, 2] = np.nan
    seed, permutations = 9, 30
    report = run(x, y, random_seed=seed, permutation_tests=permutations, num_repeats=1, significance_top_n=100,
                 budget={"max_comb_size": 1})
    rows, pvalues, _, _ = significance_of(report)
    assert sorted(tuple(report.combo(r)) for r in rows) == [(f,) for f in range(5)]
    observed = np.array([abs(report.metric_values(r)[0]) for r in rows], dtype=np.float32)
    expected = np.zeros(len(rows), dtype=int)
    for b in range(permutations):
        target = y[permutation_order(len(y), seed, b)]
        maximum = max(abs(pearson(x[:, f], target)) for f in range(x.shape[1]))
        expected += np.float32(maximum) >= observed
    np.testing.assert_array_equal(exceedances([p[0] for p in pvalues], permutations), expected)


def test_bootstrap_matches_the_resampling_streams():
    x, y = planted(rows=160, cols=4, seed=2)
    x[::9, 1] = np.nan  # the resample mean of feature 1 must skip these samples
    seed, repeats = 31, 4
    report = run(x, y, random_seed=seed, permutation_tests=0, num_repeats=repeats, significance_top_n=100,
                 budget={"max_comb_size": 2, "top_features_for_higher_k": 4})
    rows, _, means, stds = significance_of(report)
    assert len(rows) == 4 + 6
    for row, mean, std in zip(rows, means, stds):
        combo = report.combo(row)
        values = []
        for r in range(repeats):
            sample = bootstrap_indices(len(y), seed, r)
            resampled = x[sample]
            sample_means = np.array([finite_mean(resampled[:, f]) for f in range(x.shape[1])])
            values.append(pearson(combo_signal(resampled, sample_means, combo), y[sample]))
        values = np.array(values)
        assert mean[0] == pytest.approx(values.mean(), abs=2e-6), combo
        assert std[0] == pytest.approx(np.sqrt(((values - values.mean()) ** 2).mean()), abs=2e-6), combo
    pair = rows[[tuple(report.combo(r)) for r in rows].index((0, 1))]
    assert abs(means[rows.index(pair)][0]) > 0.5


CONFIG = {
    "metric_names": ["pearson", "spearman", "mutual_info", "r2"],
    "random_seed": 12,
    "permutation_tests": 6,
    "num_repeats": 3,
    "significance_top_n": 5,
    "budget": {"max_comb_size": 2, "top_features_for_higher_k": 4},
}


CHILD = textwrap.dedent(
    """
    import json, os, sys
    os.sched_setaffinity(0, {0})  # before the import, so the pool gets a single worker
    import tarnix_py
    config, features, target = json.load(sys.stdin)
    report = tarnix_py.analyze_continuous(config, features, target, rows=len(target), cols=len(features) // len(target))
    print(json.dumps([report.significance_rows(), report.significance_pvalues(), report.significance_means(),
                      report.significance_stds()]))
    """
)


def figures(config, features, target):
    report = tarnix_py.analyze_continuous(config, features, target, rows=len(target),
                                          cols=len(features) // len(target))
    return json.loads(json.dumps(list(significance_of(report))))


def test_results_do_not_depend_on_workers_and_follow_the_seed():
    x, y = planted(rows=250, cols=5, seed=4)
    features, target = x.ravel().tolist(), y.tolist()
    child = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps([CONFIG, features, target]),
                           capture_output=True, text=True, check=True)
    here = figures(CONFIG, features, target)
    assert len(here[0]) == 5
    assert json.loads(child.stdout) == here
    assert figures(CONFIG, features, target) == here
    assert figures({**CONFIG, "random_seed": 13}, features, target) != here


def test_artifact_counters_read_back():
    x, y = planted(rows=120, cols=6)
    features, target = x.ravel().tolist(), y.tolist()
    config = {"metric_names": ["pearson"], "random_seed": 1, "permutation_tests": 7, "num_repeats": 2,
              "significance_top_n": 4, "budget": {"max_comb_size": 2, "top_features_for_higher_k": 3}}
    artifact = tarnix_py.compile_continuous(config, features, target, rows=120, cols=6)
    report = artifact.analyze()
    assert len(report.significance_rows()) == 4
    candidates = 6 + 3  # every unary feature and the pairs of the top three
    assert artifact.continuous_metric_cache_builds == candidates
    assert artifact.continuous_metric_cache_hits == candidates * 7
    assert artifact.candidate_table_cache_hits == 4

    quiet = tarnix_py.compile_continuous({**config, "permutation_tests": 0, "num_repeats": 1}, features, target,
                                         rows=120, cols=6)
    quiet.analyze()
    assert (quiet.continuous_metric_cache_builds, quiet.continuous_metric_cache_hits,
            quiet.candidate_table_cache_hits) == (0, 0, 0)
