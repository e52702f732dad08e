"""L = 2 mining on a prepared 100k x 50 table: one thread against all threads.

Prints the wall time of mine_patterns_l2 (best of a few runs) at 1 thread and
at the OpenMP maximum, and their ratio. The two results must be identical.

The record comes from prepare_transactions when the module has it; otherwise
it is built from the same synthetic table with the factory constructor
(quantile bins per column, each bin an item whose utility is the lift of its
class-1 rate), which stands in for it until preparation is available.
"""

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.environ.get("DALMEK_BUILD_DIR", "build"))
import _dalmek_core as core  # noqa: E402

N_ROWS, N_COLS, BINS, K, G, REPEATS = 100_000, 50, 5, 200, 0.0, 3


def synthetic_table(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N_ROWS, N_COLS))
    logits = X[:, 0] * X[:, 1] + 0.5 * X[:, 2] - 0.3 * X[:, 3] ** 2
    y = (logits + rng.normal(scale=0.5, size=N_ROWS) > 0).astype(np.int64)
    return X, y


def prepared_record(X, y):
    zeros = np.zeros(N_COLS, dtype=np.uint8)
    return core.prepare_transactions(X, y, BINS, None, zeros, zeros, None)


def factory_record(X, y):
    edges = np.quantile(X, np.linspace(0, 1, BINS + 1)[1:-1], axis=0)
    codes = np.stack([np.searchsorted(edges[:, j], X[:, j], side="right") for j in range(N_COLS)], 1)
    base = y.mean()
    item_of = {}
    utility = {}
    for j in range(N_COLS):
        for b in range(BINS):
            rate = y[codes[:, j] == b].mean()
            if rate > base:
                item_of[j, b] = len(item_of) + 1
                utility[j, b] = round(float(rate / base - 1.0), 6)
    rows = [
        [(item_of[j, b], utility[j, b]) for j, b in enumerate(row) if (j, b) in item_of] or [(-1, 0.0)]
        for row in codes.tolist()
    ]
    item_col = [j for (j, _b) in sorted(item_of, key=item_of.get)]
    return core.TransactionDataCpp(rows, len(item_of), item_col)


def best_time(td, y):
    best, result = float("inf"), None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = core.mine_patterns_l2(td, y, 2, K, G)
        best = min(best, time.perf_counter() - start)
    return best, [(p.items, p.utility, p.ig) for p in result]


def main():
    X, y = synthetic_table()
    try:
        td, source = prepared_record(X, y), "prepare_transactions"
    except (AttributeError, RuntimeError):
        td, source = factory_record(X, y), "factory constructor (prepare_transactions unavailable)"
    n_items = len(td.item_twu)
    all_threads = core.openmp_get_max_threads()
    try:
        core.openmp_set_num_threads(1)
        serial, serial_result = best_time(td, y)
        core.openmp_set_num_threads(all_threads)
        parallel, parallel_result = best_time(td, y)
    finally:
        core.openmp_set_num_threads(all_threads)
    assert serial_result == parallel_result, "thread count changed the result"
    print(f"record: {source}, {N_ROWS} rows, {n_items} items; K={K}, G={G}")
    print(f"1 thread: {serial:.3f} s   {all_threads} threads: {parallel:.3f} s")
    print(f"speed-up: {serial / parallel:.2f}x")


if __name__ == "__main__":
    main()
