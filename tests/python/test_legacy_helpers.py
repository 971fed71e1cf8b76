import inspect
import itertools
import json
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarnix_py
from tarnix_py import BatchScheduler, CacheAwareScheduler, DataQualityAnalyzer, OTSEncoder, SmartScheduler

MASK64 = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15


def run_on_one_cpu(body):
    """Runs `body` in a fresh interpreter pinned to one CPU (so the task pool has a single
    worker) and returns the JSON it prints."""
    script = ("import os\nos.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\nimport json, tarnix_py\n"
              + textwrap.dedent(body))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(tarnix_py.__file__))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


# ---------------------------------------------------------------- signatures and docs


@pytest.mark.parametrize(
    "cls,signature",
    [
        (OTSEncoder, "(prior=0.5, prior_weight=1.0, seed=42, n_permutations=4)"),
        (BatchScheduler, "(max_blocks=96, cuda_dll_path=None)"),
        (CacheAwareScheduler, "(n_features, window_size=4, ops=Ellipsis, interaction_types=Ellipsis, arity=2)"),
        (DataQualityAnalyzer, "(low_entropy_threshold=0.1, high_cardinality_ratio=0.95, categorical_max=50)"),
        (SmartScheduler, "(n_features, n_ops, n_interact_types)"),
    ],
)
def test_constructor_signatures(cls, signature):
    assert str(inspect.signature(cls)) == signature


@pytest.mark.parametrize(
    "method,signature,doc",
    [
        (SmartScheduler.generate_batch, "(self, /, batch_size)",
         "Generate a batch of unique interactions.\n"
         "Returns tuple of lists: (feature_a, feature_b, op_a, op_b, interact_type)"),
        (SmartScheduler.count_seen, "(self, /)", "Total number of unique interactions found so far"),
        (SmartScheduler.reset, "(self, /)", "Reset the scheduler to initial state"),
        (CacheAwareScheduler.generate_batches, "(self, /)",
         "Generate cache-local batches\n\nReturns list of (window_features, interactions) where:\n"
         "- window_features: feature working set for locality planning\n"
         "- interactions: list of (features, ops, interact_types) tuples"),
        (CacheAwareScheduler.generate_flat_batches, "(self, /)",
         "Generate flat list of all interactions (for pipeline submit)\n\n"
         "Returns list of (indices_flat, ops_flat, interact_flat) ready for GPU"),
        (CacheAwareScheduler.total_interactions, "(self, /)", "Get total number of interactions"),
        (CacheAwareScheduler.window_size, "(self, /)", "Get window size"),
        (BatchScheduler.create_batches,
         "(self, /, candidate_kinds, feature_sets, op_sets, interaction_sets, ts_params=None)",
         "Create homogeneous-arity descriptor batches for the CUDA arity-template ABI."),
        (BatchScheduler.order_equations, "(self, /, feature_sets, template_ids=None)",
         "Return cache-locality-aware launch order for arbitrary equation\n"
         "templates. Each feature set is the full feature footprint of one\n"
         "equation; template IDs can encode operator/family parameters."),
        (BatchScheduler.create_equation_batches, "(self, /, feature_sets, template_ids=None)",
         "Return cache-locality-aware batches of original equation indices."),
        (BatchScheduler.create_template_batches, "(self, /, feature_sets, template_ids)",
         "Return cache-locality-aware batches grouped by a single execution\n"
         "template per batch. Template IDs represent static kernel shapes such as\n"
         "MI histogram capacity; mixed-template batches are intentionally not\n"
         "produced."),
        (BatchScheduler.get_optimal_batch_sizes, "(self, /)", "Get optimal batch sizes for this GPU"),
        (BatchScheduler.optimal_batch_size, "(self, /)", "Get the optimal batch size"),
        (BatchScheduler.max_blocks, "(self, /)", "Get max blocks"),
    ],
)
def test_method_signatures_and_docstrings(method, signature, doc):
    assert str(inspect.signature(method)) == signature
    assert method.__doc__ == doc


