"""Fixed-bin L = 1 benchmark: prepare_and_mine_l1_fixed_numeric.

On an n x 50 table in float64 and float32, the fixed-bin path is timed at one
thread and at all threads, against the general fused path (prepare_and_mine_l1,
which runs on the calling thread) and against one pass over the input
(X.sum()), in one run, printed as ratios. Each timing is the best of a few
repeats. Not a test: nothing is asserted.

    DALMEK_BUILD_DIR=build .venv/bin/python bench/bench_l1_fixed.py [rows ...]

The default is 1000000 rows; give a smaller count for a quick run.
"""
import sys

import numpy as np

from support import best_time, core, linear_table, one_and_all_threads

N_COLS = 50
B = 10
K = 200
REPEATS = 3
SEED = 20240611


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
    X64, y = linear_table(n, N_COLS, np.random.default_rng(SEED))
    no_int = np.zeros(N_COLS, np.uint8)
    all_threads = core.openmp_get_max_threads()
    print(f"rows={n} cols={N_COLS} B={B} K={K} threads=1/{all_threads} (best of {REPEATS})")
    for X in (X64, X64.astype(np.float32)):
        t_sum, _ = best_time(REPEATS, X.sum)
        t_general, _ = best_time(REPEATS, general, X, y, no_int)
        (t_fixed_1, _), (t_fixed_all, _) = one_and_all_threads(REPEATS, fixed, X, y, no_int)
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
