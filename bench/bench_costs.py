"""What each call costs: wall time and peak memory of every public stage on the
main-road table (bench_main_road.py's: standard normal columns, a label from
four of them), at 1 thread and at 8, printed as the README's Markdown table.

Every stage runs in a fresh interpreter (multiprocessing's spawn) that builds
the table and the stage's inputs (the record, the L = 2 patterns, the float32
copy of X), hands the heap's free pages back to the system (glibc's
malloc_trim, so that the call cannot reuse pages its inputs left resident),
resets the kernel's peak resident size (/proc/self/clear_refs) and times one
call. "Peak added" is the peak resident size during the call
less the resident size at its start: what the call itself needs beside its
inputs, given also as a multiple of the input X (float64). The heading gives
the floors of the same run: np.sort(X, axis=0), sorting every column once,
and X.sum(), one pass over the input. Not a test: nothing is asserted.

    DALMEK_BUILD_DIR=build .venv/bin/python bench/bench_costs.py [--rows N]
        [--threads 1 8]
"""
import argparse
import ctypes
import multiprocessing
import time

import numpy as np

from bench_main_road import N_COLS, SEED, make_data, peak_mib, reset_peak, rss_mib
from support import best_time, core, prepared_record, threads

K = 100
B = 10
L_ANY_TIMEOUT_S = 10.0
PAIR_COLUMNS = 8       # the pair API works on the first 8 columns
PAIR_TOP_K = 20
FILTER_TOP_K = 20
CANDIDATE_BINS = [2, 4, 8, 16]
MiB = 2.0**20


# Inputs of the stages ----------------------------------------------------------

def names():
    return [f"x{j}" for j in range(N_COLS)]


def no_mask():
    return np.zeros(N_COLS, dtype=np.uint8)


def record(X, y):
    return prepared_record(X, y, B)


def record_and_patterns(X, y):
    """The record and its L = 2 patterns."""
    td = record(X, y)
    return td, core.mine_patterns(td, y, n_cls=2, K=K, L=2, G=0.0)


def pair_metadata():
    """PAIR_TOP_K features over the column pairs of the first PAIR_COLUMNS
    columns, the four operations in turn."""
    pairs = [(a, b) for a in range(PAIR_COLUMNS) for b in range(a + 1, PAIR_COLUMNS)]
    left, right = zip(*pairs[:PAIR_TOP_K])
    ops = np.arange(PAIR_TOP_K, dtype=np.int8) % 4
    zeros, ones = np.zeros(PAIR_TOP_K), np.ones(PAIR_TOP_K)
    return np.array(left), np.array(right), ops, zeros, zeros, ones


def pattern_csc(X, y):
    """The L = 2 pattern matrix in CSC form (float32 values)."""
    from scipy.sparse import csr_matrix
    td, patterns = record_and_patterns(X, y)
    indptr, indices = core.build_train_matrix_csr(td, patterns)
    M = csr_matrix((np.ones(len(indices), np.float32), indices, indptr),
                   shape=(len(y), len(patterns))).tocsc()
    return M.data, M.indices, M.indptr, M.shape


# Stages: (README label, inputs from (X, y), the call on those inputs) -------------

def _mine(L, timeout_s=0.0):
    return (lambda X, y: (record(X, y), y),
            lambda td, y: core.mine_patterns(td, y, n_cls=2, K=K, L=L, G=0.0,
                                             timeout_s=timeout_s))


def _xy(X, y):
    return X, y


def _pair_columns(X, y):
    return np.ascontiguousarray(X[:, :PAIR_COLUMNS]), y


def _test_rows(X, y):
    td, patterns = record_and_patterns(X, y)
    return X, td, None, patterns


def _csc(X, y):
    data, indices, indptr, (n_rows, n_cols) = pattern_csc(X, y)
    return data, indices, indptr, n_rows, n_cols, y, np.ones(n_cols, np.uint8)


