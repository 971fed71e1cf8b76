import math

import pytest

import tarnix_py
from helpers import CORE, planted

X, Y = planted(rows=120, cols=4)


@pytest.fixture(scope="module")
def report():
    return tarnix_py.analyze_continuous(CORE, X.ravel(), Y, rows=120, cols=4)


@pytest.fixture(scope="module")
def empty():
    return tarnix_py.analyze_continuous({**CORE, "budget": {"max_feature_candidate": 0}}, X.ravel(), Y, rows=120, cols=4)


def test_accessors_agree_and_return_fresh_objects(report):
    assert len(report) == 4 + 6
    record = report.record(5)
    assert record.combo == report.combo(5)
    assert record.metrics == report.metric_values(5)
    assert record.candidate_id == report.candidate_id(5) == 5
    assert report.interaction_components(5) == (record.combo, record.metrics, 5)
    assert [r.combo for r in report.records()] == [report.combo(i) for i in range(len(report))]
    ids = report.metric_ids
    ids.append(99)
    assert report.metric_ids == [1, 2, 3, 4]
    combo = report.combo(5)
    combo.append(7)
    assert len(report.combo(5)) == 2
    assert "ContinuousReport(rows=120, cols=4, backend='core', results=10" in repr(report)
    assert repr(record).startswith("ContinuousRecord(combo=[")


def test_backend_facts_of_core(report):
    assert (report.backend_kind, report.backend_name, report.device, report.is_gpu, report.selected_backend,
            report.execution_placement) == (1, "v1-vald-cpu", "cpu", False, "core", "tarnix_cpu")
    assert report.graph_replayed is False
    assert report.decision_path_params(0) is None


def test_batches(report):
    n = len(report)
    assert report.interaction_components_batch(2, 3) == [report.interaction_components(i) for i in range(2, 5)]
    assert report.interaction_components_batch(n - 1, 2**64 - 1) == [report.interaction_components(n - 1)]
    assert report.interaction_components_batch(n, 5) == []
    with pytest.raises(ValueError, match="^continuous report batch start is out of range$"):
        report.interaction_components_batch(n + 1, 5)


@pytest.mark.parametrize("method", ["record", "combo", "metric_values", "candidate_id", "interaction_components"])
def test_index_errors(report, method):
    with pytest.raises(ValueError, match="^continuous report index out of range$"):
        getattr(report, method)(len(report))
    with pytest.raises(OverflowError):
        getattr(report, method)(-1)


def test_ranked_indices_order(report):
    def rank_value(i):
        values = report.metric_values(i)
        return max(abs(values[0]), abs(values[1]), values[2], values[3])

    order = report.ranked_indices()
    assert sorted(order) == list(range(len(report)))
    assert [rank_value(i) for i in order] == sorted((rank_value(i) for i in order), reverse=True)
    for k in (0, 1, 3, len(report), len(report) + 5):
        assert report.ranked_indices(limit=k) == order[:k]
    by_r2 = report.ranked_indices(metric_index=3, descending=False)
    assert [report.metric_values(i)[3] for i in by_r2] == sorted(report.metric_values(i)[3] for i in by_r2)
    assert report.ranked_indices(metric_index=3, descending=False, limit=4) == by_r2[:4]


def test_ranked_indices_ties_break_by_candidate_id_in_both_directions():
    # Two identical columns score identically: the smaller candidate id comes first either way.
    x = X[:, :2].copy()
    x[:, 1] = x[:, 0]
    report = tarnix_py.analyze_continuous({**CORE, "budget": {"max_comb_size": 1}}, x.ravel(), Y, rows=120, cols=2)
    assert report.ranked_indices() == [0, 1]
    assert report.ranked_indices(descending=False) == [0, 1]


def test_ranked_indices_errors(report):
    with pytest.raises(ValueError, match="^metric_index is out of range$"):
        report.ranked_indices(metric_index=4)
    with pytest.raises(TypeError):
        report.ranked_indices(descending=None)
    with pytest.raises(OverflowError):
        report.ranked_indices(limit=-1)
    with pytest.raises(TypeError):
        report.ranked_indices(0)
    assert report.ranked_indices(metric_index=None, limit=None) == report.ranked_indices()


def test_zero_row_report(empty):
    assert len(empty) == 0
    assert empty.records() == [] and empty.ranked_indices() == [] and empty.ranked_indices(limit=3) == []
    assert empty.interaction_components_batch(0, 10) == []
    with pytest.raises(ValueError, match="^continuous report index out of range$"):
        empty.record(0)
    assert not empty.has_significance()
    assert empty.significance_rows() == empty.significance_pvalues() == empty.significance_means() == []
    assert empty.significance_stds() == []


def test_no_significance_without_permutations(report):
    assert report.has_significance() is False
    assert report.has_significance.__doc__.startswith("P-A significance surface")


def test_report_outlives_and_cannot_be_built():
    with pytest.raises(TypeError):
        tarnix_py.ContinuousRecord()
