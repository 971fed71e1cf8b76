import math

import numpy as np
import pytest

import tarnix_py
from helpers import CORE, planted, report_rows

X, Y = planted(rows=64, cols=3, pair=(0, 2))


def analyze(config, x=X, y=Y):
    return tarnix_py.analyze_continuous(config, x.ravel(), y, rows=x.shape[0], cols=x.shape[1])


@pytest.mark.parametrize(
    "config,error,message",
    [
        ({"enable_time_series_functions": True, "enable_decision_path_functions": True}, ValueError,
         "unsupported v1 feature: time-series families must use v1 Vald family descriptors; device kernels are not "
         "wired to this Python boundary yet"),
        ({"enable_decision_path_functions": True}, ValueError,
         "unsupported v1 feature: decision-path families must use v1 Vald family descriptors; device kernels are not "
         "wired to this Python boundary yet"),
        ({"backend": "gpu"}, ValueError,
         'unsupported v1 feature: backend "gpu" is ambiguous in v1; request backend "cuda", "rocm", or "metal" '
         "explicitly"),
        ({"backend": "CUDA"}, ValueError, 'invalid v1 boundary input: unknown backend "CUDA"'),
        ({"metric_names": ["pearson", "kendall"]}, ValueError, 'invalid v1 boundary input: unsupported metric "kendall"'),
        ({"metric_names": []}, ValueError, "invalid v1 boundary input: metric_names must contain at least one metric"),
        ({"budget": {"max_feature_candidate": -2}}, ValueError,
         "budget.max_feature_candidate must be >= 0 or -1 for power-user mode"),
        ({"budget": {"max_comb_size": 0}}, ValueError, "invalid v1 boundary input: budget.max_comb_size must be greater than zero"),
        ({"budget": {"max_combinations_per_k": 0}}, ValueError,
         "invalid v1 boundary input: budget.max_combinations_per_k must be greater than zero"),
        ({"significance_top_n": 0}, ValueError, "invalid v1 boundary input: significance_top_n must be greater than zero"),
        ({"mi_bins": 1}, ValueError, "invalid v1 boundary input: mi_bins must be at least 2"),
        ({"backend": "cuda"}, ValueError, "v1 GPU boundary error: TARNIX_CUDA_V1_LIB is not set"),
        ({"backend": "hip"}, ValueError, "v1 GPU boundary error: TARNIX_ROCM_V1_LIB is not set"),
        ({"backend": 1}, TypeError, None),
        ({"mi_approximate": 1}, TypeError, None),
        ({"metric_names": "pearson"}, TypeError, None),
        ({"budget": []}, TypeError, None),
        ({"compile_flags": {"graph": "yes"}}, TypeError, None),
        ({"num_repeats": -1}, OverflowError, None),
        ({"device_id": 2**32}, OverflowError, None),
        ({"permutation_tests": 2.0}, TypeError, None),
        ({"random_seed": 1.5}, AttributeError, None),
    ],
)
def test_configuration_errors(config, error, message, monkeypatch):
    for name in ("TARNIX_CUDA_V1_LIB", "TARNIX_ROCM_V1_LIB", "TARNIX_METAL_V1_LIB"):
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(error) as info:
        analyze(config)
    if message is not None:
        assert str(info.value) == message


def test_check_order_budget_before_top_level_checks():
    with pytest.raises(ValueError, match="budget.max_comb_size"):
        analyze({"budget": {"max_comb_size": 0}, "significance_top_n": 0, "mi_bins": 0})
    # Zero at the top level is not a budget key and is ignored.
    analyze({**CORE, "max_comb_size": 0})


def test_none_values_and_empty_budget_parse_like_defaults():
    keys = ["enable_time_series_functions", "enable_decision_path_functions", "backend", "device_id", "metric_names",
            "num_repeats", "permutation_tests", "significance_top_n", "random_seed", "mi_bins", "mi_approximate",
            "compile_flags", "budget"]
    baseline = report_rows(analyze({"permutation_tests": 0, "num_repeats": 1}))
    nones = dict.fromkeys(keys)
    nones.update(permutation_tests=0, num_repeats=1)
    assert report_rows(analyze(nones)) == baseline
    assert report_rows(analyze({"permutation_tests": 0, "num_repeats": 1, "budget": {}})) == baseline
    report = analyze({"permutation_tests": 0, "num_repeats": 1})
    assert report.metric_ids == [1, 2, 3, 4]
    assert report.backend_kind == 1


def test_metric_names_keep_order_and_repeats():
    report = analyze({**CORE, "metric_names": ["r2", "pearson", "r2"]})
    assert report.metric_ids == [4, 1, 4]
    assert report.metric_values(0)[0] == report.metric_values(0)[2]


def test_numpy_bool_accepted():
    analyze({**CORE, "mi_approximate": np.bool_(True), "compile_flags": {"graph": np.bool_(False)}})


@pytest.mark.parametrize("name", ["core", "cpu", "vald", "v1-vald-cpu"])
def test_core_backend_names(name):
    assert analyze({**CORE, "backend": name}).selected_backend == "core"


def test_seed_conversion_matches_python_words():
    """Negative seeds use their absolute value; multi-word seeds reach the generator."""
    cols = 12
    x, y = planted(rows=64, cols=cols, pair=(0, 2))
    base = {**CORE, "metric_names": ["pearson"], "budget": {"max_comb_size": 1, "max_combinations_per_k": 5}}

    def unary(seed):
        report = analyze({**base, "random_seed": seed}, x, y)
        return [report.combo(i)[0] for i in range(len(report))]

    assert unary(-5) == unary(5)
    assert unary(2**32) != unary(0)
    assert unary(2**64) != unary(2**32)
    assert unary(2**64 + 1) != unary(2**64)
