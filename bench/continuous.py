"""Throughput of tarnix_py.analyze_continuous against a numpy/scipy reference.

Run by hand:  PYTHONPATH=<dir with tarnix_py> python bench/continuous.py [--quick]

Both sides score the same family on the same data in the same run: every single column
(raw) and every pair as the product of its mean-centred columns, non-finite samples
dropped pairwise. The engine runs on the core backend with significance off. The
reference is what a user would write:
  * Pearson and R^2 vectorised over blocks of candidates with numpy (masked sums when
    the data has NaN);
  * Spearman per candidate with scipy.stats.rankdata, then Pearson of the ranks;
  * mutual information per candidate on quantile bins (np.quantile edges, np.searchsorted,
    np.bincount), bins per axis chosen by the same sample-size rule (n >= 8 * bins^2),
    with the Miller-Madow style bias correction.
The per-candidate part of the reference is timed on a random subset of the candidates
when the family is large, and its throughput is extrapolated (the output says so).
Reported: candidates per second for both and engine / reference.
"""

from __future__ import annotations

import argparse
import math
import os
import platform
import time

import numpy as np
from scipy.stats import rankdata

import tarnix_py

ALL = ["pearson", "spearman", "mutual_info", "r2"]
PEARSON_R2 = ["pearson", "r2"]
MI_LADDER = [2, 4, 8, 12, 16, 24, 32, 48, 64, 96]
# Per-candidate reference work is sampled once it would take longer than this.
REFERENCE_SECONDS = 6.0


def make_data(rows: int, cols: int, nan_fraction: float, seed: int):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols)).astype(np.float32)
    y = (
        0.8 * x[:, 0]
        + 0.5 * x[:, 1] * x[:, 2]
        + np.sin(x[:, 3])
        + 0.7 * rng.standard_normal(rows)
    ).astype(np.float32)
    if nan_fraction > 0:
        x[rng.random((rows, cols)) < nan_fraction] = np.nan
    return x, y


def family(cols: int):
    """Candidates in the engine's family: unary columns, then every pair i < j."""
    i, j = np.triu_indices(cols, k=1)
    unary = [(c,) for c in range(cols)]
    return unary, np.stack([i, j], axis=1)


# ---------------------------------------------------------------------------- engine


def engine_run(x, y, metrics):
    rows, cols = x.shape
    pairs = cols * (cols - 1) // 2
    config = {
        "backend": "core",
        "metric_names": metrics,
        "random_seed": 7,
        "permutation_tests": 0,
        "num_repeats": 1,
        "budget": {
            "max_comb_size": 2,
            "max_combinations_per_k": max(pairs, cols, 1),
            "top_features_for_higher_k": cols,
        },
    }
    flat = np.ascontiguousarray(x).ravel()
    start = time.perf_counter()
    report = tarnix_py.analyze_continuous(config, flat, y, rows=rows, cols=cols)
    return report, time.perf_counter() - start


def engine_best(x, y, metrics, budget_seconds=3.0, max_runs=5):
    report, best = engine_run(x, y, metrics)
    spent = best
    runs = 1
    while runs < max_runs and spent + best < budget_seconds:
        _, seconds = engine_run(x, y, metrics)
        best = min(best, seconds)
        spent += seconds
        runs += 1
    return report, best, runs


# ---------------------------------------------------------------------------- reference


def signal_block(xc, x, candidates):
    """Signals of a block of candidates as columns (float32): raw column or centred product."""
    if candidates.shape[1] == 1:
        return x[:, candidates[:, 0]]
    return xc[:, candidates[:, 0]] * xc[:, candidates[:, 1]]


