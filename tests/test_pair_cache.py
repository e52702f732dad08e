import gc

import numpy as np
import pytest

MASK = (1 << 64) - 1
PRIME = 0x100000001B3


def reference_digests(data: bytes):
    a, b = 0x14650FB0739D0383, 0x9E3778B97F4A7DA6
    for c in data:
        a = ((a ^ c) * PRIME) & MASK
        b = ((b ^ (((b << 6) + 0x9E3779B97F4A7C15 + (b >> 2) + c) & MASK)) * PRIME) & MASK
    return a, b


def reference_digest_key(array: np.ndarray) -> bytes:
    a, b = reference_digests(array.tobytes())
    shape = "".join(f"{d}," for d in array.shape)
    return (f"ndim={array.ndim};itemsize={array.itemsize};shape={shape};"
            f"nbytes={array.nbytes};digest_a={a};digest_b={b}").encode()


class Releaser:
    """Runs a callback when the cache lets go of it."""

    def __init__(self, on_release):
        self.on_release = on_release

    def __del__(self):
        self.on_release()


def test_digests_of_known_bytes():
    assert reference_digests(b"") == (1469598103934665603, 11400713719811571110)
    assert reference_digests(b"abc") == (16242233503745875709, 3753097402276396762)


@pytest.mark.parametrize(
    "array",
    [
        np.frombuffer(b"abc", dtype=np.uint8),
        np.zeros(0, dtype=np.uint8),
        np.zeros((0, 3)),
        np.arange(8, dtype=np.float64).reshape(4, 2),
        np.array([-1, 0, 7], dtype=np.int64),
    ],
)
def test_array_digest_key(testing, array):
    assert testing.pair_array_digest_key(array) == reference_digest_key(array)


def test_array_digest_key_of_abc_in_full(testing):
    assert testing.pair_array_digest_key(np.frombuffer(b"abc", dtype=np.uint8)) == (
        b"ndim=1;itemsize=1;shape=3,;nbytes=3;"
        b"digest_a=16242233503745875709;digest_b=3753097402276396762")


@pytest.mark.parametrize(
    "names, key",
    [(["a", "bc"], b"1:a|2:bc|"), ([], b""), (["", "\u00e9|x"], b"0:|4:\xc3\xa9|x|")],
)
def test_join_col_key(testing, names, key):
    assert testing.pair_join_col_key(names) == key


def test_digest_collision_is_a_miss(testing):
    cache = testing.PairResultCache()
    first = cache.call("k", b"x1", b"y", lambda *copies: ["first"])
    second = cache.call("k", b"x2", b"y", lambda *copies: ["second"])
    assert second == ["second"]
    assert cache.call("k", b"x2", b"y", lambda *copies: pytest.fail("hit expected")) is second
    assert cache.call("k", b"x2", b"z", lambda *copies: ["third"]) == ["third"]
    assert cache.call("k", b"x1", b"y", lambda *copies: ["first"]) is not first
    assert cache.stats() == (5, 1, 4, 1)


def test_release_reentering_clear_on_replacement(testing):
    cache = testing.PairResultCache()
    released = []

    def on_release():
        released.append(True)
        cache.clear()

    cache.call("k", b"x1", b"", lambda *copies: [Releaser(on_release)])
    gc.collect()
    result = cache.call("k", b"x2", b"", lambda *copies: ["new"])
    assert released == [True] and result == ["new"]
    assert cache.stats() == (0, 0, 0, 0)


def test_clear_during_computation_keeps_the_result(testing):
    cache = testing.PairResultCache()
    cache.call("other", b"", b"", lambda *copies: ["other"])

    def compute(x, y):
        cache.clear()
        return ["mine"]

    result = cache.call("k", b"x", b"y", compute)
    assert result == ["mine"]
    assert cache.call("k", b"x", b"y", lambda *copies: pytest.fail("hit expected")) is result


STATS_KEYS = ["select_requests", "select_hits", "select_misses", "select_entries",
              "score_requests", "score_hits", "score_misses", "score_entries"]
NAMES = ["a", "b", "c"]


@pytest.fixture
def data(rng):
    # Values exact in float32, so a float32 copy converts back to the same bytes.
    X = rng.normal(size=(30, 3)).astype(np.float32).astype(np.float64)
    y = (X[:, 0] * X[:, 1] > 0).astype(np.int64)
    return X, y


def nonzero_stats(cache):
    stats = cache.stats()
    assert list(stats) == STATS_KEYS
    return {k: v for k, v in stats.items() if v}


def test_repeated_score_call_returns_the_stored_tuple(core, data):
    X, y = data
    cache = core.AugmentedPairCache()
    first = cache.score_pair_candidates(X, y, NAMES)
    assert first == core.score_pair_candidates_bounded(X, y, NAMES, -1)
    assert cache.score_pair_candidates(X, y, NAMES, top_k=-1) is first
    assert cache.stats() == dict(zip(STATS_KEYS, [0, 0, 0, 0, 2, 1, 1, 1]))