def test_arguments_bind_by_keyword_and_convert_with_named_errors():
    assert SmartScheduler(n_interact_types=1, n_ops=2, n_features=3).generate_batch(batch_size=1)[1] == [1]
    assert CacheAwareScheduler(n_features=3, arity=3, ops=[5], interaction_types=[6], window_size=3).window_size() == 3
    with pytest.raises(TypeError, match="missing required argument 'n_ops'"):
        SmartScheduler(3)
    with pytest.raises(TypeError, match="unexpected keyword argument 'size'"):
        SmartScheduler(3, 2, 1).generate_batch(size=2)
    with pytest.raises(OverflowError, match="'n_features'"):
        CacheAwareScheduler(-1)
    with pytest.raises(OverflowError, match="'candidate_kinds'"):
        BatchScheduler().create_batches([2**32], [[1]], [[0]], [[0]])
    with pytest.raises(TypeError, match="'data'"):
        DataQualityAnalyzer().analyze_nan_inf([1.0, 2.0])
    with pytest.raises(TypeError, match="'cuda_dll_path'"):
        BatchScheduler(96, 3)


# ---------------------------------------------------------------- SmartScheduler


def reference_enumeration(n_features, n_ops, n_types):
    return [
        (a, b, oa, ob, t)
        for a in range(n_features)
        for b in range(a + 1, n_features)
        for oa in range(n_ops)
        for ob in range(n_ops)
        for t in range(n_types)
    ]


def rows_of(batch):
    return list(zip(*batch))


def test_smart_scheduler_worked_example_and_exhaustion():
    scheduler = SmartScheduler(3, 2, 1)
    assert scheduler.generate_batch(5) == (
        [0, 0, 0, 0, 0], [1, 1, 1, 1, 2], [0, 0, 1, 1, 0], [0, 1, 0, 1, 0], [0, 0, 0, 0, 0])
    second = scheduler.generate_batch(100)
    assert len(second[0]) == 7
    assert rows_of(second) == reference_enumeration(3, 2, 1)[5:]
    assert scheduler.generate_batch(100) == ([], [], [], [], [])
    assert scheduler.count_seen() == 12


def test_smart_scheduler_batches_continue_the_enumeration():
    scheduler = SmartScheduler(5, 3, 7)
    emitted = []
    for size in itertools.cycle([1, 17, 100, 3]):
        batch = scheduler.generate_batch(size)
        if not batch[0]:
            break
        assert len(batch[0]) <= size
        emitted += rows_of(batch)
    assert emitted == reference_enumeration(5, 3, 7)
    assert scheduler.count_seen() == len(emitted)


def test_smart_scheduler_reset_and_zero_batch():
    scheduler = SmartScheduler(4, 1, 2)
    scheduler.generate_batch(3)
    assert scheduler.generate_batch(0) == ([], [], [], [], [])
    assert rows_of(scheduler.generate_batch(1)) == [reference_enumeration(4, 1, 2)[3]]
    assert scheduler.reset() is None
    assert scheduler.count_seen() == 0
    assert rows_of(scheduler.generate_batch(2)) == reference_enumeration(4, 1, 2)[:2]
    assert scheduler.count_seen() == 2


@pytest.mark.parametrize("args", [(0, 2, 1), (1, 2, 1), (3, 0, 1), (3, 2, 0)])
def test_smart_scheduler_without_interactions_is_exhausted(args):
    scheduler = SmartScheduler(*args)
    assert scheduler.generate_batch(10) == ([], [], [], [], [])
    scheduler.reset()
    assert scheduler.generate_batch(10) == ([], [], [], [], [])
    assert scheduler.count_seen() == 0


@pytest.mark.parametrize("batch_size", [2**40, 2**59, 2**64 - 1])
def test_smart_scheduler_refuses_unreservable_batch(batch_size):
    scheduler = SmartScheduler(3, 2, 1)
    with pytest.raises(MemoryError, match="too large to reserve"):
        scheduler.generate_batch(batch_size)
    assert scheduler.count_seen() == 0
    assert scheduler.generate_batch(1) == ([0], [1], [0], [0], [0])


# ---------------------------------------------------------------- CacheAwareScheduler


