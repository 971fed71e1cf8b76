import os
import random
import struct

import numpy as np
import pytest
from scipy import stats

import tarnix_py
from helpers import CORE, planted, report_rows

X, Y = planted()


def flat(config, x=X, y=Y):
    return tarnix_py.analyze_continuous(config, x.ravel(), y, rows=x.shape[0], cols=x.shape[1])


def test_flat_rows_and_buffers_give_identical_reports():
    config = {**CORE, "random_seed": 11}
    a = flat(config)
    b = tarnix_py.analyze_continuous_rows(config, X.tolist(), Y.tolist())
    c = tarnix_py.analyze_continuous_buffers(config, X.astype("<f4").tobytes(), Y.astype("<f4").tobytes(),
                                             rows=X.shape[0], cols=X.shape[1])
    d = tarnix_py.analyze_continuous(config, X.ravel().tolist(), Y.tolist(), rows=X.shape[0], cols=X.shape[1])
    assert report_rows(a) == report_rows(b) == report_rows(c) == report_rows(d)
    assert (a.rows, a.cols, a.max_arity) == (400, 6, 2)


def test_planted_interaction_ranks_first_and_scores_match_scipy():
    report = flat({**CORE})
    best = report.ranked_indices()[0]
    assert sorted(report.combo(best)) == [1, 4]
    signal = (X[:, 1] - X[:, 1].mean()) * (X[:, 4] - X[:, 4].mean())
    pearson, spearman, _, r2 = report.metric_values(best)
    assert pearson == pytest.approx(stats.pearsonr(signal, Y)[0], abs=1e-4)
    assert spearman == pytest.approx(stats.spearmanr(signal, Y)[0], abs=1e-4)
    assert r2 == pytest.approx(pearson**2, rel=1e-5)
    # Unary rows come first, one per feature, with candidate ids equal to their rows.
    assert [report.combo(i) for i in range(6)] == [[j] for j in range(6)]
    assert [report.candidate_id(i) for i in range(len(report))] == list(range(len(report)))
    assert len(report) == 6 + 15


def test_nan_values_drop_pairwise_and_keep_feature_interactions():
    x = X.copy()
    x[::7, 1] = np.nan
    x[3, 4] = np.inf
    report = flat({**CORE, "metric_names": ["pearson", "spearman"]}, x)
    best = report.ranked_indices()[0]
    assert sorted(report.combo(best)) == [1, 4]
    mean1 = np.nanmean(x[:, 1], dtype=np.float64)
    mean4 = np.mean(x[np.isfinite(x[:, 4]), 4], dtype=np.float64)
    signal = (x[:, 1] - np.float32(mean1)) * (x[:, 4] - np.float32(mean4))
    keep = np.isfinite(signal)
    assert report.metric_values(best)[0] == pytest.approx(stats.pearsonr(signal[keep], Y[keep])[0], abs=1e-4)
    assert report.metric_values(best)[1] == pytest.approx(stats.spearmanr(signal[keep], Y[keep])[0], abs=1e-4)
    unary1 = report.metric_values(1)[0]
    keep1 = np.isfinite(x[:, 1])
    assert unary1 == pytest.approx(stats.pearsonr(x[keep1, 1], Y[keep1])[0], abs=1e-4)


@pytest.mark.parametrize("seed", [0, 42, 7, 2**40 + 5])
def test_seeded_orders_reproduce_pythons_generator(seed):
    cols, limit, top = 12, 8, 4
    x, y = planted(rows=200, cols=cols, seed=3)
    config = {**CORE, "random_seed": seed, "metric_names": ["pearson", "r2"],
              "budget": {"max_comb_size": 2, "max_combinations_per_k": limit, "top_features_for_higher_k": top}}
    report = flat(config, x, y)

    generator = random.Random(seed)
    unary = list(range(cols))
    generator.shuffle(unary)
    unary = unary[:limit]
    assert [report.combo(i) for i in range(limit)] == [[f] for f in unary]

    strengths = sorted(((f, abs(report.metric_values(i)[0])) for i, f in enumerate(unary)), key=lambda e: e[0])
    strengths = sorted(strengths, key=lambda e: -e[1])  # stable
    higher = [f for f, _ in strengths[:top]]
    generator.shuffle(higher)
    pairs = [[higher[i], higher[j]] for i in range(top) for j in range(i + 1, top)][:limit]
    assert [report.combo(i) for i in range(limit, len(report))] == pairs