STAGES = [
    (f"`prepare_transactions`, B = {B}", _xy,
     lambda X, y: core.prepare_transactions(X, y, B, None, no_mask(), no_mask(), None)),
    ("`prepare_transactions`, B = -1", _xy,
     lambda X, y: core.prepare_transactions(X, y, -1, None, no_mask(), no_mask(), None)),
    ("`mine_patterns`, L = 1", *_mine(1)),
    ("`mine_patterns`, L = 2", *_mine(2)),
    ("`mine_patterns`, L = 3", *_mine(3)),
    (f"`mine_patterns`, L = -1, `timeout_s` = {L_ANY_TIMEOUT_S:g}", *_mine(-1, L_ANY_TIMEOUT_S)),
    ("`build_train_matrix_csr`, the L = 2 patterns",
     record_and_patterns,
     core.build_train_matrix_csr),
    ("`build_test_matrix_csr`, the same rows as new rows",
     _test_rows,
     core.build_test_matrix_csr),
    (f"`prepare_and_mine_l1`, B = {B}", _xy,
     lambda X, y: core.prepare_and_mine_l1(X, y, B, None, no_mask(), no_mask(), None, K=K)),
    (f"`prepare_and_mine_l1_fixed_numeric`, B = {B}", _xy,
     lambda X, y: core.prepare_and_mine_l1_fixed_numeric(X, y, B, None, no_mask(), K=K)),
    (f"`prepare_and_mine_l1_adaptive`, candidates {CANDIDATE_BINS}", _xy,
     lambda X, y: core.prepare_and_mine_l1_adaptive(X, y, None, no_mask(), no_mask(), None,
                                                    CANDIDATE_BINS, 0.05, K=K)),
    (f"`select_adaptive_bins`, candidates {CANDIDATE_BINS}", _xy,
     lambda X, y: core.select_adaptive_bins(X, y, 2, None, no_mask(), CANDIDATE_BINS, 0.05)),
    (f"`select_interaction_information_features`, {PAIR_COLUMNS} of {N_COLS}", _xy,
     lambda X, y: core.select_interaction_information_features(X, y, names(), PAIR_COLUMNS)),
    (f"`score_pair_candidates_bounded`, {PAIR_COLUMNS} columns, `top_k` = {PAIR_TOP_K}",
     _pair_columns,
     lambda X, y: core.score_pair_candidates_bounded(X, y, names()[:PAIR_COLUMNS], PAIR_TOP_K)),
    (f"`select_pair_aware_adaptive_bins`, {PAIR_COLUMNS} columns, 4 pairs", _pair_columns,
     lambda X, y: core.select_pair_aware_adaptive_bins(
         X, y, names()[:PAIR_COLUMNS], CANDIDATE_BINS, [(0, 1), (1, 2), (2, 3), (4, 5)],
         0.05, 0.9, 8)),
    (f"`transform_pair_features`, {PAIR_TOP_K} features",
     lambda X, y: (X, *pair_metadata()),
     core.transform_pair_features),
    (f"`strict_topk_filter_dense`, float32 X, `top_k` = {FILTER_TOP_K}",
     lambda X, y: (X.astype(np.float32), y, no_mask(), FILTER_TOP_K, 10),
     core.strict_topk_filter_dense),
    (f"`strict_topk_filter_csc`, the L = 2 matrix, `top_k` = {FILTER_TOP_K}",
     lambda X, y: (*_csc(X, y), FILTER_TOP_K, 10),
     core.strict_topk_filter_csc),
]


def measure(index, rows, count):
    """(seconds, peak added MiB or NaN, note) of stage `index`, in this process."""
    _, inputs, call = STAGES[index]
    X, y = make_data(rows, np.random.default_rng(SEED))
    with threads(count):
        args = inputs(X, y)
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        peak_known = reset_peak()
        before = rss_mib()
        start = time.perf_counter()
        result = call(*args)
        seconds = time.perf_counter() - start
        added = peak_mib() - before if peak_known else float("nan")
    mined = isinstance(result, list) and all(isinstance(p, core.PatternEntry) for p in result)
    note = f"{len(result)} patterns" if mined else ""
    if mined and "timeout_s" in STAGES[index][0] and seconds >= L_ANY_TIMEOUT_S:
        note += ", time ran out"
    return seconds, added, note


def in_fresh_process(index, rows, count):
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        return pool.apply(measure, (index, rows, count))


def cell(seconds, added, input_mib):
    memory = "n/a" if np.isnan(added) else f"{max(added, 0.0):,.0f} MiB ({max(added, 0.0) / input_mib:.2f}×)"
    return f"{seconds:.2f} s | {memory}"


def result_note(notes, thread_counts):
    """One note where every thread count gave the same, else one per count."""
    if len(set(notes)) == 1:
        return notes[0]
    return "; ".join(f"{count} thread{'s' if count > 1 else ''}: {note}"
                     for count, note in zip(thread_counts, notes))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    args = parser.parse_args()
    X, _ = make_data(args.rows, np.random.default_rng(SEED))
    input_mib = X.nbytes / MiB
    sort_s, pass_s = best_time(1, np.sort, X, 0)[0], best_time(3, X.sum)[0]
    del X
    header = " | ".join(f"{c} thread{'s' if c > 1 else ''}: time | peak added" for c in args.threads)
    print(f"{args.rows:,} rows x {N_COLS} columns (X {input_mib:,.0f} MiB), two classes, "
          f"K = {K}, G = 0; floors: np.sort(X, axis=0) {sort_s:.2f} s, X.sum() {pass_s:.3f} s")
    print()
    print(f"| call | {header} | result |")
    print("|---|" + "---:|---:|" * len(args.threads) + "---|")
    for index, (label, _, _) in enumerate(STAGES):
        cells, notes = [], []
        for count in args.threads:
            seconds, added, note = in_fresh_process(index, args.rows, count)
            cells.append(cell(seconds, added, input_mib))
            notes.append(note)
        print(f"| {label} | {' | '.join(cells)} | {result_note(notes, args.threads)} |",
              flush=True)


if __name__ == "__main__":
    main()
