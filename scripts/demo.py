"""Mine feature interactions with tarnix_py and show the strongest ones.

Without arguments it analyses scikit-learn's bundled diabetes data (442 patients,
10 baseline measurements, target: disease progression one year later). Given a CSV
file and the name of a numeric target column it analyses that instead.

Every single feature is scored as it is; every pair (a, b) is scored through its
interaction signal (a - mean a) * (b - mean b). Each signal gets Pearson, Spearman,
mutual information (nats, bias-corrected) and R^2 against the target, plus a
permutation p-value corrected over the whole searched family.

Usage:
    python scripts/demo.py
    python scripts/demo.py data.csv target_column [--top N] [--out DIR]
"""

from __future__ import annotations

import argparse
import csv
import math
import os
import sys
import time
from dataclasses import dataclass

import numpy as np

import tarnix_py

METRICS = ["pearson", "spearman", "mutual_info", "r2"]
MISSING_TOKENS = {"", "na", "n/a", "nan", "null", "none", "?", "-"}
# Above this many features the heatmap keeps only the strongest ones, or it stops being readable.
HEATMAP_MAX_FEATURES = 40


@dataclass
class Dataset:
    name: str
    features: np.ndarray  # float32, rows x cols, NaN where a value is missing
    target: np.ndarray  # float32, rows
    feature_names: list[str]
    target_name: str
    notes: list[str]


def _use_unicode() -> bool:
    encoding = (getattr(sys.stdout, "encoding", None) or "").lower().replace("-", "")
    return encoding in ("utf8", "utf16", "utf32")


TIMES = " × " if _use_unicode() else " x "
R2 = "R²" if _use_unicode() else "R2"
DASH = "—" if _use_unicode() else "-"


def load_diabetes_dataset() -> Dataset:
    from sklearn.datasets import load_diabetes

    bunch = load_diabetes()
    # The bundled data is already centred and scaled per column; names are the usual short ones.
    descriptions = {
        "age": "age",
        "sex": "sex",
        "bmi": "bmi",
        "bp": "bp",
        "s1": "s1 (tc)",
        "s2": "s2 (ldl)",
        "s3": "s3 (hdl)",
        "s4": "s4 (tch)",
        "s5": "s5 (ltg)",
        "s6": "s6 (glu)",
    }
    names = [descriptions.get(n, n) for n in bunch.feature_names]
    return Dataset(
        name="scikit-learn diabetes",
        features=np.asarray(bunch.data, dtype=np.float32),
        target=np.asarray(bunch.target, dtype=np.float32),
        feature_names=names,
        target_name="disease progression",
        notes=[],
    )


def _parse_number(token: str) -> float | None:
    """Returns the value, NaN for a missing marker, or None when the token is not a number."""
    text = token.strip()
    if text.lower() in MISSING_TOKENS:
        return math.nan
    try:
        return float(text)
    except ValueError:
        return None


