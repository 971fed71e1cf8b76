"""Small shared fixtures for the Python suite."""

import numpy as np

CORE = {"backend": "core", "permutation_tests": 0, "num_repeats": 1}


def planted(rows=400, cols=6, seed=0, pair=(1, 4), noise=0.1):
    """A float32 matrix whose target is the product of two of its columns plus noise."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    a, b = (p % cols for p in pair)
    y = (x[:, a] * x[:, b] + noise * rng.normal(size=rows)).astype(np.float32)
    return x, y


def report_rows(report):
    """Every row of a report as plain tuples, for exact comparisons."""
    return [report.interaction_components(i) for i in range(len(report))]