def test_empty_candidate_report():
    report = flat({**CORE, "budget": {"max_feature_candidate": 0}})
    assert len(report) == 0 and report.max_arity == 1 and not report.has_significance()
    assert report.ranked_indices() == [] and report.records() == []


def test_single_arity_budget_scores_unary_rows_only():
    report = flat({**CORE, "budget": {"max_comb_size": 1}})
    assert [report.combo(i) for i in range(len(report))] == [[j] for j in range(6)]
    assert report.max_arity == 1


def test_graph_flag_runs_one_combined_execution_with_same_rows():
    split = flat({**CORE, "random_seed": 5})
    combined = flat({**CORE, "random_seed": 5, "compile_flags": {"graph": True}})
    assert report_rows(split) == report_rows(combined)
    assert combined.graph_replayed is False


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: tarnix_py.analyze_continuous({}, [1.0] * 5, [1.0, 2.0], rows=2, cols=3),
         "invalid v1 boundary input: feature buffer length does not match rows*cols"),
        (lambda: tarnix_py.analyze_continuous({}, [1.0] * 6, [1.0], rows=2, cols=3),
         "invalid v1 boundary input: target length does not match rows"),
        (lambda: tarnix_py.analyze_continuous({}, [], [], rows=0, cols=3),
         "invalid v1 boundary input: rows and cols must both be nonzero"),
        (lambda: tarnix_py.analyze_continuous_rows({}, [[1.0, 2.0, 3.0], [1.0, 2.0]], [1.0, 2.0]),
         "invalid v1 boundary input: X row 1 has length 2; expected 3"),
        (lambda: tarnix_py.analyze_continuous_rows({}, [[1.0, 2.0], [3.0]], [1.0, 2.0, 3.0]),
         "invalid v1 boundary input: target length does not match rows"),
        (lambda: tarnix_py.analyze_continuous_rows({}, [], []),
         "invalid v1 boundary input: rows and cols must both be nonzero"),
        (lambda: tarnix_py.analyze_continuous_cpu([[1.0, 2.0, 3.0], [1.0, 2.0]], [1.0, 2.0]),
         "feature rows must all have the same length"),
        (lambda: tarnix_py.analyze_continuous_buffers({}, b"\0" * 7, b"\0" * 4, rows=1, cols=2),
         "invalid v1 boundary input: feature byte length is not divisible by four"),
        (lambda: tarnix_py.analyze_continuous_buffers({}, b"\0" * 8, b"\0" * 6, rows=1, cols=2),
         "invalid v1 boundary input: target byte length is not divisible by four"),
        (lambda: tarnix_py.analyze_continuous_buffers({}, b"\0" * 8, b"", rows=1, cols=2),
         "invalid v1 boundary input: target length does not match rows"),
        (lambda: tarnix_py.analyze_continuous_cpu([[1.0], [2.0]], [1.0, 2.0], metric_ids=[5]),
         "invalid v1 boundary input: unknown metric id 5"),
        (lambda: tarnix_py.analyze_continuous_cpu([[1.0], [2.0]], [1.0, 2.0], max_arity=0),
         "invalid v1 boundary input: max_comb_size must be greater than zero"),
        (lambda: tarnix_py.analyze_continuous_cpu([[1.0], [2.0]], [1.0, 2.0], max_combinations_per_k=0),
         "invalid v1 boundary input: max_combinations_per_k must be greater than zero"),
        (lambda: tarnix_py.analyze_continuous_cpu([], []), "invalid v1 boundary input: rows and cols must both be nonzero"),
        (lambda: tarnix_py.analyze_continuous(
            {"backend": "core", "budget": {"max_comb_size": 3, "max_combinations_per_k": 10**9,
                                           "top_features_for_higher_k": 2000}},
            np.zeros(2000, np.float32), [0.0], rows=1, cols=2000),
         'v1 orchestrator error: Unsupported("unranked continuous candidate storage exceeds the host-memory budget")'),
        # A configuration error wins over a shape error.
        (lambda: tarnix_py.analyze_continuous({"backend": "nope"}, [1.0] * 5, [1.0], rows=2, cols=3),
         'invalid v1 boundary input: unknown backend "nope"'),
    ],
)
def test_entry_point_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda: tarnix_py.analyze_continuous_buffers({}, bytearray(8), b"\0" * 4, rows=1, cols=2), TypeError),
        (lambda: tarnix_py.analyze_continuous([], [1.0], [1.0], rows=1, cols=1), TypeError),
        (lambda: tarnix_py.analyze_continuous({}, [1.0], [1.0], rows=-1, cols=1), OverflowError),
        (lambda: tarnix_py.analyze_continuous({}, [1.0], [1.0], rows=1, cols=2**32), OverflowError),
        (lambda: tarnix_py.analyze_continuous({}, [1.0], [1.0], 1, 1), TypeError),
        (lambda: tarnix_py.analyze_continuous({}, [1.0], [1.0], rows=1), TypeError),
        (lambda: tarnix_py.analyze_continuous({}, "12", [1.0], rows=1, cols=1), TypeError),
        (lambda: tarnix_py.analyze_continuous_cpu([[1.0]], [1.0], bogus=1), TypeError),
    ],
)
def test_argument_conversion_errors(call, error):
    with pytest.raises(error):
        call()


