"""L = 2 mining on a prepared 100k x 50 table: one thread against all threads.

Prints the wall time of mine_patterns_l2 (best of a few runs) at 1 thread and
at the OpenMP maximum, and their ratio, with the EUCS pre-filter as the
environment leaves it and with it switched off. A prepared record takes the
row bitmaps, whose scan and pair phase run on the calling thread (the
pre-filter changes neither the work nor the result), so the ratio stays near
1; bench_l2_speed.py sets the times against the plain path. Results must not
depend on the thread count.

The record comes from prepare_transactions on a synthetic numeric table with
an interaction-driven label.
"""

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.environ.get("DALMEK_BUILD_DIR", "build"))
import _dalmek_core as core  # noqa: E402

N_ROWS, N_COLS, BINS, K, G, REPEATS = 100_000, 50, 5, 200, 0.0, 2


def synthetic_table(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N_ROWS, N_COLS))
    logits = X[:, 0] * X[:, 1] + 0.5 * X[:, 2] - 0.3 * X[:, 3] ** 2
    y = (logits + rng.normal(scale=0.5, size=N_ROWS) > 0).astype(np.int64)
    return X, y


def prepared_record(X, y):
    zeros = np.zeros(N_COLS, dtype=np.uint8)
    return core.prepare_transactions(X, y, BINS, None, zeros, zeros, None)


def best_time(td, y):
    best, result = float("inf"), None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = core.mine_patterns_l2(td, y, 2, K, G)
        best = min(best, time.perf_counter() - start)
    return best, [(p.items, p.utility, p.ig) for p in result]


def compare_threads(td, y, label):
    all_threads = core.openmp_get_max_threads()
    try:
        core.openmp_set_num_threads(1)
        serial, serial_result = best_time(td, y)
        core.openmp_set_num_threads(all_threads)
        parallel, parallel_result = best_time(td, y)
    finally:
        core.openmp_set_num_threads(all_threads)
    assert serial_result == parallel_result, "thread count changed the result"
    print(f"{label}: 1 thread {serial:.3f} s, {all_threads} threads {parallel:.3f} s, "
          f"ratio {serial / parallel:.2f}")


def main():
    X, y = synthetic_table()
    td = prepared_record(X, y)
    print(f"prepared record: {N_ROWS} rows x {N_COLS} columns, {len(td.item_twu)} items; K={K}, G={G}")
    compare_threads(td, y, "EUCS as configured")
    saved = os.environ.get("DALMEK_EUCS_ENABLE")
    os.environ["DALMEK_EUCS_ENABLE"] = "off"
    try:
        compare_threads(td, y, "EUCS off          ")
    finally:
        if saved is None:
            del os.environ["DALMEK_EUCS_ENABLE"]
        else:
            os.environ["DALMEK_EUCS_ENABLE"] = saved


if __name__ == "__main__":
    main()