def reference_cache_batches(n, window=4, ops=(0, 1, 2, 3), types=(0,), arity=2):
    window = min(n, window)
    k = min(max(arity, 2), 5)
    batches = []
    if k == 2:
        chunk = max(window - 1, 1)
        for a in range(n - 1):
            partners = list(range(a + 1, n))
            for start in range(0, len(partners), chunk):
                part = partners[start:start + chunk]
                inter = [([a, b], [o1, o2], [t]) for b in part for o1 in ops for o2 in ops for t in types]
                batches.append(([a] + part, inter))
        return batches
    limit = min(n, max(window, k))
    current_window, current = set(), []
    for combo in itertools.combinations(range(n), k):
        if current and len(current_window | set(combo)) > limit:
            batches.append((sorted(current_window), current))
            current_window, current = set(), []
        current_window |= set(combo)
        if ops and types:
            current += [(list(combo), [op] * k, [t] * (k - 1)) for op in ops for t in types]
    if current:
        batches.append((sorted(current_window), current))
    return batches


def test_cache_scheduler_worked_example():
    scheduler = CacheAwareScheduler(5)
    batches = scheduler.generate_batches()
    assert [window for window, _ in batches] == [[0, 1, 2, 3], [0, 4], [1, 2, 3, 4], [2, 3, 4], [3, 4]]
    assert [len(interactions) for _, interactions in batches] == [48, 16, 48, 32, 16]
    assert scheduler.total_interactions() == 160
    assert batches[0][1][:5] == [
        ([0, 1], [0, 0], [0]), ([0, 1], [0, 1], [0]), ([0, 1], [0, 2], [0]), ([0, 1], [0, 3], [0]),
        ([0, 1], [1, 0], [0])]


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(n=7, window=3, ops=(4, 9), types=(1, 2)),
        dict(n=6, window=0),
        dict(n=6, window=1, ops=(2,), types=(0, 3)),
        dict(n=4, window=10),
        dict(n=5, arity=0),
        dict(n=5, arity=1),
        dict(n=4, arity=3),
        dict(n=6, window=2, arity=3),
        dict(n=8, window=5, ops=(1, 2), types=(3, 4), arity=3),
        dict(n=7, window=4, arity=4),
        dict(n=7, window=6, arity=9),
        dict(n=2, arity=3),
        dict(n=1),
        dict(n=0),
        dict(n=4, ops=()),
        dict(n=5, types=(), arity=3),
    ],
)
def test_cache_scheduler_matches_reference_planner(kwargs):
    n = kwargs["n"]
    ctor = dict(window_size=kwargs.get("window", 4), ops=list(kwargs.get("ops", (0, 1, 2, 3))),
                interaction_types=list(kwargs.get("types", (0,))), arity=kwargs.get("arity", 2))
    scheduler = CacheAwareScheduler(n, **ctor)
    expected = reference_cache_batches(**kwargs)
    assert scheduler.generate_batches() == expected
    assert scheduler.generate_flat_batches() == [
        ([f for feats, _, _ in inter for f in feats], [o for _, ops, _ in inter for o in ops],
         [t for _, _, types in inter for t in types])
        for _, inter in expected
    ]
    assert scheduler.window_size() == min(n, ctor["window_size"])


@pytest.mark.parametrize(
    "args,batches,total",
    [
        ((4,), 3, 96),
        (dict(n_features=4, arity=3), 1, 96),  # pair count, not the triples produced
        (dict(n_features=6, window_size=2, arity=3), 20, 240),
        (dict(n_features=0), 0, 0),
        (dict(n_features=5, ops=[]), 5, 0),
    ],
)
def test_cache_scheduler_batch_counts_and_pair_total(args, batches, total):
    scheduler = CacheAwareScheduler(*args) if isinstance(args, tuple) else CacheAwareScheduler(**args)
    assert len(scheduler.generate_batches()) == batches
    assert scheduler.total_interactions() == total


def test_cache_scheduler_higher_arity_uses_equal_codes():
    [(window, interactions)] = CacheAwareScheduler(4, arity=3, interaction_types=[5]).generate_batches()
    assert window == [0, 1, 2, 3]
    assert len(interactions) == 16
    assert all(len(set(ops)) == 1 and types == [5, 5] for _, ops, types in interactions)


