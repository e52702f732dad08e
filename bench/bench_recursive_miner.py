"""The recursive top-K miner (mine_patterns_generic, G = 0, every row its own
class) against its plain reference from the test-only module, run in the same
process: the sparse 20,000 x 200 integer transactions (K = 10, 100), the
breast-cancer training table prepared with B = -1 (K = 10, 100, 1000) and a
dense table (K = 10), at 1 and 8 threads. Prints best-of-N times and ratios
against the plain search, and against a floor: one scan of the transactions
(the miner's own, at the same thread count), which every call makes before
its search. Every fast result is checked against the reference bit for bit.
At 8 threads it also prints how the root extensions went: replayed from a
speculative log, searched live in their turn, or searched again because a
log could not decide.

Usage: bench_recursive_miner.py [table ...]   (sparse, cancer, dense)
"""
import sys

import numpy as np

from support import core, best_time, pattern_key, threads

import _dalmek_testing as testing  # noqa: E402  (support put the build dir on sys.path)


def transactions(n_rows, n_items, lo, hi, seed):
    """n_rows rows of lo..hi distinct items drawn uniformly, utilities 1..10."""
    rng = np.random.default_rng(seed)
    rows = []
    for _ in range(n_rows):
        items = rng.choice(n_items, size=int(rng.integers(lo, hi + 1)), replace=False)
        rows.append([(int(i) + 1, float(u)) for i, u in
                     zip(np.sort(items), rng.integers(1, 11, size=len(items)))])
    return core.TransactionDataCpp(rows)


def breast_cancer():
    from sklearn.datasets import load_breast_cancer
    from sklearn.model_selection import train_test_split
    X, y = load_breast_cancer(return_X_y=True)
    X_train, _, y_train, _ = train_test_split(X, y, test_size=0.25, random_state=0)
    zeros = np.zeros(X.shape[1], np.uint8)
    return core.prepare_transactions(np.ascontiguousarray(X_train), y_train.astype(np.int64),
                                     -1, None, zeros, zeros, None)


DENSE_ROWS = 100
TABLES = {
    "sparse": (lambda: transactions(20_000, 200, 5, 30, 0), [10, 100], 1),
    "cancer": (breast_cancer, [10, 100, 1000], 5),
    "dense": (lambda: transactions(DENSE_ROWS, 50, 20, 40, 1), [10], 1),
}


def plain(td, y, K):
    return testing.plain_generic(td, y, len(y), K, -1, 0.0)["heap"]


def fast(td, y, K):
    return core.mine_patterns_generic(td, y, len(y), K, -1, 0.0)


def scan_floor(td, y, K, repeats):
    """Best seconds of the miner's scan of the transactions, as mine() makes it."""
    return testing.candidate_scan_seconds(td, y, len(y), -1, td.riu_thresh(K), True, False,
                                          repeats)


def extension_counts(td, y, K):
    counts = testing.run_thuisl(td, y, len(y), K, -1, 0.0)["extensions"]
    return ", ".join(f"{k} {v}" for k, v in counts.items())


def main(names):
    for name in names:
        make, ks, repeats = TABLES[name]
        td = make()
        y = np.arange(len(td.transactions), dtype=np.int64)
        for K in ks:
            with threads(1):
                t_plain, want = best_time(repeats, plain, td, y.tolist(), K)
            want = [(tuple(items), repr(u), repr(ig)) for u, items, ig in want]
            line = f"{name} ({len(y)} rows) K={K}: plain {t_plain * 1e3:.1f} ms"
            for count in (1, 8):
                with threads(count):
                    t_fast, got = best_time(repeats, fast, td, y, K)
                    floor = scan_floor(td, y.tolist(), K, 3 * repeats)
                assert pattern_key(got) == want, (name, K, count)
                line += (f"; {count} thr: fast {t_fast * 1e3:.1f} ms ({t_plain / t_fast:.2f}x plain,"
                         f" {t_fast / floor:.1f}x one scan of {floor * 1e3:.2f} ms)")
            with threads(8):
                line += f"; extensions at 8 thr: {extension_counts(td, y.tolist(), K)}"
            print(line, flush=True)


if __name__ == "__main__":
    main(sys.argv[1:] or list(TABLES))
