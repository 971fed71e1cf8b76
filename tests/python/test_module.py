import inspect
import subprocess
import sys
import textwrap

import pytest

import tarnix_py

CLASSES = [
    "CompiledContinuousArtifact",
    "ContinuousRecord",
    "ContinuousReport",
    "OTSEncoder",
    "BatchScheduler",
    "CacheAwareScheduler",
    "DataQualityAnalyzer",
    "SmartScheduler",
]

FUNCTIONS = {
    "compile_continuous": "(config, features, target, *, rows, cols)",
    "compile_continuous_rows": "(config, features, target)",
    "compile_continuous_buffers": "(config, features, target, *, rows, cols)",
    "analyze_continuous": "(config, features, target, *, rows, cols)",
    "analyze_continuous_rows": "(config, features, target)",
    "analyze_continuous_buffers": "(config, features, target, *, rows, cols)",
    "analyze_continuous_cpu": "(features, target, max_arity=2, max_combinations_per_k=5000, metric_ids=None)",
    "analyze_continuous_arrow": "(features, target, max_arity=2, max_combinations_per_k=5000, metric_ids=None)",
    "compile_time_series": "(config, features, target, rows, cols, base_names, lags, windows, velocity=True)",
    "analyze_time_series": "(config, features, target, rows, cols, base_names, lags, windows, velocity=True)",
    "compile_decision_path": "(config, features, target, rows, cols, base_names, max_depth, rounds, max_paths, "
    "max_bins, min_leaf, learning_rate)",
    "analyze_decision_path": "(config, features, target, rows, cols, base_names, max_depth, rounds, max_paths, "
    "max_bins, min_leaf, learning_rate)",
    "native_version": "()",
    "runtime_capabilities": "(backend='auto', device_id=0, probe=False)",
}


def test_attributes_classes_and_functions_in_order():
    names = [k for k in vars(tarnix_py) if not k.startswith("__")]
    assert names == ["BOUNDARY_NAME", *CLASSES, *FUNCTIONS]
    assert tarnix_py.__version__ == "1.0.0a0"
    assert tarnix_py.native_version() == "1.0.0a0"
    assert tarnix_py.BOUNDARY_NAME == "tarnix-py"
    assert not tarnix_py.__doc__


@pytest.mark.parametrize("name,signature", FUNCTIONS.items())
def test_function_signatures(name, signature):
    assert str(inspect.signature(getattr(tarnix_py, name))) == signature


def test_function_descriptions():
    assert tarnix_py.analyze_continuous.__doc__ is None or tarnix_py.analyze_continuous.__doc__ == ""
    assert tarnix_py.compile_time_series.__doc__.splitlines() == [
        "time_series compile path: expand native lag/delta/velocity/acceleration and",
        "rolling mean/std/sum columns, then return a resident compiled continuous",
        "artifact over the expanded matrix.",
    ]
    assert tarnix_py.runtime_capabilities.__doc__.startswith("Runtime-only facts for public Python capability")


@pytest.mark.parametrize("name", ["CompiledContinuousArtifact", "ContinuousRecord", "ContinuousReport"])
def test_engine_classes_cannot_be_constructed(name):
    with pytest.raises(TypeError):
        getattr(tarnix_py, name)()


def test_reimport_returns_first_module_and_subinterpreter_is_refused():
    script = textwrap.dedent(
        """
        import sys, importlib
        import tarnix_py
        first = tarnix_py
        del sys.modules["tarnix_py"]
        import tarnix_py as again
        assert again is first
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        code = "try:\\n    import tarnix_py\\nexcept ImportError:\\n    pass\\nelse:\\n    raise SystemExit(3)"
        interpreters.run_string(interp, code)
        print("ok")
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