def test_cache_scheduler_empty_operator_lists():
    assert CacheAwareScheduler(3, ops=[]).generate_flat_batches() == [([], [], [])] * 2
    assert CacheAwareScheduler(5, ops=[], arity=3).generate_batches() == []


# ---------------------------------------------------------------- BatchScheduler


@pytest.mark.parametrize(
    "max_blocks,sizes,optimal",
    [(96, [96, 192, 384, 1024], 96), (512, [512, 1024], 512), (2000, [1024, 2000], 1024),
     (1, [1, 2, 4, 1024], 1), (2**64 - 1, [1024, 2**64 - 1], 1024)],
)
def test_batch_scheduler_sizes(max_blocks, sizes, optimal):
    scheduler = BatchScheduler(max_blocks)
    assert scheduler.get_optimal_batch_sizes() == sizes
    assert scheduler.optimal_batch_size() == optimal
    assert scheduler.max_blocks() == max_blocks


def test_batch_scheduler_defaults_and_zero_blocks():
    assert BatchScheduler().max_blocks() == 96
    assert BatchScheduler(cuda_dll_path="other.so").optimal_batch_size() == 96
    with pytest.raises(ValueError, match="^max_blocks must be at least 1$"):
        BatchScheduler(0)


@pytest.mark.parametrize(
    "feature_sets,template_ids,expected",
    [
        ([[3, 1], [1, 2], [2]], None, [1, 0, 2]),
        # a repeated feature counts once for frequency and for size
        ([[5, 5], [6], [6]], None, [1, 2, 0]),
        ([[5, 5], [5]], None, [0, 1]),
        # identical footprints: template id, then index
        ([[1, 2], [2, 1], [1, 2]], [5, 3, 5], [1, 0, 2]),
        # most common anchor first; smaller equations first under one anchor
        ([[9, 4], [4], [4, 7, 1], [7, 1], [8]], None, [1, 0, 2, 3, 4]),
        ([[]], None, [0]),
        ([[2], [], [1]], None, [2, 0, 1]),
        ([], None, []),
        ([], [], []),
    ],
)
def test_order_equations(feature_sets, template_ids, expected):
    assert BatchScheduler().order_equations(feature_sets, template_ids) == expected


def test_equation_and_template_batches():
    scheduler = BatchScheduler(2)
    assert scheduler.create_equation_batches([[i] for i in range(5)]) == [[0, 1], [2, 3], [4]]
    assert scheduler.create_equation_batches([]) == []
    assert BatchScheduler().create_template_batches([[1], [2], [3]], [7, 3, 7]) == [(3, [1]), (7, [0, 2])]
    assert scheduler.create_template_batches([[4], [1, 4], [4], [4], [2]], [1, 1, 0, 1, 1]) == [
        (0, [2]), (1, [0, 3]), (1, [1, 4])]
    assert scheduler.create_template_batches([], []) == []


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda s: s.order_equations([[1], [2]], [0]), "template_ids must have the same length as feature_sets"),
        (lambda s: s.create_equation_batches([[1]], [0, 1]), "template_ids must have the same length as feature_sets"),
        (lambda s: s.create_template_batches([[1]], []), "template_ids must have the same length as feature_sets"),
        (lambda s: s.create_batches([0, 0], [[1]], [[0]], [[0]]), "All inputs must have same length"),
        (lambda s: s.create_batches([0], [[1]], [[0]], [[0]], []), "ts_params must have same length as feature_sets"),
        (lambda s: s.create_batches([0], [[1] * 6], [[0] * 6], [[0] * 5]), "feature arity must be in [1, 5]"),
        (lambda s: s.create_batches([0], [[]], [[]], [[]]), "feature arity must be in [1, 5]"),
        (lambda s: s.create_batches([0], [[1]], [[0]], [[]]), "op/interactions lengths must match arity"),
        (lambda s: s.create_batches([0], [[1, 2]], [[0]], [[0]]), "op/interactions lengths must match arity"),
        (lambda s: s.create_batches([0], [[1, 2, 3]], [[0, 0, 0]], [[0]]), "op/interactions lengths must match arity"),
        # the first failing candidate decides
        (lambda s: s.create_batches([0, 0], [[1], [1] * 6], [[0], [0]], [[], [0]]),
         "op/interactions lengths must match arity"),
    ],
)
def test_batch_scheduler_errors(call, message):
    with pytest.raises(ValueError) as info:
        call(BatchScheduler())
    assert str(info.value) == message


