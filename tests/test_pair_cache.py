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
    first = cache.call("k", b"x1", b"y", lambda: ["first"])
    second = cache.call("k", b"x2", b"y", lambda: ["second"])
    assert second == ["second"]
    assert cache.call("k", b"x2", b"y", lambda: pytest.fail("hit expected")) is second
    assert cache.call("k", b"x2", b"z", lambda: ["third"]) == ["third"]
    assert cache.call("k", b"x1", b"y", lambda: ["first"]) is not first
    assert cache.stats() == (5, 1, 4, 1)


def test_release_reentering_clear_on_replacement(testing):
    cache = testing.PairResultCache()
    released = []

    def on_release():
        released.append(True)
        cache.clear()

    cache.call("k", b"x1", b"", lambda: [Releaser(on_release)])
    gc.collect()
    result = cache.call("k", b"x2", b"", lambda: ["new"])
    assert released == [True] and result == ["new"]
    assert cache.stats() == (0, 0, 0, 0)


def test_clear_during_computation_keeps_the_result(testing):
    cache = testing.PairResultCache()
    cache.call("other", b"", b"", lambda: ["other"])

    def compute():
        cache.clear()
        return ["mine"]

    result = cache.call("k", b"x", b"y", compute)
    assert result == ["mine"]
    assert cache.call("k", b"x", b"y", lambda: pytest.fail("hit expected")) is result


def test_failing_computation_stores_nothing(testing):
    cache = testing.PairResultCache()

    def fail():
        raise KeyError("boom")

    with pytest.raises(KeyError):
        cache.call("k", b"", b"", fail)
    assert cache.stats() == (1, 0, 1, 0)
    assert cache.call("k", b"", b"", lambda: ["again"]) == ["again"]
