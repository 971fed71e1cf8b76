"""Arrow interchange: analysing Arrow streams and exporting reports as struct arrays."""

import datetime
import gc
import os
import random

import pytest

import tarnix_py

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")

EMPTY_SLOT = 4294967295


def make_columns(rows, cols, seed=7):
    rng = random.Random(seed)
    return {f"f{c}": [rng.uniform(-2.0, 2.0) for _ in range(rows)] for c in range(cols)}


def make_target(columns, seed=11):
    rng = random.Random(seed)
    f0, f1 = columns["f0"], columns["f1"]
    return [a * b + 0.3 * a + rng.gauss(0.0, 0.1) for a, b in zip(f0, f1)]


COLUMNS = make_columns(48, 4)
TARGET = make_target(COLUMNS)


def f32_table(columns):
    return pa.table({name: pa.array(values, pa.float32()) for name, values in columns.items()})


def f32_struct(columns, mask=None):
    arrays = [pa.array(values, pa.float32()) for values in columns.values()]
    return pa.StructArray.from_arrays(arrays, names=list(columns), mask=mask)


def target_table(values, type=pa.float32()):
    return pa.table({"y": pa.array(values, type)})


def as_rows(columns, start=0, stop=None):
    return [list(row) for row in zip(*columns.values())][start:stop]


def snapshot(report):
    records = [(r.combo, r.metrics, r.candidate_id) for r in report.records()]
    return report.metric_ids, report.max_arity, report.rows, report.cols, records


def polars_frame(columns):
    return pl.DataFrame(columns, schema={name: pl.Float32 for name in columns})


class Stream:
    """A producer whose `__arrow_c_stream__` returns whatever `make` builds, counting calls."""

    def __init__(self, make):
        self.make = make
        self.calls = 0

    def __arrow_c_stream__(self, requested_schema=None):
        self.calls += 1
        return self.make()


# --- inbound ---------------------------------------------------------------------------


INPUTS = {
    "pyarrow_table": lambda: (f32_table(COLUMNS), target_table(TARGET)),
    "record_batch": lambda: (f32_table(COLUMNS).to_batches()[0], target_table(TARGET).to_batches()[0]),
    "polars": lambda: (polars_frame(COLUMNS), polars_frame({"y": TARGET})),
    "mixed": lambda: (polars_frame(COLUMNS), target_table(TARGET)),
}


@pytest.mark.parametrize("kind", INPUTS)
@pytest.mark.parametrize("options", [{}, {"max_arity": 3, "max_combinations_per_k": 4, "metric_ids": [2, 4]}])
def test_arrow_input_gives_the_report_of_the_same_rows(kind, options):
    features, target = INPUTS[kind]()
    got = tarnix_py.analyze_continuous_arrow(features, target, **options)
    want = tarnix_py.analyze_continuous_cpu(as_rows(COLUMNS), TARGET, **options)
    assert snapshot(got) == snapshot(want)


