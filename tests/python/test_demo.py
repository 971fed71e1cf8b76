"""End-to-end runs of scripts/demo.py with the installed module."""

import csv
import importlib.util
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

DEMO = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "demo.py"

needs_matplotlib = pytest.mark.skipif(
    importlib.util.find_spec("matplotlib") is None, reason="matplotlib is not installed"
)
needs_sklearn = pytest.mark.skipif(
    importlib.util.find_spec("sklearn") is None, reason="scikit-learn is not installed"
)


def run_demo(*args, cwd):
    return subprocess.run(
        [sys.executable, str(DEMO), *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        encoding="utf-8",
        env={**os.environ, "PYTHONIOENCODING": "utf-8", "MPLBACKEND": "Agg"},
        timeout=300,
    )


def table(stdout, title):
    """Data lines of the table printed under the heading that contains `title`."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if title in line)
    body = []
    for line in lines[start + 3 :]:
        if not line.strip():
            break
        body.append(line)
    return body


def is_png(path):
    return path.is_file() and path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.fixture
def small_csv(tmp_path):
    """120 rows: y depends on alpha*beta only; one text column; one row without a target."""
    rng = np.random.default_rng(3)
    n = 120
    alpha, beta, gamma = rng.standard_normal((3, n))
    y = 2.0 * alpha * beta + 0.1 * rng.standard_normal(n)
    path = tmp_path / "small.csv"
    with open(path, "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["alpha", "label", "beta", "gamma", "y"])
        for i in range(n):
            target = "" if i == 5 else f"{y[i]:.6f}"
            g = "NA" if i == 7 else f"{gamma[i]:.6f}"
            writer.writerow([f"{alpha[i]:.6f}", f"group{i % 3}", f"{beta[i]:.6f}", g, target])
    return path


@needs_matplotlib
def test_csv_run_prints_ranked_tables_and_saves_heatmap(small_csv, tmp_path):
    out = tmp_path / "out"
    result = run_demo(str(small_csv), "y", "--top", "2", "--out", str(out), "--permutations", "0", cwd=tmp_path)
    assert result.returncode == 0, result.stderr

    text = result.stdout
    assert "119 samples, 3 features" in text
    assert "dropped non-numeric column(s): label" in text
    assert "dropped 1 row(s) with a missing target" in text

    singles = table(text, "Strongest single features")
    pairs = table(text, "Strongest pair interactions")
    assert len(singles) == 2 and len(pairs) == 2
    assert [line.split()[0] for line in pairs] == ["1", "2"]
    # The planted interaction is the strongest pair, with a large positive correlation.
    top = pairs[0]
    assert re.search(r"alpha (×|x) beta", top)
    assert float(top.split()[4]) > 0.8
    assert "p(r)" not in text

    heatmap = out / "small_pair_heatmap.png"
    assert is_png(heatmap)
    assert str(heatmap.resolve()) in text


@needs_matplotlib
def test_csv_errors_are_reported_without_traceback(small_csv, tmp_path):
    result = run_demo(str(small_csv), "missing", cwd=tmp_path)
    assert result.returncode != 0
    assert "no column named 'missing'" in result.stderr
    assert "Traceback" not in result.stderr

    result = run_demo(str(small_csv), "label", cwd=tmp_path)
    assert result.returncode != 0
    assert "target column 'label' is not numeric" in result.stderr


@needs_matplotlib
@needs_sklearn
def test_default_run_mines_the_diabetes_data(tmp_path):
    result = run_demo("--top", "3", "--permutations", "19", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    text = result.stdout
    assert "442 samples, 10 features" in text
    assert "Scored 10 single features and 45 pairs" in text
    singles = table(text, "Strongest single features")
    assert len(singles) == 3
    assert any("bmi" in line for line in singles)
    assert is_png(tmp_path / "demo_output" / "diabetes_pair_heatmap.png")
