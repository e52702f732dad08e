"""Fused L = 1 benchmark: prepare_and_mine_l1 against the staged pipeline.

The general fused path on an n x 50 table is timed in one run against the
staged prepare_transactions -> mine_patterns(L = 1) -> build_train_matrix
pipeline on the same data, and against one pass over the input (X.sum()),
and printed as ratios; then the fused path at 1 thread against all threads,
whose results must carry the same bits. Last, the fused path alone and
after the main road's stages in the same process (prepare_transactions,
mine_patterns with L = 2, build_train_matrix: a heap left as a fit leaves
it), each as its best time against X.sum() and its page faults per call
(resource.getrusage). Nothing else is asserted.

    DALMEK_BUILD_DIR=build .venv/bin/python bench/bench_l1_fused.py [rows ...]

The default is 1000000 rows; give a smaller count for a quick run.
"""
import resource
import sys

import numpy as np

from support import (core, linear_table, one_and_all_threads, pattern_key, prepared_record,
                     thread_ratio, timed)

N_COLS = 50
B = 10
K = 200
G = 0.0
SEED = 20240607
REPEATS = 3


def fused_result(X, y, masks):
    return core.prepare_and_mine_l1(X, y, B, None, masks, masks, None, K=K, G=G)


def fused(X, y, masks):
    return fused_result(X, y, masks).get_coo()


def fit_key(r):
    rows, cols = r.get_coo()
    return pattern_key(r.patterns), rows.tobytes(), cols.tobytes(), r.td.RIU


def thread_counts(X, y, masks, label):
    (serial, one), (parallel, many) = one_and_all_threads(REPEATS, fused_result, X, y, masks)
    assert fit_key(one) == fit_key(many), "the thread count changed the result"
    print("  " + thread_ratio(label, serial, parallel, core.openmp_get_max_threads()))


def staged(X, y):
    td = prepared_record(X, y, B)
    patterns = core.mine_patterns(td, y, 2, K, 1, G)
    return core.build_train_matrix(td, patterns)


def page_faults():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_minflt + usage.ru_majflt


def faults_and_time(X, y, masks):
    """Best time of REPEATS fused calls and the fewest page faults of one."""
    best, fewest = float("inf"), None
    for _ in range(REPEATS):
        before = page_faults()
        seconds, _ = timed(fused_result, X, y, masks)
        faults = page_faults() - before
        best = min(best, seconds)
        fewest = faults if fewest is None else min(fewest, faults)
    return best, fewest


def main_road_stages(X, y):
    td = prepared_record(X, y, B)
    core.build_train_matrix(td, core.mine_patterns(td, y, 2, K, 2, G))


def alone_and_after_stages(X, y, masks):
    t_sum = min(timed(X.sum)[0] for _ in range(REPEATS))
    for label in ("alone", "after stages"):
        if label != "alone":
            main_road_stages(X, y)
        seconds, faults = faults_and_time(X, y, masks)
        print(f"  fused {label:13s} {seconds:8.3f} s   x{seconds / t_sum:8.1f} of X.sum()   "
              f"{faults:8d} page faults a call")


def run(n):
    X, y = linear_table(n, N_COLS, np.random.default_rng(SEED))
    X32 = X.astype(np.float32)
    masks = np.zeros(N_COLS, np.uint8)
    t_sum, _ = timed(X.sum)
    t_fused, coo_fused = timed(fused, X, y, masks)
    t_f32, _ = timed(fused, X32, y, masks)
    t_staged, coo_staged = timed(staged, X, y)
    print(f"rows={n} cols={N_COLS} B={B} K={K}")
    print(f"  X.sum()                 {t_sum:8.3f} s")
    print(f"  fused float64           {t_fused:8.3f} s   x{t_fused / t_sum:8.1f} of X.sum()")
    print(f"  fused float32           {t_f32:8.3f} s   x{t_f32 / t_sum:8.1f} of X.sum()")
    print(f"  staged pipeline         {t_staged:8.3f} s   x{t_staged / t_sum:8.1f} of X.sum()")
    print(f"  fused / staged          {t_fused / t_staged:8.3f}")
    print(f"  non-zeros fused/staged  {coo_fused[0].size} / {coo_staged[0].size}")
    thread_counts(X, y, masks, "fused float64")
    thread_counts(X32, y, masks, "fused float32")
    alone_and_after_stages(X, y, masks)


if __name__ == "__main__":
    for arg in sys.argv[1:] or ["1000000"]:
        run(int(arg))
