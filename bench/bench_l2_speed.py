"""L = 2 mining at 100k x 50 (B = 10, K = 100, G = 0), all in one run.

Prints the wall time (best of a few runs) of mine_patterns(L = 2):
- on the prepared record (one utility per item), with EUCS at its defaults
  and switched off, against the plain path it replaced (plain scan and
  row-list intersections, from the test-only module), at 1 thread and at all
  threads, and with K = 10000, where the pair phase outweighs the scan;
- on the same rows with per-row utilities (factory record);
and, as yardsticks, one pass over X, np.sort(X, axis=0) and a few lines of
NumPy that count every pair's support, classes and utility from the rows as
a dense 0/1 matrix. Every result is checked against the plain path.
"""

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.environ.get("DALMEK_BUILD_DIR", "build"))
import _dalmek_core as core  # noqa: E402
import _dalmek_testing as testing  # noqa: E402

N_ROWS, N_COLS, B, K, G, REPEATS = 100_000, 50, 10, 100, 0.0, 5


def synthetic_table(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N_ROWS, N_COLS))
    logits = X[:, 0] * X[:, 1] + 0.5 * X[:, 2] - 0.3 * X[:, 3] ** 2
    y = (logits + rng.normal(scale=0.5, size=N_ROWS) > 0).astype(np.int64)
    return X, y


def best(fn, repeats=REPEATS):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def key(patterns):
    return [(tuple(p.items), repr(p.utility), repr(p.ig)) for p in patterns]


def one_hot(td):
    """The rows as a dense 0/1 float32 matrix, rows x items."""
    lengths = np.fromiter((len(row) for row in td.transactions), dtype=np.int64)
    ids = np.fromiter((i for row in td.transactions for i, _ in row), dtype=np.int64)
    M = np.zeros((len(lengths), len(td.item_twu)), dtype=np.float32)
    M[np.repeat(np.arange(len(lengths)), lengths), ids - 1] = 1.0
    return M


def numpy_pairs(M, y, item_iu):
    """Support, class counts and utility of every pair of items, dense."""
    support = M.T @ M
    ones = M[y == 1]
    class1 = ones.T @ ones
    return support * (item_iu[:, None] + item_iu[None, :]), class1


def per_row_record(td):
    """The same rows with each utility scaled slightly per row."""
    rng = np.random.default_rng(1)
    rows = [[(i, u * (1.0 + 0.01 * rng.random())) for i, u in row] for row in td.transactions]
    return core.TransactionDataCpp(rows, 0, list(td.item_col))


def with_eucs(value, fn):
    saved = os.environ.get("DALMEK_EUCS_ENABLE")
    if value is None:
        os.environ.pop("DALMEK_EUCS_ENABLE", None)
    else:
        os.environ["DALMEK_EUCS_ENABLE"] = value
    try:
        return fn()
    finally:
        if saved is None:
            os.environ.pop("DALMEK_EUCS_ENABLE", None)
        else:
            os.environ["DALMEK_EUCS_ENABLE"] = saved


def compare(label, td, y, all_threads, plain_repeats, k=K):
    yl = [int(v) for v in y]
    core.openmp_set_num_threads(1)
    plain, want = best(lambda: testing.mine_l2(td, yl, 2, k, G, reference=True), plain_repeats)
    one, got1 = best(lambda: core.mine_patterns(td, y, 2, k, 2, G))
    core.openmp_set_num_threads(all_threads)
    many, got_n = best(lambda: core.mine_patterns(td, y, 2, k, 2, G))
    assert key(got1) == key(want) == key(got_n), f"{label}: results differ from the plain path"
    print(f"{label}: plain {plain:.3f} s | 1 thread {one:.4f} s ({plain / one:.1f}x) | "
          f"{all_threads} threads {many:.4f} s ({plain / many:.1f}x, {one / many:.2f}x of 1 thread)")
    return one


def main():
    all_threads = core.openmp_get_max_threads()
    X, y = synthetic_table()
    one_pass, _ = best(lambda: X.sum())
    sort_time, _ = best(lambda: np.sort(X, axis=0), 3)
    zeros = np.zeros(N_COLS, dtype=np.uint8)
    td = core.prepare_transactions(X, y, B, None, zeros, zeros, None)
    M, item_iu = one_hot(td), np.asarray(td.item_iu)
    numpy_time, _ = best(lambda: numpy_pairs(M, y, item_iu), 3)
    del M
    print(f"{N_ROWS} x {N_COLS}, B={B}, K={K}, G={G}: {len(td.item_twu)} items")
    print(f"yardsticks: one pass {one_pass:.4f} s, np.sort(X, axis=0) {sort_time:.3f} s, "
          f"NumPy pair counts {numpy_time:.3f} s")
    try:
        fast = with_eucs(None, lambda: compare("prepared, EUCS defaults", td, y, all_threads, 3))
        with_eucs("off", lambda: compare("prepared, EUCS off     ", td, y, all_threads, 1))
        print(f"prepared, 1 thread: {numpy_time / fast:.0f}x NumPy, {fast / sort_time:.2f}x sort, "
              f"{fast / one_pass:.0f}x one pass")
        # A low threshold leaves many pairs to count: the pair phase dominates.
        with_eucs(None, lambda: compare("prepared, K=10000      ", td, y, all_threads, 1, 10_000))
        rows = per_row_record(td)
        with_eucs(None, lambda: compare("per-row utilities      ", rows, y, all_threads, 1))
    finally:
        core.openmp_set_num_threads(all_threads)


if __name__ == "__main__":
    main()
