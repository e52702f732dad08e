"""Pair feature transform and the result cache.

The transform (200k rows, 60 features over 15 source pairs) is timed against a
NumPy computation of the same columns and against a floor of one pass over X.
The cache's score method is timed on a miss and on a hit (a hit digests X and
y once, so it is compared with one pass over their bytes). Printed as ratios;
not a test: nothing is asserted.

    DALMEK_BUILD_DIR=build .venv/bin/python bench/bench_pair_transform_cache.py
"""
import numpy as np

from support import best_time, core

REPEATS = 5
OPS = [np.multiply, lambda a, b: np.abs(a - b), np.add, np.subtract]


def numpy_transform(X, left, right, ops, refs, means, scales):
    out = np.empty((X.shape[0], len(left)), dtype=np.float32)
    with np.errstate(all="ignore"):
        for f in range(len(left)):
            a, b = X[:, left[f]], X[:, right[f]]
            v = OPS[ops[f]](a, b)
            v = np.where(np.isfinite(a) & np.isfinite(b) & np.isfinite(v), v, refs[f])
            out[:, f] = (v - means[f]) / scales[f]
    return out


def bench_transform(rng):
    X = rng.normal(size=(200_000, 20))
    X[rng.random(X.shape) < 0.02] = np.nan
    pairs = [(i, (3 * i + 1) % 20) for i in range(15)]
    left = np.repeat([p[0] for p in pairs], 4).astype(np.int64)
    right = np.repeat([p[1] for p in pairs], 4).astype(np.int64)
    ops = np.tile(np.arange(4), 15).astype(np.int8)
    refs, means, scales = rng.normal(size=60), rng.normal(size=60), rng.uniform(0.5, 2, size=60)
    args = (X, left, right, ops, refs, means, scales)
    t_native, out = best_time(REPEATS, core.transform_pair_features, *args)
    t_numpy, ref = best_time(REPEATS, numpy_transform, *args)
    t_floor, _ = best_time(REPEATS, X.sum)
    assert np.array_equal(out, ref, equal_nan=True)
    print(f"transform 200000 x 60: native {t_native * 1e3:.1f} ms, "
          f"native/numpy {t_native / t_numpy:.3f}, native/one-pass {t_native / t_floor:.2f}")


def bench_cache(rng):
    X = rng.normal(size=(5_000, 12))
    y = (X[:, 0] * X[:, 1] > 0).astype(np.int64)
    names = [f"c{j}" for j in range(12)]
    cache = core.AugmentedPairCache()
    def miss():
        cache.clear()
        return cache.score_pair_candidates(X, y, names, 20)

    t_miss, _ = best_time(3, miss)
    t_hit, _ = best_time(REPEATS, cache.score_pair_candidates, X, y, names, 20)
    t_floor, _ = best_time(REPEATS, lambda: (bytes(X.data), bytes(y.data)))
    print(f"cache score 5000 x 12: miss {t_miss * 1e3:.1f} ms, hit {t_hit * 1e3:.3f} ms, "
          f"hit/miss {t_hit / t_miss:.4f}, hit/one-copy {t_hit / t_floor:.2f}")


if __name__ == "__main__":
    rng = np.random.default_rng(7)
    bench_transform(rng)
    bench_cache(rng)
