"""Scores of single features against independent numpy/scipy computations of each metric."""

import numpy as np
import pytest
from scipy import stats

import tarnix_py

LADDER = [2, 4, 8, 12, 16, 24, 32, 48, 64, 96]


def snap(bins):
    return max(v for v in LADDER if v <= max(bins, 2))


def finite(x, y):
    keep = np.isfinite(x) & np.isfinite(y)
    return x[keep], y[keep]


def adaptive_bins(values, requested):
    n = len(values)
    distinct = np.unique(values)
    if n == 1 or len(distinct) <= 1:
        return np.zeros(n, dtype=int), 1
    if requested >= len(distinct):
        return np.searchsorted(distinct, values), len(distinct)
    c = min(n, requested)
    order = np.lexsort((np.arange(n), values))
    ordered = values[order]
    bins = np.empty(n, dtype=int)
    current, previous_q, s = -1, None, 0
    while s < n:
        e = s
        while e + 1 < n and ordered[e + 1] == ordered[s]:
            e += 1
        q = (c * (s + e)) // (2 * n)
        current = 0 if previous_q is None else current + (q != previous_q)
        previous_q = q
        bins[order[s : e + 1]] = current
        s = e + 1
    return bins, current + 1


def mi_adaptive(x, y, requested):
    x, y = finite(x, y)
    n = len(x)
    if n <= 1 or np.all(x == x[0]) or np.all(y == y[0]):
        return 0.0
    s = snap(requested)
    target = max([v for v in LADDER if v <= s and n >= 8 * v * v] or [2])
    bx, kx = adaptive_bins(x, target)
    by, ky = adaptive_bins(y, target)
    if kx <= 1 or ky <= 1:
        return 0.0
    table = np.zeros((kx, ky))
    np.add.at(table, (bx, by), 1.0)
    total = table.sum()
    rows, cols = table.sum(1), table.sum(0)
    l, m = int((rows > 0).sum()), int((cols > 0).sum())
    if l < 2 or m < 2:
        return 0.0
    w = 1.0 / total
    mi = 0.0
    for i in range(kx):
        for j in range(ky):
            if table[i, j] > 0:
                p = w * table[i, j]
                q = (w * rows[i]) * (w * cols[j])
                mi += p * np.log(p / q)
    return max(mi - (m - 1) * (l - 1) / (2 * total), 0.0)


def fixed_bins(values, b):
    lo, hi = values.min(), values.max()
    scale = np.float32(b) / np.float32(hi - lo)
    u = (scale * (values - lo)).astype(np.float32)
    out = np.where(u <= 0, 0, np.where((u >= b - 1) | ~np.isfinite(u), b - 1, np.trunc(u)))
    return out.astype(int)


def mi_fixed(x, y, requested):
    b = snap(requested)
    x, y = finite(x, y)
    n = len(x)
    if n <= 1 or x.min() >= x.max() or y.max() <= y.min():
        return 0.0
    bx, by = fixed_bins(x, b), fixed_bins(y, b)
    joint = np.zeros((b, b))
    np.add.at(joint, (bx, by), 1.0)
    hx, hy = joint.sum(1), joint.sum(0)
    f = float(n)
    mi = 0.0
    for i in range(b):
        for j in range(b):
            if hx[i] > 0 and joint[i, j] > 0 and hy[j] > 0:
                mi += (joint[i, j] / f) * np.log((joint[i, j] / f) / ((hx[i] / f) * (hy[j] / f)))
    kx, ky = int((hx > 0).sum()), int((hy > 0).sum())
    if min(kx, ky) < 2:
        return 0.0
    return max(mi - (kx - 1) * (ky - 1) / (2 * f), 0.0) / np.log(min(kx, ky))


def pearson(x, y):
    x, y = finite(x, y)
    if len(x) < 2 or np.all(x == x[0]) or np.all(y == y[0]):
        return 0.0
    return stats.pearsonr(x.astype(np.float64), y.astype(np.float64))[0]


def spearman(x, y):
    x, y = finite(x, y)
    if len(x) < 2 or np.all(x == x[0]) or np.all(y == y[0]):
        return 0.0
    return stats.spearmanr(x, y)[0]


def dataset(kind):
    rng = np.random.default_rng(4)
    n = 100 if kind == "small" else 700
    y = rng.normal(size=n).astype(np.float32)
    columns = [
        (y + rng.normal(size=n)).astype(np.float32),  # continuous, related
        rng.integers(0, 6, size=n).astype(np.float32),  # heavy ties
        np.round(y * 2).astype(np.float32),  # ties that follow the target
        np.full(n, 3.0, dtype=np.float32),  # constant: every metric 0
        rng.exponential(size=n).astype(np.float32),
    ]
    x = np.stack(columns, axis=1)
    if kind == "nonfinite":
        x[::9, 0] = np.nan
        x[5, 2] = np.inf
        x[7, 4] = -np.inf
        y = y.copy()
        y[::13] = np.nan
    return x, y


@pytest.mark.parametrize("kind", ["plain", "small", "nonfinite"])
@pytest.mark.parametrize("approximate,requested", [(False, 96), (False, 5), (True, 96), (True, 12)])
def test_unary_scores_match_reference(kind, approximate, requested):
    x, y = dataset(kind)
    config = {"backend": "core", "permutation_tests": 0, "num_repeats": 1, "mi_bins": requested,
              "mi_approximate": approximate, "budget": {"max_comb_size": 1}}
    report = tarnix_py.analyze_continuous(config, x.ravel(), y, rows=x.shape[0], cols=x.shape[1])
    # The plan hands the kernel the bins its sample count supports (a chunk's shape).
    rows = x.shape[0]
    shape_bins = max([v for v in LADDER if v <= snap(requested) and rows >= 8 * v * v] or [2])
    mi = mi_fixed if approximate else mi_adaptive
    for j in range(x.shape[1]):
        got = report.metric_values(j)
        expected = [pearson(x[:, j], y), spearman(x[:, j], y), mi(x[:, j], y, shape_bins), pearson(x[:, j], y) ** 2]
        assert got == pytest.approx(expected, rel=2e-5, abs=2e-6), (kind, j)
    assert report.metric_values(3) == [0.0, 0.0, 0.0, 0.0]


def test_fixed_width_formula_on_two_balanced_values():
    n = 200
    x = np.tile(np.array([0.0, 1.0], dtype=np.float32), n // 2)
    config = {"backend": "core", "permutation_tests": 0, "num_repeats": 1, "mi_bins": 2, "mi_approximate": True,
              "metric_names": ["mutual_info"], "budget": {"max_comb_size": 1}}
    report = tarnix_py.analyze_continuous(config, x, x, rows=n, cols=1)
    expected = (np.log(2) - 1 / (2 * n)) / np.log(2)
    assert report.metric_values(0)[0] == pytest.approx(expected, rel=1e-6)