def validity_without_nulls(values):
    # A Float32 column that carries an all-valid bitmap and an unknown null count.
    data = pa.array(values, pa.float32()).buffers()[1]
    bitmap = pa.py_buffer(b"\xff" * ((len(values) + 7) // 8))
    return pa.Array.from_buffers(pa.float32(), len(values), [bitmap, data], null_count=-1)


LONG_COLUMNS = make_columns(2600, 3, seed=3)
LONG_TARGET = make_target(LONG_COLUMNS)

# (features, target, source columns, source target, first row, end row)
SLICED = {
    # child arrays with a non-zero offset
    "sliced_table": lambda: (
        f32_table(COLUMNS).slice(5, 30), target_table(TARGET).slice(5, 30), COLUMNS, TARGET, 5, 35),
    "sliced_polars": lambda: (
        polars_frame(COLUMNS)[5:35], polars_frame({"y": TARGET})[5:35], COLUMNS, TARGET, 5, 35),
    # a struct array with a non-zero offset over full-length children
    "sliced_struct": lambda: (
        pa.chunked_array([f32_struct(COLUMNS).slice(7, 20)]), target_table(TARGET).slice(7, 20),
        COLUMNS, TARGET, 7, 27,
    ),
    "validity_without_nulls": lambda: (
        pa.table({name: validity_without_nulls(values) for name, values in COLUMNS.items()}),
        pa.table({"y": validity_without_nulls(TARGET)}),
        COLUMNS, TARGET, 0, 48,
    ),
    # enough rows that the matrix is filled in several bands
    "long_sliced_table": lambda: (
        f32_table(LONG_COLUMNS).slice(100, 2400), target_table(LONG_TARGET).slice(100, 2400),
        LONG_COLUMNS, LONG_TARGET, 100, 2500,
    ),
}


@pytest.mark.parametrize("kind", SLICED)
def test_offsets_and_validity_buffers_are_honoured(kind):
    features, target, columns, values, start, stop = SLICED[kind]()
    got = tarnix_py.analyze_continuous_arrow(features, target)
    want = tarnix_py.analyze_continuous_cpu(as_rows(columns, start, stop), values[start:stop])
    assert snapshot(got) == snapshot(want)


# The batch is a 17-row window (rows 3..19) of 24-row children; one child has a null at
# `null_at`. Only nulls inside the window count, whichever bit of a byte they fall on.
@pytest.mark.parametrize("null_at, inside", [(2, False), (3, True), (10, True), (19, True), (20, False), (23, False)])
def test_null_detection_follows_the_struct_window(null_at, inside):
    columns = make_columns(24, 2)
    with_null = [None if i == null_at else v for i, v in enumerate(columns["f1"])]
    struct = pa.StructArray.from_arrays(
        [pa.array(columns["f0"], pa.float32()), pa.array(with_null, pa.float32())], names=["f0", "f1"]
    )
    features = pa.chunked_array([struct.slice(3, 17)])
    target = make_target(columns)
    if inside:
        with pytest.raises(ValueError) as raised:
            tarnix_py.analyze_continuous_arrow(features, target_table(target[3:20]))
        assert str(raised.value) == "null feature values are not supported"
        return
    got = tarnix_py.analyze_continuous_arrow(features, target_table(target[3:20]))
    assert snapshot(got) == snapshot(tarnix_py.analyze_continuous_cpu(as_rows(columns, 3, 20), target[3:20]))


def two_chunks():
    return pa.concat_tables([f32_table(COLUMNS).slice(0, 20), f32_table(COLUMNS).slice(20)])


def consumed_stream_capsule():
    capsule = f32_table(COLUMNS).__arrow_c_stream__()
    pa.RecordBatchReader._import_from_c_capsule(capsule)  # moves the stream out
    return capsule


def struct_null_rows():
    mask = pa.array([i == 4 for i in range(48)])
    return pa.chunked_array([f32_struct(COLUMNS, mask)])


def zero_row_batch():
    batch = pa.record_batch([pa.array([], pa.float32())], names=["f0"])
    return pa.RecordBatchReader.from_batches(batch.schema, [batch])  # one batch of length 0


def missing_method():
    return object()


def raising_producer():
    def fail():
        raise KeyError("producer failed")

    return Stream(fail)


FEATURES_OK = lambda: f32_table(COLUMNS)  # noqa: E731
TARGET_OK = lambda: target_table(TARGET)  # noqa: E731

# (features, target, exception type, message); a message ending in ": " is a prefix.
ERRORS = {
    "float64_feature": (
        lambda: f32_table(COLUMNS).set_column(2, "f2", pa.array(COLUMNS["f2"], pa.float64())),
        TARGET_OK, ValueError, "feature columns must be Float32 (cast in the loader)"),
    "first_bad_column_decides": (
        lambda: pa.table({"a": pa.array([None] + TARGET[1:], pa.float32()), "b": pa.array(TARGET, pa.float64())}),
        TARGET_OK, ValueError, "null feature values are not supported"),
    "null_feature": (
        lambda: f32_table(COLUMNS).set_column(1, "f1", pa.array(COLUMNS["f1"][:47] + [None], pa.float32())),
        TARGET_OK, ValueError, "null feature values are not supported"),
    "null_struct_row": (struct_null_rows, TARGET_OK, ValueError, "null feature values are not supported"),
    "two_chunks": (two_chunks, TARGET_OK, ValueError, "multi-chunk Arrow input; call .rechunk() before ingest"),
    "empty_stream": (
        lambda: pa.RecordBatchReader.from_batches(f32_table(COLUMNS).schema, []),
        TARGET_OK, ValueError, "empty Arrow stream"),
    "zero_rows": (zero_row_batch, TARGET_OK, ValueError, "empty Arrow input"),
    "zero_columns": (lambda: pa.record_batch([pa.array([1.0, 2.0], pa.float32())], names=["a"]).select([]),
                     TARGET_OK, ValueError, "empty Arrow input"),
    "not_a_struct": (lambda: pa.chunked_array([pa.array(TARGET, pa.float32())]), TARGET_OK, ValueError,
                     "arrow stream import failed: "),
    "released_stream": (lambda: Stream(consumed_stream_capsule), TARGET_OK, ValueError, "arrow stream import failed: "),
    "array_capsule": (lambda: Stream(lambda: pa.array(TARGET, pa.float32()).__arrow_c_array__()[1]), TARGET_OK,
                      ValueError, "PyCapsule_GetPointer called with incorrect name"),
    "schema_capsule": (lambda: Stream(lambda: pa.float32().__arrow_c_schema__()), TARGET_OK, ValueError,
                       "PyCapsule_GetPointer called with incorrect name"),
    "foreign_capsule": (lambda: Stream(lambda: datetime.datetime_CAPI), TARGET_OK, ValueError,
                        "PyCapsule_GetPointer called with incorrect name"),
    "not_a_capsule": (lambda: Stream(lambda: b"stream"), TARGET_OK, TypeError,
                      "__arrow_c_stream__() must return a PyCapsule, not bytes"),
    "no_stream_method": (missing_method, TARGET_OK, AttributeError, ""),
    "producer_raises": (raising_producer, TARGET_OK, KeyError, "'producer failed'"),
    "target_two_columns": (FEATURES_OK, lambda: pa.table({"y": pa.array(TARGET, pa.float32()), "z": pa.array(TARGET)}),
                           ValueError, "target must contain exactly one column"),
    "target_float64": (FEATURES_OK, lambda: target_table(TARGET, pa.float64()), ValueError,
                       "target column must be Float32"),
    "target_null": (FEATURES_OK, lambda: target_table([None] + TARGET[1:]), ValueError,
                    "null target values are not supported"),
    "target_length": (FEATURES_OK, lambda: target_table(TARGET[:-1]), ValueError,
                      "target length must match feature rows"),
    "target_multi_chunk": (FEATURES_OK, lambda: pa.concat_tables([target_table(TARGET[:8]), target_table(TARGET[8:])]),
                           ValueError, "multi-chunk Arrow input; call .rechunk() before ingest"),
}


@pytest.mark.parametrize("case", ERRORS)
def test_malformed_input_raises_its_message(case):
    features, target, error, message = ERRORS[case]
    with pytest.raises(error) as raised:
        tarnix_py.analyze_continuous_arrow(features(), target())
    text = str(raised.value)
    if message.endswith(": "):
        assert text.startswith(message) and len(text) > len(message)
    elif message:
        assert text == message


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"max_arity": 0}, ValueError, "invalid v1 boundary input: max_comb_size must be greater than zero"),
        ({"metric_ids": [5]}, ValueError, "invalid v1 boundary input: unknown metric id 5"),
    ],
)
def test_engine_errors_carry_the_boundary_prefix(options, error, message):
    with pytest.raises(error) as raised:
        tarnix_py.analyze_continuous_arrow(f32_table(COLUMNS), target_table(TARGET), **options)
    assert str(raised.value) == message