def test_repeated_select_call_returns_the_stored_list(core, data):
    X, y = data
    cache = core.AugmentedPairCache()
    first = cache.select_interaction_information_features(X, y, NAMES, 2)
    assert first == core.select_interaction_information_features(X, y, NAMES, 2, None)
    assert cache.select_interaction_information_features(X, y, NAMES, 2, None) is first
    assert cache.stats() == dict(zip(STATS_KEYS, [2, 1, 1, 1, 0, 0, 0, 0]))


def _changed_value(X, y):
    X = X.copy()
    X[4, 2] = np.nextafter(X[4, 2], np.inf)
    return X, y


@pytest.mark.parametrize(
    "variant, hit",
    [
        (lambda X, y, names, k: (X.astype(np.float32), y, names, k), True),
        (lambda X, y, names, k: (np.asfortranarray(X), y.astype(np.int32), names, k), True),
        (lambda X, y, names, k: (X.tolist(), y.tolist(), tuple(names), k), True),
        (lambda X, y, names, k: (*_changed_value(X, y), names, k), False),
        (lambda X, y, names, k: (X, 1 - y, names, k), False),
        (lambda X, y, names, k: (X, y, ["a", "b", "d"], k), False),
        (lambda X, y, names, k: (X, y, ["b", "a", "c"], k), False),
        (lambda X, y, names, k: (X, y, names, k + 1), False),
        (lambda X, y, names, k: (X[:, :2].copy(), y, names[:2], k), False),
    ],
    ids=["float32", "layout-and-dtype", "lists", "value", "labels", "name", "swapped-names",
         "parameter", "shape"],
)
@pytest.mark.parametrize("method", ["score", "select"])
def test_key_is_exact_over_converted_inputs(core, data, variant, hit, method):
    X, y = data
    cache = core.AugmentedPairCache()
    call = (cache.score_pair_candidates if method == "score"
            else cache.select_interaction_information_features)
    first = call(X, y, NAMES, 5)
    second = call(*variant(X, y, NAMES, 5))
    assert (second is first) == hit
    stats = cache.stats()
    assert (stats[f"{method}_hits"], stats[f"{method}_entries"]) == ((1, 1) if hit else (0, 2))


@pytest.mark.parametrize("partner", [0, 1, -1, np.int64(1)])
def test_partner_size_none_and_values_are_separate_keys(core, data, partner):
    X, y = data
    cache = core.AugmentedPairCache()
    cache.select_interaction_information_features(X, y, NAMES, 3)
    cache.select_interaction_information_features(X, y, NAMES, 3, partner)
    cache.select_interaction_information_features(X, y, NAMES, 3, int(partner))
    assert nonzero_stats(cache) == {"select_requests": 3, "select_hits": 1, "select_misses": 2,
                               "select_entries": 2}


