"""Pattern matrices of a prepared 1M x 50 table (B = 10): the row-block
builders against today's plain builders, at 1 thread and at all threads.

For K = 100 and K = 1000 L = 2 patterns mined with mine_patterns, the four
matrix functions (training COO and CSR on the 1M training rows, test COO and
CSR on 250k new rows) are timed as the minimum of a few runs, in one process:

  plain  the plain builders of the test module (bitmaps over all rows,
         patterns in parallel, per-thread buffers merged, the CSR by a
         counting sort of the COO; test rows binned serially),
  new    the module's functions,
  floor  one pass over the rows (a NumPy sum of an int32 table of the
         record's item count, or of the raw test rows) plus one write of the
         output (a NumPy copy of the result arrays).

Outputs of plain and new must be identical. The peak resident size each call
adds above what was resident when it started is printed too. Not a test:
nothing is asserted beyond equal outputs.

    DALMEK_BUILD_DIR=build .venv/bin/python bench/bench_matrix_threads.py [--rows N] [--repeats R]
"""
import argparse
import time

import numpy as np

from support import core, labelled_table, prepared_record, threads

import _dalmek_testing as testing  # noqa: E402  (on the path once support is imported)

N_COLS, BINS, L, G = 50, 10, 2, 0.0
TEST_SHARE = 4
SEED = 20240607
MiB = 2.0**20


def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def run(repeats, fn, *args):
    """Best wall time, the MiB the peak resident size rose above the start
    (largest over the runs), and the last result."""
    best, added, result = float("inf"), 0.0, None
    for _ in range(repeats):
        result = None
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        before = _status_kib("VmRSS:")
        start = time.perf_counter()
        result = fn(*args)
        best = min(best, time.perf_counter() - start)
        added = max(added, (_status_kib("VmHWM:") - before) / 1024.0)
    return best, added, result


def floor_time(repeats, rows_table, result):
    def once():
        rows_table.sum()
        return [np.copy(a) for a in result]
    return run(repeats, once)[0]


def same(a, b):
    return all(x.dtype == y.dtype and np.array_equal(x, y) for x, y in zip(a, b))


def stages(td, X_test, patterns):
    return [
        ("train COO", lambda: core.build_train_matrix(td, patterns),
         lambda: testing.reference_train_matrix(td, patterns, False)),
        ("train CSR", lambda: core.build_train_matrix_csr(td, patterns),
         lambda: testing.reference_train_matrix(td, patterns, True)),
        ("test COO", lambda: core.build_test_matrix(X_test, td, None, patterns),
         lambda: testing.reference_test_matrix(X_test, td, None, patterns, False)),
        ("test CSR", lambda: core.build_test_matrix_csr(X_test, td, None, patterns),
         lambda: testing.reference_test_matrix(X_test, td, None, patterns, True)),
    ]


def compare(label, new, plain, rows_table, repeats, all_threads):
    times = {}
    for count in (1, all_threads):
        with threads(count):
            times["plain", count] = run(repeats, plain)
            times["new", count] = run(repeats, new)
        assert same(times["plain", count][2], times["new", count][2]), f"{label}: outputs differ"
    result = times["new", all_threads][2]
    floor = floor_time(repeats, rows_table, result)
    entries = len(result[1])
    print(f"  {label}: {entries / 1e6:.2f} M entries, floor {floor * 1e3:.0f} ms")
    for count in (1, all_threads):
        p, n = times["plain", count], times["new", count]
        print(f"    {count} thread(s): plain {p[0] * 1e3:7.0f} ms  new {n[0] * 1e3:6.0f} ms  "
              f"speed-up {p[0] / n[0]:5.1f}x  new/floor {n[0] / floor:4.1f}  "
              f"peak added: plain {p[1]:4.0f} MiB, new {n[1]:4.0f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(SEED)
    signal = lambda X: X[:, 0] + 0.8 * X[:, 1] * X[:, 2] - 0.5 * X[:, 3]  # noqa: E731
    X, y = labelled_table(args.rows, N_COLS, rng, signal, 0.7)
    X_test, _ = labelled_table(args.rows // TEST_SHARE, N_COLS, rng, signal, 0.7)
    td = prepared_record(X, y, BINS)
    del X
    all_threads = core.openmp_get_max_threads()
    train_rows = np.ones((args.rows, N_COLS), dtype=np.int32)
    print(f"{args.rows} x {N_COLS} training rows, {len(X_test)} test rows, B = {BINS}, "
          f"{len(td.item_twu)} items, {all_threads} threads, record "
          f"{td.memory_usage_bytes() / MiB:.0f} MiB")
    for K in (100, 1000):
        patterns = core.mine_patterns(td, y, 2, K, L, G)
        pairs = sum(len(p.items) == 2 for p in patterns)
        print(f"K = {K}: {len(patterns)} patterns, {pairs} of them pairs")
        for label, new, plain in stages(td, X_test, patterns):
            table = train_rows if label.startswith("train") else X_test
            compare(label, new, plain, table, args.repeats, all_threads)


if __name__ == "__main__":
    main()
