"""Adaptive bin selection and the adaptive L = 1 path at 1 thread and at all
threads, against plain NumPy work of the same shape, in one run.

select_adaptive_bins sorts each numeric column's sampled values once (the
elbow rule) and codes every value by binary search; its NumPy baseline does
exactly that per column (np.sort of the sample, np.searchsorted of the
column). The floor is one pass over the matrix (X.sum()). The adaptive path
adds the fused L = 1 scan on the calling thread; it is compared with the
staged select_adaptive_bins -> prepare_and_mine_l1 (pre-coded columns) and
with the same floor. Results must not depend on the thread count.

    python bench/bench_l1_adaptive.py [--rows N] [--cols P] [--frac F]
"""

import argparse

import numpy as np

from support import (best_time, core, interaction_table, one_and_all_threads, pattern_key,
                     thread_ratio)

CANDIDATES, RATIO, K, REPEATS = [2, 3, 4, 6, 8, 12, 16], 0.02, 200, 3


def selection_key(r):
    return [(c.chosen_b, c.edges, c.ig_scores) for c in r.cols], r.get_X_codes().tobytes()


def fit_key(r):
    rows, cols = r.get_coo()
    return (pattern_key(r.patterns), rows.tobytes(), cols.tobytes(),
            [(c.chosen_b, c.edges) for c in r.adaptive_cols])


def numpy_selection(X, y, frac, seed=42):
    rows = np.random.default_rng(seed).random(len(y)) < frac if frac < 1 else slice(None)
    codes = np.empty(X.shape, dtype=np.int32)
    for j in range(X.shape[1]):
        s = np.sort(X[rows, j])
        edges = s[np.linspace(0, len(s) - 1, 9).astype(np.int64)]
        codes[:, j] = np.searchsorted(edges[1:-1], X[:, j], side="right")
    return codes


def report(label, serial, parallel, threads, baselines):
    parts = [thread_ratio(label, serial, parallel, threads)]
    for name, seconds in baselines:
        parts.append(f"{name} {seconds:.3f} s (x{parallel / seconds:.1f} at {threads} threads)")
    print("; ".join(parts))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--cols", type=int, default=50)
    ap.add_argument("--frac", type=float, default=0.2)
    args = ap.parse_args()
    X, y = interaction_table(args.rows, args.cols)
    p = args.cols
    zeros = np.zeros(p, dtype=np.uint8)
    threads = core.openmp_get_max_threads()
    print(f"{args.rows} rows x {p} columns, sample fraction {args.frac}, candidates {CANDIDATES}")

    floor, _ = best_time(REPEATS, X.sum)
    baseline, _ = best_time(REPEATS, numpy_selection, X, y, args.frac)

    def select():
        return core.select_adaptive_bins(X, y, 2, None, zeros, CANDIDATES, RATIO, args.frac)

    (serial, serial_result), (parallel, parallel_result) = one_and_all_threads(REPEATS, select)
    assert selection_key(serial_result) == selection_key(parallel_result), "thread count changed"
    report("select_adaptive_bins", serial, parallel, threads,
           [("NumPy sort+searchsorted", baseline), ("X.sum()", floor)])

    def adaptive():
        return core.prepare_and_mine_l1_adaptive(X, y, None, zeros, zeros, None, CANDIDATES,
                                                 RATIO, K, adaptive_binning_sample_frac=args.frac)

    def staged():
        sel = core.select_adaptive_bins(X, y, 2, None, zeros, CANDIDATES, RATIO, args.frac)
        codes = sel.get_X_codes().astype(np.float64)
        return core.prepare_and_mine_l1(codes, y, 2, None, zeros, zeros, None,
                                        is_precoded=np.ones(p, np.uint8), K=K)

    staged_time, _ = best_time(REPEATS, staged)
    (serial, serial_result), (parallel, parallel_result) = one_and_all_threads(REPEATS, adaptive)
    assert fit_key(serial_result) == fit_key(parallel_result), "thread count changed the result"
    report("prepare_and_mine_l1_adaptive", serial, parallel, threads,
           [("staged select + prepare_and_mine_l1", staged_time), ("X.sum()", floor)])


if __name__ == "__main__":
    main()
