"""Fused L = 1 benchmark: prepare_and_mine_l1 against the staged pipeline.

The general fused path on an n x 50 table is timed in one run against the
staged prepare_transactions -> mine_patterns(L = 1) -> build_train_matrix
pipeline on the same data, and against one pass over the input (X.sum()),
and printed as ratios. Not a test: nothing is asserted.

    DALMEK_BUILD_DIR=build .venv/bin/python bench/bench_l1_fused.py [rows ...]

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
G = 0.0
SEED = 20240607


def make_data(n, rng):
    X = rng.normal(size=(n, N_COLS))
    signal = X[:, 0] + 0.8 * X[:, 1] - 0.5 * X[:, 3]
    y = (signal + rng.normal(scale=0.7, size=n) > 0).astype(np.int64)
    return X, y


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def fused(X, y, masks):
    r = core.prepare_and_mine_l1(X, y, B, None, masks, masks, None, K=K, G=G)
    return r.get_coo()


def staged(X, y, masks):
    td = core.prepare_transactions(X, y, B, None, masks, masks, None)
    patterns = core.mine_patterns(td, y, 2, K, 1, G)
    return core.build_train_matrix(td, patterns)


def run(n):
    X, y = make_data(n, np.random.default_rng(SEED))
    X32 = X.astype(np.float32)
    masks = np.zeros(N_COLS, np.uint8)
    t_sum, _ = timed(X.sum)
    t_fused, coo_fused = timed(lambda: fused(X, y, masks))
    t_f32, _ = timed(lambda: fused(X32, y, masks))
    t_staged, coo_staged = timed(lambda: staged(X, y, masks))
    print(f"rows={n} cols={N_COLS} B={B} K={K}")
    print(f"  X.sum()                 {t_sum:8.3f} s")
    print(f"  fused float64           {t_fused:8.3f} s   x{t_fused / t_sum:8.1f} of X.sum()")
    print(f"  fused float32           {t_f32:8.3f} s   x{t_f32 / t_sum:8.1f} of X.sum()")
    print(f"  staged pipeline         {t_staged:8.3f} s   x{t_staged / t_sum:8.1f} of X.sum()")
    print(f"  fused / staged          {t_fused / t_staged:8.3f}")
    print(f"  non-zeros fused/staged  {coo_fused[0].size} / {coo_staged[0].size}")


if __name__ == "__main__":
    for arg in sys.argv[1:] or ["1000000"]:
        run(int(arg))