def test_create_batches_groups_by_arity_and_chunks():
    scheduler = BatchScheduler()
    batches = scheduler.create_batches([1] * 200, [[i, i + 1000] for i in range(200)], [[0, 0]] * 200,
                                       [[0]] * 200)
    assert [(b[5], b[6], len(b[0]), len(b[1]), len(b[4])) for b in batches] == [
        (2, 96, 96, 192, 384), (2, 96, 96, 192, 384), (2, 8, 8, 16, 32)]
    mixed = scheduler.create_batches([3, 1, 3], [[1, 2, 3], [4], [5, 6, 7]], [[0, 1, 2], [3], [4, 5, 6]],
                                     [[7, 8], [9], [10, 11]])
    assert mixed == [
        ([1], [4], [3], [9], [0, 0, 0, 0], 1, 1),
        ([3, 3], [1, 2, 3, 5, 6, 7], [0, 1, 2, 4, 5, 6], [7, 8, 10, 11], [0] * 8, 3, 2),
    ]
    assert scheduler.create_batches([], [], [], []) == []


def test_create_batches_ts_params_and_cache_order():
    batches = BatchScheduler().create_batches(
        [0, 0, 0], [[8, 9], [1, 2], [8, 2]], [[0, 1], [2, 3], [4, 5]], [[6], [7], [8]],
        ts_params=[[1, 2], [3, 4, 5, 6, 7, 8], []])
    # features 8 and 2 appear twice; anchor 2 (smaller id) leads: [1, 2], then [8, 2], then [8, 9]
    assert batches == [([0, 0, 0], [1, 2, 8, 2, 8, 9], [2, 3, 4, 5, 0, 1], [7, 8, 6],
                        [3, 4, 5, 6, 0, 0, 0, 0, 1, 2, 0, 0], 2, 3)]


@pytest.mark.parametrize("kind", [5000, 4295])
def test_create_batches_saturates_template_id(kind):
    # kind × 1,000,000 + 1 exceeds 32 bits and saturates, so it orders after kind 7
    batches = BatchScheduler().create_batches([kind, 7], [[1], [1]], [[0], [0]], [[0], [0]])
    assert batches[0][0] == [7, kind]


# ---------------------------------------------------------------- OTSEncoder


class Xoshiro:
    def __init__(self, seed):
        state, words = seed, []
        for _ in range(4):
            state = (state + GOLDEN) & MASK64
            z = state
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
            words.append(z ^ (z >> 31))
        self.s = words

    def next(self):
        s = self.s
        rotl = lambda x, k: ((x << k) | (x >> (64 - k))) & MASK64
        result = (rotl((s[0] + s[3]) & MASK64, 23) + s[0]) & MASK64
        t = (s[1] << 17) & MASK64
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return result

    def below(self, bound):
        zone = ((bound << (32 - bound.bit_length())) & 0xFFFFFFFF) - 1
        while True:
            product = (self.next() >> 32) * bound
            if product & 0xFFFFFFFF <= zone:
                return product >> 32


def reference_encoding(categories, targets, seed, prior=0.5, prior_weight=1.0):
    f32 = np.float32
    order = list(range(len(categories)))
    rng = Xoshiro(seed)
    for i in range(len(order) - 1, 0, -1):
        j = rng.below(i + 1)
        order[i], order[j] = order[j], order[i]
    running, out = {}, [f32(0)] * len(categories)
    weighted = f32(prior) * f32(prior_weight)
    for row in order:
        s, c = running.get(categories[row], (f32(0), 0))
        out[row] = (weighted + s) / (f32(prior_weight) + f32(c))
        running[categories[row]] = (s + f32(targets[row]), c + 1)
    return out