def load_csv_dataset(path: str, target_column: str) -> Dataset:
    with open(path, newline="", encoding="utf-8-sig") as handle:
        sample = handle.read(65536)
        handle.seek(0)
        try:
            dialect = csv.Sniffer().sniff(sample, delimiters=",;\t|")
        except csv.Error:
            dialect = csv.excel
        reader = csv.reader(handle, dialect)
        try:
            header = [name.strip() for name in next(reader)]
        except StopIteration:
            raise SystemExit(f"{path}: the file is empty") from None
        rows = [row for row in reader if any(cell.strip() for cell in row)]

    if target_column not in header:
        raise SystemExit(
            f"{path}: no column named {target_column!r}; columns are: {', '.join(header)}"
        )
    if len(set(header)) != len(header):
        raise SystemExit(f"{path}: column names must be unique")

    notes: list[str] = []
    width = len(header)
    short = [i for i, row in enumerate(rows) if len(row) != width]
    if short:
        notes.append(f"skipped {len(short)} row(s) whose field count differs from the header")
        rows = [row for row in rows if len(row) == width]
    if not rows:
        raise SystemExit(f"{path}: no data rows")

    columns: dict[str, np.ndarray] = {}
    dropped: list[str] = []
    for j, name in enumerate(header):
        values = []
        for row in rows:
            value = _parse_number(row[j])
            if value is None:
                break
            values.append(value)
        else:
            column = np.asarray(values, dtype=np.float64)
            if np.isfinite(column).any():
                columns[name] = column
                continue
        dropped.append(name)

    if target_column not in columns:
        raise SystemExit(f"{path}: target column {target_column!r} is not numeric")
    if dropped:
        notes.append(f"dropped non-numeric column(s): {', '.join(dropped)}")

    target = columns.pop(target_column)
    keep = np.isfinite(target)
    if not keep.all():
        notes.append(f"dropped {int((~keep).sum())} row(s) with a missing target")
    if keep.sum() < 3:
        raise SystemExit(f"{path}: fewer than three rows have a numeric target")
    if not columns:
        raise SystemExit(f"{path}: no numeric feature columns besides the target")

    names = list(columns)
    matrix = np.column_stack([columns[n][keep] for n in names]).astype(np.float32)
    missing = int((~np.isfinite(matrix)).sum())
    if missing:
        notes.append(f"{missing} missing feature value(s) are skipped pairwise while scoring")
    return Dataset(
        name=os.path.basename(path),
        features=matrix,
        target=target[keep].astype(np.float32),
        feature_names=names,
        target_name=target_column,
        notes=notes,
    )


def analyze(data: Dataset, permutations: int, seed: int, pair_features: int):
    rows, cols = data.features.shape
    pairs = pair_features * (pair_features - 1) // 2
    config = {
        "backend": "core",
        "metric_names": METRICS,
        "random_seed": seed,
        "permutation_tests": permutations,
        "num_repeats": 1,
        # Every scored row gets a p-value; the family-wise correction covers all of them anyway.
        "significance_top_n": max(1, cols + pairs),
        "budget": {
            "max_comb_size": 2,
            "max_combinations_per_k": max(5000, cols, pairs),
            "top_features_for_higher_k": pair_features,
        },
    }
    started = time.perf_counter()
    report = tarnix_py.analyze_continuous(
        config, np.ascontiguousarray(data.features), data.target, rows=rows, cols=cols
    )
    return report, time.perf_counter() - started


def rank_rows(report, rank_by: str) -> list[int]:
    if rank_by == "strength":
        return report.ranked_indices()
    column = report.metric_ids.index(METRICS.index(rank_by) + 1)

    def key(i: int) -> float:
        value = report.metric_values(i)[column]
        if math.isnan(value):
            return math.inf
        return -abs(value) if rank_by in ("pearson", "spearman") else -value

    return sorted(range(len(report)), key=key)


def format_table(report, indices, names, pvalues, p_label) -> list[str]:
    ids = report.metric_ids
    col = {metric_id: ids.index(metric_id) for metric_id in (1, 2, 3, 4)}
    labels = [TIMES.join(names[f] for f in sorted(report.combo(i))) for i in indices]
    name_width = max([len("features")] + [len(label) for label in labels])
    header = f"{'rank':>4}  {'features':<{name_width}}  {'Pearson':>8}  {'Spearman':>8}  {'MI':>7}  {R2:>6}"
    if pvalues is not None:
        header += f"  {p_label:>7}"
    lines = [header, "-" * len(header)]
    for rank, (i, label) in enumerate(zip(indices, labels), start=1):
        v = report.metric_values(i)
        line = (
            f"{rank:>4}  {label:<{name_width}}  {v[col[1]]:>+8.3f}  {v[col[2]]:>+8.3f}"
            f"  {v[col[3]]:>7.3f}  {v[col[4]]:>6.3f}"
        )
        if pvalues is not None:
            p = pvalues.get(i)
            line += f"  {p:>7.3f}" if p is not None else f"  {DASH:>7}"
        lines.append(line)
    return lines


