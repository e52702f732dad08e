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

import numpy as np

from support import (best_time, core, environment, interaction_table, one_and_all_threads,
                     pattern_key, prepared_record, threads)

import _dalmek_testing as testing  # found on the build path that support puts on sys.path

N_ROWS, N_COLS, B, K, G, REPEATS = 100_000, 50, 10, 100, 0.0, 5
EUCS = "DALMEK_EUCS_ENABLE"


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


def compare(label, td, y, all_threads, plain_repeats, k=K):
    yl = [int(v) for v in y]
    with threads(1):
        plain, want = best_time(plain_repeats,
                                lambda: testing.mine_l2(td, yl, 2, k, G, reference=True))
    (one, got1), (many, got_n) = one_and_all_threads(REPEATS, core.mine_patterns,
                                                     td, y, 2, k, 2, G)
    assert pattern_key(got1) == pattern_key(want) == pattern_key(got_n), \
        f"{label}: results differ from the plain path"
    print(f"{label}: plain {plain:.3f} s | 1 thread {one:.4f} s ({plain / one:.1f}x) | "
          f"{all_threads} threads {many:.4f} s ({plain / many:.1f}x, {one / many:.2f}x of 1 thread)")
    return one


def main():
    all_threads = core.openmp_get_max_threads()
    X, y = interaction_table(N_ROWS, N_COLS)
    one_pass, _ = best_time(REPEATS, X.sum)
    sort_time, _ = best_time(3, np.sort, X, 0)
    td = prepared_record(X, y, B)
    M, item_iu = one_hot(td), np.asarray(td.item_iu)
    numpy_time, _ = best_time(3, numpy_pairs, M, y, item_iu)
    del M
    print(f"{N_ROWS} x {N_COLS}, B={B}, K={K}, G={G}: {len(td.item_twu)} items")
    print(f"yardsticks: one pass {one_pass:.4f} s, np.sort(X, axis=0) {sort_time:.3f} s, "
          f"NumPy pair counts {numpy_time:.3f} s")
    with environment(EUCS, None):
        fast = compare("prepared, EUCS defaults", td, y, all_threads, 3)
    with environment(EUCS, "off"):
        compare("prepared, EUCS off     ", td, y, all_threads, 1)
    print(f"prepared, 1 thread: {numpy_time / fast:.0f}x NumPy, {fast / sort_time:.2f}x sort, "
          f"{fast / one_pass:.0f}x one pass")
    with environment(EUCS, None):
        # A low threshold leaves many pairs to count: the pair phase dominates.
        compare("prepared, K=10000      ", td, y, all_threads, 1, 10_000)
        rows = per_row_record(td)
        compare("per-row utilities      ", rows, y, all_threads, 1)


if __name__ == "__main__":
    main()