class ChangingIndex:
    """An int-like whose value grows every time it is read."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        self.value += 1
        return self.value - 1


def test_partner_size_is_read_once(core):
    # Labels are x1 xor x2; only a pool holding column 2 scores the pair (1, 2).
    x = np.array([[0, 0], [0, 1], [1, 0], [1, 1]] * 2, dtype=np.float64)
    X = np.column_stack([np.arange(8.0), x])
    y = (x[:, 0] != x[:, 1]).astype(np.int64)
    cache = core.AugmentedPairCache()
    got = cache.select_interaction_information_features(X, y, NAMES, 3, ChangingIndex(1))
    assert got == core.select_interaction_information_features(X, y, NAMES, 3, 1)
    assert got != core.select_interaction_information_features(X, y, NAMES, 3, 2)
    assert cache.select_interaction_information_features(X, y, NAMES, 3, 1) is got


@pytest.mark.parametrize("method", ["score", "select"])
def test_failing_computation_counts_a_miss_and_stores_nothing(core, data, method):
    X, y = data
    cache = core.AugmentedPairCache()
    call = (cache.score_pair_candidates if method == "score"
            else cache.select_interaction_information_features)
    for _ in range(2):
        with pytest.raises(ValueError, match=r"^X and y row counts do not match\.$"):
            call(X, y[:-1], NAMES, 2)
    with pytest.raises(ValueError, match=r"^col_names length does not match X columns\.$"):
        call(X, y, NAMES[:2], 2)
    assert nonzero_stats(cache) == {f"{method}_requests": 3, f"{method}_misses": 3}


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([1.0, 2.0], [0, 1], ["a"], 2), ValueError, r"^X must be a 2D array\.$"),
        (([[1.0, 2.0]], [[0]], ["a", "b"], 2), ValueError, r"^y must be a 1D array\.$"),
        (([[1.0, 2.0]], 0, ["a", "b"], 2), ValueError, r"^y must be a 1D array\.$"),
    ],
)
@pytest.mark.parametrize("method", ["score", "select"])
def test_dimension_errors_count_nothing(core, args, error, message, method):
    cache = core.AugmentedPairCache()
    call = (cache.score_pair_candidates if method == "score"
            else cache.select_interaction_information_features)
    with pytest.raises(error, match=message):
        call(*args)
    assert nonzero_stats(cache) == {}


@pytest.mark.parametrize("aug", [0, 2])
def test_unconvertible_partner_size_counts_nothing(core, data, aug):
    X, y = data
    cache = core.AugmentedPairCache()
    with pytest.raises(RuntimeError):
        cache.select_interaction_information_features(X, y, NAMES, aug, "3")
    assert nonzero_stats(cache) == {}


def test_clear_zeroes_everything_and_forgets_entries(core, data):
    X, y = data
    cache = core.AugmentedPairCache()
    first = cache.score_pair_candidates(X, y, NAMES, 2)
    cache.score_pair_candidates(X, y, NAMES, 2)
    cache.select_interaction_information_features(X, y, NAMES, 2)
    assert cache.clear() is None
    assert cache.stats() == dict.fromkeys(STATS_KEYS, 0)
    again = cache.score_pair_candidates(X, y, NAMES, 2)
    assert again is not first and again == first
    assert nonzero_stats(cache) == {"score_requests": 1, "score_misses": 1, "score_entries": 1}


def test_clear_from_a_stored_objects_del(core, data):
    X, y = data
    cache = core.AugmentedPairCache()
    released = []

    def on_release():
        released.append(True)
        cache.clear()
        cache.score_pair_candidates(X, y, NAMES, 1)

    cache.select_interaction_information_features(X, y, NAMES, 2).append(Releaser(on_release))
    cache.score_pair_candidates(X, y, NAMES, 0)
    gc.collect()
    cache.clear()
    assert released == [True]
    # The re-entrant call ran after both maps were emptied.
    assert nonzero_stats(cache) == {"score_requests": 1, "score_misses": 1, "score_entries": 1}


def test_destroying_the_cache_releases_its_results(core, data):
    X, y = data
    cache = core.AugmentedPairCache()
    released = []
    cache.score_pair_candidates(X, y, NAMES)[0].append(Releaser(lambda: released.append(True)))
    gc.collect()
    del cache
    gc.collect()
    assert released == [True]


def test_two_threads_on_one_cache_get_their_own_results(core, rng):
    import threading

    datasets = []
    for _ in range(2):
        X = rng.normal(size=(300, 6))
        y = (X[:, 0] + X[:, 1] * X[:, 2] > 0).astype(np.int64)
        datasets.append((X, y, list("uvwxyz")))
    expected = [core.score_pair_candidates_bounded(X, y, names, 3) for X, y, names in datasets]
    cache = core.AugmentedPairCache()
    start = threading.Barrier(2)
    failures = []

    def worker(index):
        X, y, names = datasets[index]
        start.wait()
        for step in range(20):
            got = cache.score_pair_candidates(X, y, names, 3)
            if got != expected[index]:
                failures.append((index, step))
            if step % 3 == index:
                cache.clear()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    stats = cache.stats()
    assert stats["score_requests"] == stats["score_hits"] + stats["score_misses"]


@pytest.mark.parametrize("method", ["score", "select"])
def test_writes_into_x_during_a_miss_never_reach_a_later_hit(core, rng, method):
    """Another thread rewrites X while a miss computes (the computation runs
    without the interpreter lock) and restores it afterwards: the entry must
    hold the result of the bytes it is stored with, so the clean call that
    hits it gets what a fresh computation gives."""
    import threading

    n, p = (4000, 16) if method == "score" else (20000, 8)
    original = rng.normal(size=(n, p))
    other = rng.normal(size=(n, p))
    y = (original[:, 0] * original[:, 1] > 0).astype(np.int64)
    names = [f"c{j}" for j in range(p)]
    cache = core.AugmentedPairCache()
    if method == "score":
        fresh = core.score_pair_candidates_bounded(original.copy(), y, names, 10)
        call = lambda X: cache.score_pair_candidates(X, y, names, 10)  # noqa: E731
    else:
        fresh = core.select_interaction_information_features(original.copy(), y, names, p)
        call = lambda X: cache.select_interaction_information_features(X, y, names, p)  # noqa: E731
    X = original.copy()
    go, stop, writes = threading.Event(), threading.Event(), []

    def writer():
        go.wait()
        while not stop.is_set():
            X[:] = other
            X[:] = original
            writes.append(1)

    thread = threading.Thread(target=writer)
    thread.start()
    go.set()
    try:
        during = call(X)
    finally:
        stop.set()
        thread.join()
    assert writes and np.array_equal(X, original)
    assert during == fresh
    later = call(X)
    assert later is during and later == fresh
    assert cache.stats()[f"{method}_hits"] == 1