@pytest.fixture(scope="module")
def column():
    rng = np.random.default_rng(5)
    return rng.integers(0, 12, 300).tolist(), rng.random(300).astype(np.float32).tolist()


@pytest.mark.parametrize("seed,prior,weight", [(42, 0.5, 1.0), (0, 0.2, 3.0), (2**64 - 1, 0.9, 0.5)])
def test_single_permutation_matches_reference(column, seed, prior, weight):
    categories, targets = column
    encoder = OTSEncoder(prior, weight, seed, n_permutations=1)
    expected = [float(v) for v in reference_encoding(categories, targets, seed, prior, weight)]
    assert encoder.fit_transform(categories, targets) == expected


def test_permutations_are_averaged_in_order(column):
    categories, targets = column
    seed = 1234
    singles = [np.array(OTSEncoder(seed=(seed + p * GOLDEN) & MASK64, n_permutations=1)
                        .fit_transform(categories, targets), dtype=np.float32) for p in range(3)]
    expected = ((singles[0] + singles[1]) + singles[2]) * np.float32(np.float32(1) / np.float32(3))
    assert OTSEncoder(seed=seed, n_permutations=3).fit_transform(categories, targets) == expected.tolist()
    assert (OTSEncoder(seed=seed, n_permutations=0).fit_transform(categories, targets)
            == singles[0].tolist())


def test_encoder_worked_example_and_learned_statistics():
    encoder = OTSEncoder(n_permutations=1)
    assert encoder.transform([1, 2]) == [0.5, 0.5]
    assert encoder.n_categories() == 0
    encoded = encoder.fit_transform([3, 7, 3], [1.0, 0.0, 1.0])
    assert encoded[1] == 0.5
    assert sorted([encoded[0], encoded[2]]) == [0.5, 0.75]
    assert encoder.n_categories() == 2
    # learned: 3 → (2.0, 2), 7 → (0.0, 1)
    assert encoder.transform([3, 7, 99]) == [float(np.float32(2.5) / np.float32(3)), 0.25, 0.5]
    assert encoder.get_prior() == 0.5
    assert encoder.fit_transform([], []) == []
    assert encoder.n_categories() == 0
    assert OTSEncoder(n_permutations=4).fit_transform([], []) == []


def test_encoder_unseen_category_is_prior_even_without_weight():
    encoder = OTSEncoder(prior=0.25, prior_weight=0.0)
    encoder.fit_transform([1, 1], [1.0, 0.0])
    assert encoder.transform([2]) == [0.25]
    assert encoder.transform([1]) == [0.5]


def test_encoder_length_mismatch():
    encoder = OTSEncoder()
    encoder.fit_transform([1], [1.0])
    with pytest.raises(ValueError) as info:
        encoder.fit_transform([1, 2], [1.0])
    assert str(info.value) == "categories and targets must have same length"
    assert encoder.n_categories() == 1


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="sanitizer allocators inflate peak memory")
def test_million_row_fit_keeps_memory_flat():
    body = """
    import resource
    import numpy as np
    rng = np.random.default_rng(0)
    categories = rng.integers(0, 1000, 1_000_000).tolist()
    targets = rng.random(1_000_000).astype(np.float32).tolist()
    encoder = tarnix_py.OTSEncoder(n_permutations=64)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    encoded = encoder.fit_transform(categories, targets)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps([len(encoded), (after - before) / 1024]))
    """
    script = textwrap.dedent(body).replace("import resource", "import json, resource, tarnix_py", 1)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(tarnix_py.__file__))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    rows, grown_mb = json.loads(result.stdout)
    assert rows == 1_000_000
    # inputs, output list and a few per-row buffers, independent of the 64 permutations
    assert grown_mb < 160


# ---------------------------------------------------------------- DataQualityAnalyzer

NAN, INF = float("nan"), float("inf")


def two_valued(first, n=1000):
    return [1.0] * first + [2.0] * (n - first)