def pearson_block(s, y):
    """Pearson r per column of s against y, pairs with a non-finite value dropped."""
    s = s.astype(np.float64)
    y = y.astype(np.float64)
    finite = np.isfinite(s) & np.isfinite(y)[:, None]
    if finite.all():
        sc = s - s.mean(axis=0)
        yc = y - y.mean()
        sxy = yc @ sc
        sxx = np.einsum("ij,ij->j", sc, sc)
        syy = yc @ yc
    else:
        s0 = np.where(finite, s, 0.0)
        y0 = np.where(finite, y[:, None], 0.0)
        n = finite.sum(axis=0).astype(np.float64)
        with np.errstate(invalid="ignore", divide="ignore"):
            mx = s0.sum(axis=0) / n
            my = y0.sum(axis=0) / n
            dx = np.where(finite, s0 - mx, 0.0)
            dy = np.where(finite, y0 - my, 0.0)
        sxy = np.einsum("ij,ij->j", dx, dy)
        sxx = np.einsum("ij,ij->j", dx, dx)
        syy = np.einsum("ij,ij->j", dy, dy)
    d = sxx * syy
    with np.errstate(invalid="ignore", divide="ignore"):
        r = np.where(d > 0, sxy / np.sqrt(np.where(d > 0, d, 1.0)), 0.0)
    return np.clip(r, -1.0, 1.0)


def mi_bins_for(n: int) -> int:
    best = 2
    for v in MI_LADDER:
        if n >= 8 * v * v:
            best = v
    return best


def quantile_bins(v, bins):
    edges = np.quantile(v, np.linspace(0.0, 1.0, bins + 1)[1:-1])
    return np.searchsorted(edges, v, side="right")


def mutual_info(s, y):
    finite = np.isfinite(s) & np.isfinite(y)
    s, y = s[finite], y[finite]
    n = s.size
    if n <= 1:
        return 0.0
    t = mi_bins_for(n)
    bx = quantile_bins(s, t)
    by = quantile_bins(y, t)
    joint = np.bincount(bx * t + by, minlength=t * t).reshape(t, t).astype(np.float64)
    px = joint.sum(axis=1)
    py = joint.sum(axis=0)
    nz = joint > 0
    p = joint[nz] / n
    q = (px[:, None] * py[None, :])[nz] / (n * n)
    mi = float(np.sum(p * np.log(p / q)))
    kx = int((px > 0).sum())
    ky = int((py > 0).sum())
    if kx < 2 or ky < 2:
        return 0.0
    return max(mi - (kx - 1) * (ky - 1) / (2.0 * n), 0.0)


def spearman(s, y, y_ranks):
    finite = np.isfinite(s) & np.isfinite(y)
    if finite.all():
        rs, ry = rankdata(s), y_ranks
    else:
        if finite.sum() < 2:
            return 0.0
        rs, ry = rankdata(s[finite]), rankdata(y[finite])
    return float(pearson_block(rs[:, None], ry)[0])


