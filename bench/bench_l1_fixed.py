"""Fixed-bin L = 1 benchmark: prepare_and_mine_l1_fixed_numeric.

On an n x 50 table in float64 and float32, the fixed-bin path is timed at one
thread and at all threads, against the general fused path (prepare_and_mine_l1,
which runs on the calling thread) and against one pass over the input
(X.sum()), in one run, printed as ratios. Each timing is the best of a few
repeats. Not a test: nothing is asserted.

    DALMEK_BUILD_DIR=build .venv/bin/python bench/bench_l1_fixed.py [rows ...]

The default is 1000000 rows; give a smaller count for a quick run.
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.abspath(os.environ.get("DALMEK_BUILD_DIR", "build")))

import _dalmek_core as core  # noqa: E402

N_COLS = 50
B = 10
K = 200
REPEATS = 3
SEED = 20240611


def make_data(n, rng):
    X = rng.normal(size=(n, N_COLS))
    signal = X[:, 0] + 0.8 * X[:, 1] - 0.5 * X[:, 3]
    y = (signal + rng.normal(scale=0.7, size=n) > 0).astype(np.int64)
    return X, y


def best_of(fn):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def fixed(X, y, no_int):
    return core.prepare_and_mine_l1_fixed_numeric(X, y, B, None, no_int, K=K)


def general(X, y, no_int):
    return core.prepare_and_mine_l1(X, y, B, None, no_int, no_int, None, K=K)


def line(label, t, t_sum, t_general=None):
    text = f"    {label:18s} {t:8.3f} s   x{t / t_sum:7.1f} of X.sum()"
    if t_general is not None:
        text += f"   general/fixed x{t_general / t:5.1f}"
    print(text)


def run(n):
    X64, y = make_data(n, np.random.default_rng(SEED))
    no_int = np.zeros(N_COLS, np.uint8)
    all_threads = core.openmp_get_max_threads()
    print(f"rows={n} cols={N_COLS} B={B} K={K} threads=1/{all_threads} (best of {REPEATS})")
    for X in (X64, X64.astype(np.float32)):
        t_sum = best_of(X.sum)
        t_general = best_of(lambda: general(X, y, no_int))
        core.openmp_set_num_threads(1)
        t_fixed_1 = best_of(lambda: fixed(X, y, no_int))
        core.openmp_set_num_threads(all_threads)
        t_fixed_all = best_of(lambda: fixed(X, y, no_int))
        print(f"  {X.dtype}")
        print(f"    X.sum()            {t_sum:8.3f} s")
        line("general", t_general, t_sum)
        line("fixed, 1 thread", t_fixed_1, t_sum, t_general)
        line(f"fixed, {all_threads} threads", t_fixed_all, t_sum, t_general)
    r = fixed(X64, y, no_int)
    print(f"  patterns={len(r.patterns)} non-zeros={r.get_coo()[0].size}")


if __name__ == "__main__":
    for arg in sys.argv[1:] or ["1000000"]:
        run(int(arg))