def pair_matrix(report, cols: int) -> np.ndarray:
    """|Pearson| per feature pair (symmetric), the unary |Pearson| on the diagonal, NaN if unscored."""
    pearson = report.metric_ids.index(1)
    matrix = np.full((cols, cols), np.nan)
    for i in range(len(report)):
        combo = report.combo(i)
        value = abs(report.metric_values(i)[pearson])
        if len(combo) == 1:
            matrix[combo[0], combo[0]] = value
        elif len(combo) == 2:
            a, b = combo
            matrix[a, b] = matrix[b, a] = value
    return matrix


def save_heatmap(matrix: np.ndarray, names: list[str], title: str, path: str) -> list[str]:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    notes = []
    order = np.arange(len(names))
    if len(names) > HEATMAP_MAX_FEATURES:
        diagonal = np.nan_to_num(np.diag(matrix), nan=-1.0)
        order = np.sort(np.argsort(-diagonal, kind="stable")[:HEATMAP_MAX_FEATURES])
        notes.append(f"heatmap shows the {HEATMAP_MAX_FEATURES} strongest single features")
    shown = matrix[np.ix_(order, order)]
    labels = [names[i] for i in order]
    n = len(labels)

    side = min(max(5.0, 0.6 * n + 2.5), 22.0)
    fig, ax = plt.subplots(figsize=(side + 1.5, side), dpi=110)
    # Pairs get the colour scale; single features are usually much stronger and would wash the
    # pairs out, so the diagonal is drawn neutral and only labelled.
    pairs_only = shown.copy()
    np.fill_diagonal(pairs_only, np.nan)
    cmap = matplotlib.colormaps["viridis"].copy()
    cmap.set_bad("#bdbdbd")
    vmax = float(np.nanmax(pairs_only)) if np.isfinite(pairs_only).any() else 1.0
    vmax = max(vmax, 1e-6)
    image = ax.imshow(np.ma.masked_invalid(pairs_only), cmap=cmap, vmin=0.0, vmax=vmax)
    diagonal = np.ma.masked_array(np.ones_like(shown), mask=~np.eye(n, dtype=bool))
    ax.imshow(diagonal, cmap=matplotlib.colors.ListedColormap(["#f2f2f2"]), vmin=0, vmax=1)
    ax.set_xticks(range(n), labels, rotation=45, ha="right", rotation_mode="anchor")
    ax.set_yticks(range(n), labels)
    ax.set_xticks(np.arange(-0.5, n, 1), minor=True)
    ax.set_yticks(np.arange(-0.5, n, 1), minor=True)
    ax.grid(which="minor", color="white", linewidth=0.8)
    ax.tick_params(which="minor", length=0)
    if n <= 20:
        for r in range(n):
            for c in range(n):
                value = shown[r, c]
                if not np.isfinite(value):
                    continue
                if r == c:
                    ax.text(c, r, f"{value:.2f}", ha="center", va="center", fontsize=8,
                            fontweight="bold", color="black")
                else:
                    ax.text(c, r, f"{value:.2f}", ha="center", va="center", fontsize=8,
                            color="black" if value > 0.6 * vmax else "white")
    bar = fig.colorbar(image, ax=ax, fraction=0.046, pad=0.04)
    bar.set_label("|Pearson r| of the pair interaction with the target")
    ax.set_title(title, fontsize=11)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return notes


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Mine single-feature and pairwise interactions with tarnix_py.",
        epilog="Without a CSV file the bundled scikit-learn diabetes data is used.",
    )
    parser.add_argument("csv", nargs="?", help="CSV file with a header row (numeric columns are used)")
    parser.add_argument("target", nargs="?", help="name of the numeric target column in the CSV")
    parser.add_argument("--top", type=int, default=10, metavar="N", help="rows per table (default 10)")
    parser.add_argument("--out", default="demo_output", metavar="DIR", help="where the heatmap goes")
    parser.add_argument("--permutations", type=int, default=99, metavar="P",
                        help="permutations for the p-values, 0 turns them off (default 99)")
    parser.add_argument("--seed", type=int, default=20240611, help="random seed (default 20240611)")
    parser.add_argument("--rank-by", default="strength", choices=["strength"] + METRICS,
                        help="ranking: strongest metric per row (default), or one metric")
    parser.add_argument("--pair-features", type=int, default=50, metavar="K",
                        help="pairs are formed among the K strongest single features (default 50)")
    args = parser.parse_args(argv)

    if (args.csv is None) != (args.target is None):
        parser.error("give both a CSV file and a target column name, or neither")
    if args.top < 1:
        parser.error("--top must be at least 1")
    if args.permutations < 0:
        parser.error("--permutations must not be negative")
    if args.pair_features < 2:
        parser.error("--pair-features must be at least 2")

    if args.csv is None:
        data = load_diabetes_dataset()
    else:
        if not os.path.isfile(args.csv):
            parser.error(f"no such file: {args.csv}")
        data = load_csv_dataset(args.csv, args.target)

    rows, cols = data.features.shape
    pair_features = min(cols, args.pair_features)
    print(f"Data: {data.name} - {rows} samples, {cols} features, target '{data.target_name}'")
    for note in data.notes:
        print(f"  note: {note}")

    report, seconds = analyze(data, args.permutations, args.seed, pair_features)
    unary = [i for i in range(len(report)) if len(report.combo(i)) == 1]
    pairs = [i for i in range(len(report)) if len(report.combo(i)) == 2]
    print(
        f"Scored {len(unary)} single features and {len(pairs)} pairs in {seconds * 1000:.1f} ms"
        + (f" (pairs among the {pair_features} strongest features)" if pair_features < cols else "")
    )

    pvalues = None
    p_metric = "pearson" if args.rank_by == "strength" else args.rank_by
    p_label = {"pearson": "p(r)", "spearman": "p(rho)", "mutual_info": "p(MI)", "r2": f"p({R2})"}[p_metric]
    if args.permutations > 0:
        if report.has_significance():
            # The p-value shown is that of the ranking metric (Pearson when ranking by strength).
            p_column = report.metric_ids.index(METRICS.index(p_metric) + 1)
            pvalues = {
                row: values[p_column]
                for row, values in zip(report.significance_rows(), report.significance_pvalues())
            }
            print(f"{p_label}: permutation p-value of {p_metric} ({args.permutations} target permutations, "
                  f"seed {args.seed}), corrected over all scored candidates")
        else:
            print("  note: the engine returned no significance results; p-values are omitted")

    ranked = rank_rows(report, args.rank_by)
    basis = {
        "strength": f"largest of |Pearson|, |Spearman|, MI and {R2}",
        "pearson": "|Pearson|",
        "spearman": "|Spearman|",
        "mutual_info": "mutual information",
        "r2": R2,
    }[args.rank_by]
    for title, members in (("single features", set(unary)), ("pair interactions", set(pairs))):
        chosen = [i for i in ranked if i in members][: args.top]
        if not chosen:
            continue
        print()
        print(f"Strongest {title} (ranked by {basis})")
        for line in format_table(report, chosen, data.feature_names, pvalues, p_label):
            print("  " + line)

    print()
    print("Pair signal: (a - mean a) * (b - mean b). MI is in nats, bias-corrected.")

    os.makedirs(args.out, exist_ok=True)
    stem = os.path.splitext(data.name)[0] if args.csv else "diabetes"
    stem = "".join(ch if ch.isalnum() or ch in "-_" else "_" for ch in stem)
    path = os.path.join(args.out, f"{stem}_pair_heatmap.png")
    heat_notes = save_heatmap(
        pair_matrix(report, cols),
        data.feature_names,
        f"{data.name}: |Pearson| of pair interactions with '{data.target_name}'\n"
        "(diagonal, uncoloured: single features; grey: pair not scored)",
        path,
    )
    for note in heat_notes:
        print(f"  note: {note}")
    print(f"Heatmap saved to {os.path.abspath(path)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