class Reference:
    def __init__(self, x, y):
        self.x = x
        self.y = y
        self.xc = (x - np.nanmean(x, axis=0)).astype(np.float32)
        self.y_ranks = rankdata(y) if np.isfinite(y).all() else None
        self.block = max(1, 4_000_000 // max(x.shape[0], 1))

    def candidates(self):
        unary, pairs = family(self.x.shape[1])
        return [np.array(unary)] + [pairs]

    def vectorised(self, groups):
        """Pearson and R^2 for every candidate in the given candidate arrays; returns r values."""
        out = []
        for cands in groups:
            for k in range(0, len(cands), self.block):
                r = pearson_block(signal_block(self.xc, self.x, cands[k : k + self.block]), self.y)
                out.append(r)
                out.append(r * r)  # R^2, kept so the work is not skipped
        return out

    def per_candidate(self, cands):
        """Spearman and mutual information, one candidate at a time."""
        values = []
        for c in cands:
            s = signal_block(self.xc, self.x, c[None, :])[:, 0]
            values.append((spearman(s, self.y, self.y_ranks), mutual_info(s, self.y)))
        return values


def time_reference(ref: Reference, metrics, rng, budget_seconds):
    """Seconds the reference needs for the whole family, and a note when extrapolated."""
    groups = ref.candidates()
    total = sum(len(g) for g in groups)
    start = time.perf_counter()
    ref.vectorised(groups)
    vec_seconds = time.perf_counter() - start
    if metrics == PEARSON_R2:
        return vec_seconds, ""

    everything = np.concatenate([np.pad(groups[0], ((0, 0), (0, 1)), constant_values=-1), groups[1]])
    order = rng.permutation(total)
    done = 0
    start = time.perf_counter()
    while done < total:
        step = min(max(8, done), total - done)  # doubling batches until the budget is spent
        batch = [row[row >= 0] for row in everything[order[done : done + step]]]
        ref.per_candidate(batch)
        done += step
        if time.perf_counter() - start > budget_seconds:
            break
    per_seconds = time.perf_counter() - start
    if done < total:
        per_seconds *= total / done
        note = f"Spearman/MI extrapolated from {done} of {total} candidates"
    else:
        note = ""
    return vec_seconds + per_seconds, note


# ---------------------------------------------------------------------------- agreement


def agreement(report, x, y, rng, count=12):
    """Max |engine - reference| of Pearson and Spearman over a few random candidates."""
    ids = report.metric_ids
    pearson_col, spearman_col = ids.index(1), ids.index(2)
    xc = x.astype(np.float64) - np.nanmean(x.astype(np.float64), axis=0)
    picks = rng.choice(len(report), size=min(count, len(report)), replace=False)
    worst_p = worst_s = 0.0
    for i in picks:
        combo = report.combo(int(i))
        if len(combo) == 1:
            s = x[:, combo[0]].astype(np.float64)
        else:
            s = xc[:, combo[0]] * xc[:, combo[1]]
        ref_p = float(pearson_block(s[:, None], y)[0])
        finite = np.isfinite(s) & np.isfinite(y)
        ref_s = float(pearson_block(rankdata(s[finite])[:, None], rankdata(y[finite]))[0])
        values = report.metric_values(int(i))
        worst_p = max(worst_p, abs(values[pearson_col] - ref_p))
        worst_s = max(worst_s, abs(values[spearman_col] - ref_s))
    return worst_p, worst_s, len(picks)


# ---------------------------------------------------------------------------- main


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smallest size only")
    parser.add_argument("--reference-seconds", type=float, default=REFERENCE_SECONDS,
                        help="time spent on the per-candidate reference before extrapolating")
    args = parser.parse_args()

    sizes = [(2000, 20), (20000, 100), (100000, 50)]
    if args.quick:
        sizes = sizes[:1]
    print(f"tarnix_py {tarnix_py.__version__} | numpy {np.__version__} | python {platform.python_version()}"
          f" | {os.cpu_count()} CPUs | load average {os.getloadavg()[0]:.1f} at start")
    print("engine: analyze_continuous, backend core, significance off, best of up to 5 runs")
    print("cand/s = scored candidates per second (unary + pairs); ratio = engine / reference")
    print()
    header = (f"{'rows':>7} {'cols':>4} {'NaN':>4} {'metrics':<11} {'cands':>6} "
              f"{'engine cand/s':>14} {'ref cand/s':>12} {'ratio':>8}  notes")
    print(header)
    print("-" * len(header))
    rng = np.random.default_rng(12345)
    checks = []
    for rows, cols in sizes:
        for nan_fraction in (0.0, 0.01):
            x, y = make_data(rows, cols, nan_fraction, seed=rows + cols)
            ref = Reference(x, y)
            total = cols + cols * (cols - 1) // 2
            for metrics, label in ((ALL, "all four"), (PEARSON_R2, "pearson+r2")):
                report, engine_seconds, runs = engine_best(x, y, metrics)
                if len(report) != total:
                    raise SystemExit(f"engine scored {len(report)} candidates, expected {total}")
                ref_seconds, note = time_reference(ref, metrics, rng, args.reference_seconds)
                engine_rate = total / engine_seconds
                ref_rate = total / ref_seconds
                print(f"{rows:>7} {cols:>4} {nan_fraction:>4.0%} {label:<11} {total:>6} "
                      f"{engine_rate:>14,.0f} {ref_rate:>12,.0f} {engine_rate / ref_rate:>7.1f}x  {note}",
                      flush=True)
                if metrics is ALL:
                    checks.append((rows, cols, nan_fraction, *agreement(report, x, y, rng)))
    print()
    print("agreement with the reference (random candidates, max abs difference)")
    for rows, cols, nan_fraction, dp, ds, n in checks:
        print(f"  rows {rows:>6} cols {cols:>3} NaN {nan_fraction:>3.0%}: "
              f"pearson {dp:.2e}  spearman {ds:.2e}  ({n} candidates)")


if __name__ == "__main__":
    main()