def test_cpu_convenience_defaults_to_pearson_and_r2():
    rows = X.tolist()
    empty = tarnix_py.analyze_continuous_cpu(rows, Y.tolist(), metric_ids=[])
    none = tarnix_py.analyze_continuous_cpu(rows, Y.tolist())
    assert empty.metric_ids == none.metric_ids == [1, 4]
    assert report_rows(empty) == report_rows(none)
    config = {**CORE, "metric_names": ["pearson", "r2"], "budget": {"max_combinations_per_k": 5000}}
    assert report_rows(none)[:6] == report_rows(flat(config))[:6]


def test_numpy_inputs_are_accepted():
    as_numpy = tarnix_py.analyze_continuous_cpu(X, Y)
    as_lists = tarnix_py.analyze_continuous_cpu(X.tolist(), Y.tolist())
    assert report_rows(as_numpy) == report_rows(as_lists)
    float64 = tarnix_py.analyze_continuous(CORE, X.astype(np.float64), Y.astype(np.float64), rows=400, cols=6)
    assert report_rows(float64) == report_rows(flat(CORE))


def test_bit_patterns_of_buffers_are_kept():
    nan_bits = struct.pack("<I", 0x7FC00000)
    x = struct.pack("<4f", 1.0, 2.0, 3.0, 4.0) + nan_bits + struct.pack("<f", 6.0)
    report = tarnix_py.analyze_continuous_buffers(CORE, x, struct.pack("<3f", 1.0, 2.0, 3.0), rows=3, cols=2)
    assert len(report) == 3


def test_forked_child_can_use_the_pool():
    import os
    import signal
    import time

    expected = report_rows(flat(CORE))  # the pool exists in the parent now
    pid = os.fork()
    if pid == 0:  # child
        try:
            ok = report_rows(flat(CORE)) == expected
        finally:
            os._exit(0 if ok else 3)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            assert os.waitstatus_to_exitcode(status) == 0
            return
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    pytest.fail("the forked child hung in the task pool")


def test_results_do_not_depend_on_worker_count():
    import subprocess
    import sys

    script = (
        "import os, sys; os.sched_setaffinity(0, {0}); sys.path.insert(0, %r)\n"
        "import tarnix_py, helpers\n"
        "x, y = helpers.planted(rows=3000, cols=12)\n"
        "r = tarnix_py.analyze_continuous(helpers.CORE, x.ravel(), y, rows=3000, cols=12)\n"
        "print(repr(helpers.report_rows(r)))\n"
    ) % os.path.dirname(__file__)
    single = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    x, y = planted(rows=3000, cols=12)
    report = tarnix_py.analyze_continuous(CORE, x.ravel(), y, rows=3000, cols=12)
    assert single.strip() == repr(report_rows(report))
