"""Host permutation significance of tarnix_py against a numpy reference.

Run by hand:  PYTHONPATH=<dir with tarnix_py> python bench/significance.py [--rows N] [--cols N]

The engine runs the default significance settings (25 permutations, 3 bootstrap repeats,
top 50 rows) on a Pearson-only run of every single feature and every pair
(max_comb_size 2, top_features_for_higher_k = cols, so the null family of every
permutation is the whole family). Its significance time is the analysis time with
significance minus the time of the same analysis without it.

The reference is the same max-statistic test written with numpy: for each permuted target,
|Pearson r| of every raw column and of every pair's product of mean-centred columns
(float32 products, float64 sums, vectorised over blocks of pairs), the family maximum, and
the exceedance counts of the 50 strongest observed candidates; each pair's product is built
once and scored against all permuted targets in one matrix product. It uses the engine's
permutations (SplitMix64 streams), drawn before the clock starts, so that the p-values can
be compared; it has no bootstrap.
"""

from __future__ import annotations

import argparse
import os
import platform
import time

import numpy as np

import tarnix_py

MASK = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15
PERMUTATIONS = 25
TOP_N = 50


def mix(z: int) -> int:
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & MASK
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def permutation_order(n: int, seed: int, index: int) -> np.ndarray:
    state = mix(((seed ^ 0xBED010958F848289 ^ ((index * 0xD1B54A32D192ED03) & MASK)) + GAMMA) & MASK)
    order = list(range(n))
    for i in range(n - 1, 0, -1):
        state = (state + GAMMA) & MASK
        j = mix(state) % (i + 1)
        order[i], order[j] = order[j], order[i]
    return np.array(order)


def family_abs_r(centred: np.ndarray, x: np.ndarray, targets: np.ndarray) -> np.ndarray:
    """|r| of every unary feature, then of every pair (a, b), a < b, in lexicographic order
    (one row per candidate), against every column of `targets`."""
    y = targets.astype(np.float64)
    y -= y.mean(axis=0)
    y_norm = np.sqrt((y * y).sum(axis=0))

    def abs_r(block: np.ndarray) -> np.ndarray:
        b = block.astype(np.float64)
        b -= b.mean(axis=0)
        b_norm = np.sqrt((b * b).sum(axis=0))
        denom = np.outer(b_norm, y_norm)
        with np.errstate(invalid="ignore", divide="ignore"):
            r = np.where(denom > 0, (b.T @ y) / denom, 0.0)
        return np.abs(np.clip(r, -1.0, 1.0))

    parts = [abs_r(x)]
    for a in range(x.shape[1] - 1):
        parts.append(abs_r(centred[:, a : a + 1] * centred[:, a + 1 :]))
    return np.concatenate(parts)


def reference_pvalues(x: np.ndarray, y: np.ndarray, orders: list[np.ndarray]) -> np.ndarray:
    means = np.array([x[:, f].astype(np.float64).mean() for f in range(x.shape[1])], dtype=np.float32)
    centred = x - means
    # Each pair's product is built once and scored against the observed and every permuted
    # target together (one matrix product per block of pairs).
    targets = np.column_stack([y] + [y[order] for order in orders])
    scores = family_abs_r(centred, x, targets)
    observed = scores[:, 0]
    top = np.lexsort((np.arange(observed.size), -observed))[:TOP_N]
    maxima = scores[:, 1:].max(axis=0).astype(np.float32)
    counts = (maxima[None, :] >= observed[top].astype(np.float32)[:, None]).sum(axis=1)
    return (counts + 1) / (len(orders) + 1)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--cols", type=int, default=100)
    args = parser.parse_args()
    rows, cols = args.rows, args.cols

    rng = np.random.default_rng(0)
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    y = (x[:, 3] * x[:, 7] + 2.0 * rng.normal(size=rows)).astype(np.float32)
    features, target = x.ravel().tolist(), y.tolist()
    seed = 0
    config = {
        "metric_names": ["pearson"],
        "random_seed": seed,
        "permutation_tests": PERMUTATIONS,
        "num_repeats": 3,
        "significance_top_n": TOP_N,
        "budget": {"max_comb_size": 2, "top_features_for_higher_k": cols},
    }
    plain = {**config, "permutation_tests": 0, "num_repeats": 1}

    tarnix_py.analyze_continuous(plain, features, target, rows=rows, cols=cols)  # warm the pool
    start = time.perf_counter()
    tarnix_py.analyze_continuous(plain, features, target, rows=rows, cols=cols)
    engine_plain = time.perf_counter() - start
    start = time.perf_counter()
    report = tarnix_py.analyze_continuous(config, features, target, rows=rows, cols=cols)
    engine_total = time.perf_counter() - start
    engine_significance = engine_total - engine_plain

    orders = [permutation_order(rows, seed, b) for b in range(PERMUTATIONS)]
    start = time.perf_counter()
    reference = reference_pvalues(x, y, orders)
    reference_time = time.perf_counter() - start

    candidates = cols + cols * (cols - 1) // 2
    engine_p = np.array([p[0] for p in report.significance_pvalues()])
    same = np.count_nonzero(np.isclose(np.sort(engine_p), np.sort(reference), rtol=0, atol=1e-6))
    print(f"host: {platform.machine()}, {os.cpu_count()} cpus, {len(os.sched_getaffinity(0))} in affinity mask")
    print(f"shape: rows={rows} cols={cols}; family {candidates} candidates; "
          f"{PERMUTATIONS} permutations, 3 repeats, top {TOP_N}; pearson")
    print(f"engine analysis without significance: {engine_plain:8.3f} s")
    print(f"engine analysis with significance:    {engine_total:8.3f} s")
    print(f"engine significance share:            {engine_significance:8.3f} s")
    print(f"numpy reference permutation test:     {reference_time:8.3f} s")
    print(f"reference / engine significance:      {reference_time / engine_significance:8.2f}x")
    print(f"p-values agreeing (sorted, |diff| <= 1e-6): {same}/{len(reference)}")


if __name__ == "__main__":
    main()
