import threading

import numpy as np
import pytest

import tarnix_py
from helpers import CORE, planted, report_rows

X, Y = planted(rows=150, cols=5)
CONFIG = {**CORE, "random_seed": 3}


def compile_artifact(config=CONFIG):
    return tarnix_py.compile_continuous(config, X.ravel(), Y, rows=150, cols=5)


def analyze(config=CONFIG, y=Y):
    return tarnix_py.analyze_continuous(config, X.ravel(), y, rows=150, cols=5)


def test_compile_variants_and_attributes():
    artifact = compile_artifact()
    rows = tarnix_py.compile_continuous_rows(CONFIG, X.tolist(), Y.tolist())
    buffers = tarnix_py.compile_continuous_buffers(CONFIG, X.tobytes(), Y.tobytes(), rows=150, cols=5)
    expected = report_rows(analyze())
    for a in (artifact, rows, buffers):
        assert report_rows(a.analyze()) == expected
        assert (a.rows, a.cols, a.max_arity, a.metric_ids, a.closed) == (150, 5, 2, [1, 2, 3, 4], False)
        assert (a.backend_name, a.device, a.is_gpu, a.selected_backend, a.execution_placement) == (
            "v1-vald-cpu", "cpu", False, "core", "tarnix_cpu")
    assert artifact.graph_requested is False
    assert compile_artifact({**CONFIG, "compile_flags": {"graph": True}}).graph_requested is True
    assert (artifact.continuous_metric_cache_hits, artifact.continuous_metric_cache_builds,
            artifact.candidate_table_cache_hits) == (0, 0, 0)


def test_update_target_and_reseed_match_fresh_analyses():
    artifact = compile_artifact()
    y2 = (X[:, 0] * X[:, 2]).astype(np.float32)
    artifact.update_target(y2)
    assert report_rows(artifact.analyze()) == report_rows(analyze(y=y2))
    artifact.update_target_buffer(Y.astype("<f4").tobytes())
    assert report_rows(artifact.analyze()) == report_rows(analyze())
    capped = {**CONFIG, "budget": {"max_combinations_per_k": 3, "top_features_for_higher_k": 3}}
    artifact = compile_artifact(capped)
    artifact.reseed(99)
    assert report_rows(artifact.analyze()) == report_rows(analyze({**capped, "random_seed": 99}))
    assert report_rows(artifact.analyze()) != report_rows(analyze(capped))


def test_close_rules():
    artifact = compile_artifact()
    report = artifact.analyze()
    artifact.close()
    artifact.close()
    assert artifact.closed is True and artifact.graph_requested is False
    assert artifact.rows == 150
    with pytest.raises(ValueError) as info:
        artifact.analyze()
    assert str(info.value) == "invalid v1 boundary input: compiled artifact is closed"
    for call in (lambda: artifact.update_target(Y), lambda: artifact.reseed(1)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "compiled artifact is closed"
    with pytest.raises(ValueError) as info:
        artifact.update_target_buffer(b"\0" * 6)
    assert str(info.value) == "invalid v1 boundary input: target byte length is not divisible by four"
    assert len(report) == 15  # reports outlive their artifact


def test_wrong_target_length_and_bad_seed_leave_artifact_open():
    artifact = compile_artifact()
    with pytest.raises(ValueError) as info:
        artifact.update_target(np.zeros(151, dtype=np.float32))
    assert str(info.value) == "target length must match the compiled matrix rows"
    with pytest.raises(AttributeError):
        artifact.reseed(1.5)
    assert artifact.closed is False
    assert report_rows(artifact.analyze()) == report_rows(analyze())


def test_artifact_is_bound_to_its_thread():
    artifact = compile_artifact()
    errors = []

    def use():
        for call in (artifact.analyze, lambda: artifact.rows):
            try:
                call()
            except RuntimeError as error:
                errors.append(str(error))

    thread = threading.Thread(target=use)
    thread.start()
    thread.join()
    assert len(errors) == 2 and all("CompiledContinuousArtifact" in e for e in errors)
    assert artifact.analyze() is not None


def test_reentry_during_mutation_is_refused():
    artifact = compile_artifact()

    class Seed(int):
        def __abs__(self):
            artifact.analyze()
            return int(self)

    with pytest.raises(RuntimeError, match="CompiledContinuousArtifact"):
        artifact.reseed(Seed(4))
    assert artifact.closed is False


def test_release_on_another_thread_reports_an_unraisable_error():
    import sys

    seen = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda info: seen.append(info.exc_type)
    try:
        holder = [compile_artifact()]

        def drop():
            holder.clear()  # the last reference goes on this thread

        thread = threading.Thread(target=drop)
        thread.start()
        thread.join()
    finally:
        sys.unraisablehook = previous
    assert seen == [RuntimeError]