def test_steps_run_in_order():
    features, target = Stream(lambda: f32_table(COLUMNS).__arrow_c_stream__()), Stream(lambda: None)
    # options are converted before any stream is opened
    with pytest.raises(OverflowError):
        tarnix_py.analyze_continuous_arrow(features, target, max_arity=-1)
    assert (features.calls, target.calls) == (0, 0)
    # a bad feature table is reported before the target is opened
    bad = Stream(lambda: two_chunks().__arrow_c_stream__())
    with pytest.raises(ValueError, match="multi-chunk"):
        tarnix_py.analyze_continuous_arrow(bad, target)
    assert target.calls == 0
    # ingestion errors come before configuration errors
    with pytest.raises(ValueError) as raised:
        tarnix_py.analyze_continuous_arrow(f32_table(COLUMNS), target_table(TARGET[:3]), max_arity=0)
    assert str(raised.value) == "target length must match feature rows"
    # the empty-list default of metric ids is pearson and r2
    defaulted = tarnix_py.analyze_continuous_arrow(f32_table(COLUMNS), target_table(TARGET), metric_ids=[])
    assert defaulted.metric_ids == [1, 4]


# Every imported batch, schema and stream must be released exactly once: the producer's
# buffers then return to pyarrow's pool when the tables are dropped.
@pytest.mark.parametrize(
    "features, target",
    [
        (lambda: f32_table(COLUMNS), lambda: target_table(TARGET)),
        (two_chunks, lambda: target_table(TARGET)),
        (lambda: f32_table(COLUMNS).set_column(0, "f0", pa.array(COLUMNS["f0"])), lambda: target_table(TARGET)),
        (lambda: f32_table(COLUMNS), lambda: target_table(TARGET[:-1])),
        (lambda: f32_table(COLUMNS), lambda: target_table([None] + TARGET[1:])),
        (lambda: f32_table(COLUMNS), lambda: target_table(TARGET)),
    ],
    ids=["ok", "multi_chunk", "float64", "length", "target_null", "ok_again"],
)
def test_imported_data_returns_to_the_producer(features, target):
    gc.collect()
    baseline = pa.total_allocated_bytes()
    feature_table, target_data = features(), target()
    assert pa.total_allocated_bytes() > baseline
    try:
        tarnix_py.analyze_continuous_arrow(feature_table, target_data)
    except ValueError:
        pass
    del feature_table, target_data
    gc.collect()
    assert pa.total_allocated_bytes() == baseline