@pytest.mark.parametrize(
    "values,kind,unique,recommendation",
    [
        ([3.5] * 10, "constant", 1, "DROP: Constant feature provides no information"),
        ([1.0, 1.0000001, 1.0], "constant", 1, "DROP: Constant feature provides no information"),
        ([NAN, INF], "constant", 0, "DROP: Constant feature provides no information"),
        ([], "constant", 0, "Empty feature - remove"),
        ([float(i) for i in range(10)], "unique_id", 10,
         "ID COLUMN: Each value unique - use for indexing, not modeling"),
        ([float(i) for i in range(9)] + [NAN], "categorical", 9,
         "CATEGORICAL: 9 unique values - consider encoding"),
        (two_valued(500), "categorical", 2, "CATEGORICAL: 2 unique values - consider encoding"),
        (two_valued(600), "low_variance", 2, "CONSIDER DROP: Very low variance (entropy=0.097)"),
        ([float(i % 40) for i in range(1000)], "categorical", 40,
         "CATEGORICAL: 40 unique values - consider encoding"),
        ([float(i % 60) for i in range(1000)], "normal", 60, "KEEP: Good variance for modeling"),
        ([float(i) for i in range(97)] + [0.0, 1.0, 2.0], "high_cardinality", 97,
         "HIGH CARDINALITY: Possible ID/datetime - investigate before using"),
    ],
)
def test_entropy_classes(values, kind, unique, recommendation):
    [(index, entropy, unique_count, ratio, type_text, text)] = DataQualityAnalyzer().analyze_entropy([values])
    assert (index, type_text, unique_count, text) == (0, kind, unique, recommendation)
    if values:
        assert ratio == pytest.approx(unique / len(values), rel=1e-6)


def test_entropy_values_and_thresholds():
    [(_, even, *_), (_, skewed, *_)] = DataQualityAnalyzer().analyze_entropy([two_valued(500), two_valued(600)])
    assert even == pytest.approx(1 / math.log2(1000), rel=1e-5)
    assert skewed < 0.1 <= even
    strict = DataQualityAnalyzer(low_entropy_threshold=0.2, high_cardinality_ratio=0.01, categorical_max=1)
    assert [r[4] for r in strict.analyze_entropy([two_valued(500), [float(i % 5) for i in range(10)]])] == [
        "low_variance", "high_cardinality"]


MIXED = [
    [1.0, 1.0, 1.0, 1.0, 1.0, 1.0],   # constant
    [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],   # unique id
    [1.0, 2.0, 1.0, 2.0, 1.0, 2.0],   # categorical
    [1.0, 2.0, 3.0, 4.0, 5.0, 5.0],   # high cardinality (5/6 > 0.8)
    [NAN, 2.0, INF, -INF, NAN, 2.0],  # constant: one finite bucket
]


def test_feature_selections():
    analyzer = DataQualityAnalyzer(high_cardinality_ratio=0.8)
    assert analyzer.get_features_to_drop(MIXED) == [0, 4]
    assert analyzer.get_id_features(MIXED) == [1, 3]
    assert analyzer.get_categorical_features(MIXED) == [2]


def test_nan_inf_analysis_and_cleaning():
    analyzer = DataQualityAnalyzer()
    assert analyzer.analyze_nan_inf(MIXED) == (30, 2, 1, 1)
    assert analyzer.analyze_nan_inf([]) == (0, 0, 0, 0)
    data = [[NAN, 1.0, INF, -INF, 2.0], [NAN, INF], []]
    assert analyzer.clean_nan_inf(data, -1.0, 9.0) == [[-1.0, 1.0, 9.0, 9.0, 2.0], [-1.0, 9.0], []]
    assert analyzer.clean_nan_inf_mean(data) == [[1.5, 1.0, 1.5, 1.5, 2.0], [0.0, 0.0], []]
    assert analyzer.clean_nan_inf_mean([[0.1, 0.2, NAN]])[0][2] == float(np.float32(
        (np.float32(0.1) + np.float32(0.2)) / np.float32(2)))