# --- outbound --------------------------------------------------------------------------


def export_type(arity, width):
    item = lambda t: pa.field("item", t, nullable=False)  # noqa: E731
    return pa.struct([
        pa.field("candidate_id", pa.uint64(), nullable=False),
        pa.field("rank", pa.uint32(), nullable=False),
        pa.field("combo", pa.list_(item(pa.uint32()), arity), nullable=False),
        pa.field("metrics", pa.list_(item(pa.float32()), width), nullable=False),
    ])


@pytest.fixture(scope="module")
def report():
    return tarnix_py.analyze_continuous_cpu(as_rows(COLUMNS), TARGET, max_arity=2, metric_ids=[1, 4])


def test_report_exports_its_rows_as_a_struct_array(report):
    before = snapshot(report)
    array = pa.array(report)
    assert array.type == export_type(2, 2)
    assert len(array) == len(report) and array.null_count == 0
    levels = [array, *array.flatten(), array.field("combo").flatten(), array.field("metrics").flatten()]
    assert [level.buffers()[0] for level in levels] == [None] * 7  # no validity bitmaps anywhere
    rows = array.to_pylist()
    assert [row["rank"] for row in rows] == list(range(len(report)))
    assert [row["candidate_id"] for row in rows] == [report.candidate_id(i) for i in range(len(report))]
    assert [row["combo"] for row in rows] == [
        report.combo(i) + [EMPTY_SLOT] * (2 - len(report.combo(i))) for i in range(len(report))
    ]
    assert [row["metrics"] for row in rows] == [report.metric_values(i) for i in range(len(report))]
    assert rows[0]["combo"] == [report.combo(0)[0], EMPTY_SLOT]
    # the export is a copy: the report is unchanged and still exports the same array
    assert snapshot(report) == before
    assert pa.array(report).equals(array)


@pytest.mark.parametrize(
    "requested", [None, "ignored", pa.int64().__arrow_c_schema__(), export_type(2, 2).__arrow_c_schema__()]
)
def test_requested_schema_is_ignored(report, requested):
    pair = report.__arrow_c_array__(requested)
    assert [type(capsule).__name__ for capsule in pair] == ["PyCapsule", "PyCapsule"]
    assert pa.Array._import_from_c_capsule(*pair).equals(pa.array(report))


def test_polars_reads_the_export(report):
    series = pl.Series(report)
    assert series.dtype == pl.Struct(
        {
            "candidate_id": pl.UInt64,
            "rank": pl.UInt32,
            "combo": pl.Array(pl.UInt32, 2),
            "metrics": pl.Array(pl.Float32, 2),
        }
    )
    assert series.to_list() == pa.array(report).to_pylist()


def test_zero_row_report_exports_an_empty_array():
    empty = tarnix_py.analyze_continuous(
        {"budget": {"max_feature_candidate": 0}}, [1.0, 2.0, 3.0, 4.0], [1.0, 2.0], rows=2, cols=2
    )
    assert len(empty) == 0
    array = pa.array(empty)
    assert len(array) == 0
    assert array.type == export_type(empty.max_arity, len(empty.metric_ids))
    assert pl.Series(empty).len() == 0


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_repeated_import_and_export_keep_memory_flat():
    columns = make_columns(1000, 32)  # 528 report rows
    base = f32_table(columns)
    target = target_table(make_target(columns))
    short_target = target.slice(0, 999)
    every_row = pa.array(range(1000))

    def round_trip():
        features = base.take(every_row)  # fresh buffers: a batch never released keeps them alive
        result = tarnix_py.analyze_continuous_arrow(features, target)
        pa.array(result)  # consumed export
        result.__arrow_c_array__()  # capsules dropped unconsumed
        with pytest.raises(ValueError):
            tarnix_py.analyze_continuous_arrow(features, short_target)

    for _ in range(200):
        round_trip()
    gc.collect()
    before = rss_bytes()
    for _ in range(3000):
        round_trip()
    gc.collect()
    # a leaked feature batch costs 128 KiB per round and a leaked export about 15 KiB
    assert rss_bytes() - before < 16 * 1024 * 1024