@pytest.mark.parametrize(
    "data,expected",
    [
        ([], (False, 0, 0, 0, [], [])),
        ([[1.0, 2.0], [3.0, 4.0]], (False, 0, 2, 2, [], [])),
        ([[1.0, NAN, 3.0], [INF, 2.0, 3.0], [NAN, NAN, 0.0]], (True, 3, 1, 1, [0, 2], [0, 1])),
        # NaNs beyond the first feature's length count for their feature but have no row
        ([[1.0, 2.0], [3.0, 4.0, NAN, NAN]], (True, 2, 2, 1, [1], [])),
        ([[1.0, 2.0, 3.0], [NAN]], (True, 1, 2, 1, [1], [0])),
    ],
)
def test_analyze_missing(data, expected):
    assert DataQualityAnalyzer().analyze_missing(data) == expected


def test_check_alignment():
    analyzer = DataQualityAnalyzer()
    assert analyzer.check_alignment([[1.0] * 4, [2.0] * 4]) == 4
    assert analyzer.check_alignment([]) == 0
    with pytest.raises(ValueError) as info:
        analyzer.check_alignment([[0.0] * 4, [0.0] * 4, [0.0] * 5, [0.0] * 4, [0.0] * 3])
    assert str(info.value) == "Misaligned features: feature 2: len 5, feature 4: len 3"


def test_full_report_text():
    analyzer = DataQualityAnalyzer(high_cardinality_ratio=0.8)
    assert analyzer.full_report(MIXED) == (
        "=== Data Quality Report ===\n"
        "Shape: 5 features \u00d7 6 samples\n"
        "\n"
        "ALIGNMENT: OK\n"
        "\n"
        "NaN/Inf Analysis:\n"
        "  NaN count: 2\n"
        "  Inf count: 1 (+) 1 (-)\n"
        "\n"
        "Missing Values:\n"
        "  Total missing: 2\n"
        "  Complete rows: 4/6\n"
        "  Complete features: 4/5\n"
        "\n"
        "Entropy Analysis:\n"
        "  Features to DROP: [0, 4]\n"
        "  ID columns: [1, 3]\n"
        "  Categorical: [2]\n"
    )
    empty = analyzer.full_report([])
    assert "Shape: 0 features \u00d7 0 samples\n\nALIGNMENT: OK\n" in empty
    assert "  Complete rows: 0/0\n" in empty and "  Features to DROP: []\n" in empty
    assert "ALIGNMENT: MISALIGNED!\n" in analyzer.full_report([[1.0, 2.0], [1.0], [NAN, NAN, NAN]])


def test_data_accepts_numpy_rows():
    data = np.array([[1.0, 2.0, 3.0], [4.0, 4.0, 4.0]], dtype=np.float64)
    assert DataQualityAnalyzer().get_features_to_drop(data) == [1]


# ---------------------------------------------------------------- parallel parts


def test_parallel_results_do_not_depend_on_worker_count():
    body = """
    import numpy as np
    rng = np.random.default_rng(11)
    categories = rng.integers(0, 300, 60_000).tolist()
    targets = rng.random(60_000).astype(np.float32).tolist()
    encoder = tarnix_py.OTSEncoder(seed=7, n_permutations=5)
    encoded = encoder.fit_transform(categories, targets)
    transformed = encoder.transform(list(range(400)) * 100)
    data = [(rng.integers(0, 1 + f % 97, 500) * 0.5).tolist() for f in range(2000)]
    entropy = tarnix_py.DataQualityAnalyzer().analyze_entropy(data)
    print(json.dumps([encoded, transformed, entropy, len(os.sched_getaffinity(0))]))
    """
    encoded, transformed, entropy, workers = run_on_one_cpu(body)
    assert workers == 1
    rng = np.random.default_rng(11)
    categories = rng.integers(0, 300, 60_000).tolist()
    targets = rng.random(60_000).astype(np.float32).tolist()
    encoder = OTSEncoder(seed=7, n_permutations=5)
    assert encoder.fit_transform(categories, targets) == encoded
    assert encoder.transform(list(range(400)) * 100) == transformed
    data = [(rng.integers(0, 1 + f % 97, 500) * 0.5).tolist() for f in range(2000)]
    assert [list(r) for r in DataQualityAnalyzer().analyze_entropy(data)] == entropy
