"""Main road benchmark: prepare, mine with L = 2, build the training matrix.

For every table size and bin count (B = 10 and B = -1) each native stage is
timed at 1 thread and at all threads, and printed against, all in the same
run and as the minimum of a few repeats:

  numpy  a plain NumPy/SciPy implementation of the same work (ratio native /
         reference; below 1 the native stage is faster),
  sort   np.sort(X, axis=0), the floor of sorting every column once,
  pass   X.sum(), one pass over the input.

It also prints, from a fresh interpreter whose heap holds nothing of earlier
runs, the peak resident size during each stage and how much the stage added
to what was resident when it started, next to the input's and the record's
size. Not a test: nothing is asserted.

    DALMEK_BUILD_DIR=build .venv/bin/python bench/bench_main_road.py [rows ...]
        [--quick] [--repeats N]

--quick runs 100,000 rows only; the default is 100,000 and 1,000,000 rows.
"""
import argparse
import multiprocessing
import os
import time

import numpy as np
import scipy.sparse as sp

from support import best_time, core, labelled_table, prepared_record, threads

N_COLS = 50
K = 100
G = 0.0
SEED = 20240607
AUTO_COUNTS = range(2, 21)
MiB = 2.0**20


def make_data(n, rng):
    return labelled_table(n, N_COLS, rng,
                          lambda X: X[:, 0] + 0.8 * X[:, 1] * X[:, 2] - 0.5 * X[:, 3], 0.7)


# Resident size -----------------------------------------------------------------

def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return None


def rss_mib():
    kib = _status_kib("VmRSS:")
    return kib / 1024.0 if kib is not None else float("nan")


def reset_peak():
    """Starts a new peak measurement; False where the kernel cannot."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def peak_mib():
    kib = _status_kib("VmHWM:")
    return kib / 1024.0 if kib is not None else float("nan")


class Stage:
    """Minimum time of `repeats` calls of fn(*args), the result of the last,
    and the largest peak resident size seen during a call and above the
    resident size at its start."""

    def __init__(self, repeats, fn, *args):
        self.seconds = float("inf")
        self.peak = self.added = float("nan")
        for _ in range(repeats):
            peak_known = reset_peak()
            before = rss_mib()
            start = time.perf_counter()
            self.result = fn(*args)
            self.seconds = min(self.seconds, time.perf_counter() - start)
            if peak_known:
                peak = peak_mib()
                self.peak = peak if np.isnan(self.peak) else max(self.peak, peak)
                added = peak - before
                self.added = added if np.isnan(self.added) else max(self.added, added)


# Reference stages -------------------------------------------------------------

def percentile_edges(sorted_col, nb):
    """Linear-interpolation percentile edges of a sorted column, duplicates
    removed."""
    last = len(sorted_col) - 1
    g = (np.arange(nb + 1) * (100.0 / nb)) / 100.0 * last
    k = g.astype(np.int64)
    k1 = np.minimum(k + 1, last)
    return np.unique((sorted_col[k1] - sorted_col[k]) * (g - k) + sorted_col[k])


def information_gain(codes, y, n_cls):
    counts = np.bincount(codes * n_cls + y).reshape(-1, n_cls).astype(np.float64)
    rows = counts.sum(axis=1)
    rows = rows[rows > 0]
    counts = counts[counts.sum(axis=1) > 0]

    def entropy(c, total):
        p = c / total
        return -(p * np.log(np.where(p > 0, p, 1.0))).sum(axis=-1)

    total = counts.sum()
    conditional = (rows / total * entropy(counts, rows[:, None])).sum()
    return entropy(counts.sum(axis=0), total) - conditional


def column_codes(scaled, y, n_cls, B):
    """Edges and codes of a column; for B = -1 the count of 2 .. 20 with the
    largest information gain."""
    sorted_col = np.sort(scaled)
    counts = AUTO_COUNTS if B == -1 else [B]
    best = None
    for nb in counts:
        edges = percentile_edges(sorted_col, nb)
        codes = np.searchsorted(edges[1:-1], scaled, side="right")
        gain = information_gain(codes, y, n_cls) if B == -1 else 0.0
        if best is None or gain > best[0]:
            best = (gain, edges, codes)
    return best[1], best[2]


def reference_prepare(X, y, B):
    """MinMax scaling, percentile edges (chosen count for B = -1), bin codes,
    per-bin class counts and a positive-utility item per bin: the item id of
    every cell (0 = none)."""
    n, p = X.shape
    n_cls = int(y.max()) + 1
    base = np.bincount(y, minlength=n_cls) / n
    item_of_cell = np.zeros((n, p), dtype=np.int32)
    utilities, columns = [], []
    next_id = 1
    for j in range(p):
        x = X[:, j]
        lo, hi = x.min(), x.max()
        scaled = (x - lo) / (hi - lo if hi > lo else 1.0)
        edges, codes = column_codes(scaled, y, n_cls, B)
        counts = np.bincount(codes * n_cls + y, minlength=(len(edges) - 1) * n_cls)
        counts = counts.reshape(-1, n_cls)
        share = counts / np.maximum(counts.sum(axis=1, keepdims=True), 1)
        utility = np.abs(share - base).max(axis=1)
        ids = np.zeros(len(utility), dtype=np.int32)
        keep = utility > 0
        ids[keep] = np.arange(next_id, next_id + keep.sum())
        next_id += int(keep.sum())
        utilities.append(utility[keep])
        columns.append(np.full(int(keep.sum()), j))
        item_of_cell[:, j] = ids[codes]
    return item_of_cell, np.concatenate(utilities), np.concatenate(columns)


def incidence(item_of_cell, n_items):
    """Rows x items one-hot CSR (items 1-based, column item - 1)."""
    present = item_of_cell > 0
    indptr = np.concatenate([[0], np.cumsum(present.sum(axis=1))])
    indices = item_of_cell[present] - 1
    data = np.ones(len(indices), dtype=np.float64)
    return sp.csr_matrix((data, indices, indptr), shape=(item_of_cell.shape[0], n_items))


def reference_mine(A, item_utility, item_column):
    """Top-K singles and pairs of different columns by summed row utility."""
    support = np.asarray(A.sum(axis=0)).ravel()
    co = (A.T @ A).tocoo()
    a, b, together = co.row, co.col, co.data
    keep = (a < b) & (item_column[a] != item_column[b])
    a, b, together = a[keep], b[keep], together[keep]
    pair_utility = together * (item_utility[a] + item_utility[b])
    single_utility = support * item_utility
    utility = np.concatenate([single_utility, pair_utility])
    top = np.argpartition(-utility, min(K, len(utility) - 1))[:K]
    n_items = len(item_utility)
    return [[t] if t < n_items else [a[t - n_items], b[t - n_items]] for t in top]


def reference_build(A, patterns):
    """Row holds a pattern iff it holds all of its items: counts by a sparse
    product, kept where the count equals the pattern size; CSR, sorted."""
    n_items = A.shape[1]
    cols = np.concatenate([np.full(len(p), j) for j, p in enumerate(patterns)])
    items = np.concatenate([np.asarray(p, dtype=np.int64) for p in patterns])
    Pm = sp.csr_matrix((np.ones(len(items)), (items, cols)), shape=(n_items, len(patterns)))
    sizes = np.array([len(p) for p in patterns], dtype=np.float64)
    counts = (A @ Pm).tocsr()
    hit = counts.data == sizes[counts.indices]
    counts.data = hit.astype(np.int8)
    counts.eliminate_zeros()
    counts.sort_indices()
    return counts.indptr, counts.indices


# Native stages ----------------------------------------------------------------

def native_mine(td, y):
    return core.mine_patterns(td, y, n_cls=2, K=K, L=2, G=G)


def native_build(td, patterns):
    return core.build_train_matrix_csr(td, patterns)


def native_incidence(td):
    """Rows x items CSR of the native transactions."""
    n_items = len(td.item_col)
    singles = []
    for item in range(1, n_items + 1):
        p = core.PatternEntry.__new__(core.PatternEntry)
        p.__setstate__((0.0, [item], 0.0))
        singles.append(p)
    indptr, indices = core.build_train_matrix_csr(td, singles)
    data = np.ones(len(indices), dtype=np.float64)
    return sp.csr_matrix((data, indices, indptr), shape=(len(indptr) - 1, n_items))


# Report -----------------------------------------------------------------------

def stage_memory(n, B):
    """(stage, (peak MiB, added MiB)) of the three native stages run once on
    the benchmark table; None where the peak cannot be reset."""
    X, y = make_data(n, np.random.default_rng(SEED))
    if not reset_peak():
        return None
    prep = Stage(1, prepared_record, X, y, B)
    mine = Stage(1, native_mine, prep.result, y)
    build = Stage(1, native_build, prep.result, mine.result)
    return [(name, (stage.peak, stage.added))
            for name, stage in (("prepare", prep), ("mine L=2", mine), ("build CSR", build))]


def memory_profile(n, B):
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        return pool.apply(stage_memory, (n, B))


def references(X, y, B, repeats):
    """Seconds of the three reference stages, and the reference for build on
    the native rows' items and patterns (filled in by run)."""
    prep = Stage(repeats, reference_prepare, X, y, B)
    item_of_cell, item_utility, item_column = prep.result
    A = incidence(item_of_cell, len(item_utility))
    mine, _ = best_time(repeats, reference_mine, A, item_utility, item_column)
    return {"prepare": prep.seconds, "mine L=2": mine}


def run(X, y, B, repeats, floors):
    n = X.shape[0]
    ref = references(X, y, B, repeats)
    all_threads = os.cpu_count() or 1
    rows = []
    identical = True
    record = None
    for count in sorted({1, all_threads}):
        with threads(count):
            prep = Stage(repeats, prepared_record, X, y, B)
            td = prep.result
            mine = Stage(repeats, native_mine, td, y)
            build = Stage(repeats, native_build, td, mine.result)
        if "build CSR" not in ref:
            # The build reference tests the native patterns on the native rows.
            items = native_incidence(td)
            patterns = [[i - 1 for i in p.items] for p in mine.result]
            ref_build = Stage(repeats, reference_build, items, patterns)
            ref["build CSR"] = ref_build.seconds
            want_indptr, want_indices = ref_build.result
        indptr, indices = build.result
        identical &= (np.array_equal(indptr, want_indptr)
                      and np.array_equal(indices, want_indices))
        record = td.memory_usage_bytes() / MiB
        rows += [("prepare", count, prep), ("mine L=2", count, mine), ("build CSR", count, build)]

    print(f"rows={n:,}  cols={N_COLS}  B={B}  K={K}  G={G}  input {X.nbytes / MiB:,.0f} MiB  "
          f"record {record:,.0f} MiB  build identical to reference={identical}")
    print(f"  floors: np.sort(X, axis=0) {floors['sort']:.3f} s   X.sum() {floors['pass']:.4f} s")
    print(f"  {'stage':<10} {'threads':>7} {'native s':>9} {'numpy s':>9} {'/numpy':>7} "
          f"{'/sort':>7} {'/pass':>8}")
    for name, count, stage in rows:
        print(f"  {name:<10} {count:>7} {stage.seconds:9.3f} {ref[name]:9.3f} "
              f"{stage.seconds / ref[name]:7.3f} {stage.seconds / floors['sort']:7.2f} "
              f"{stage.seconds / floors['pass']:8.1f}")
    memory = memory_profile(n, B)
    if memory is None:
        print("  resident size: not measurable here")
    else:
        print(f"  resident size, fresh process, {all_threads} threads:  " + "   ".join(
            f"{name} peak {peak:,.0f} MiB (adds {added:,.0f})" for name, (peak, added) in memory))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rows", nargs="*", type=int)
    parser.add_argument("--quick", action="store_true", help="100,000 rows only")
    parser.add_argument("--repeats", type=int, default=3, help="runs per timing (minimum kept)")
    args = parser.parse_args()
    sizes = args.rows or ([100_000] if args.quick else [100_000, 1_000_000])
    for n in sizes:
        X, y = make_data(n, np.random.default_rng(SEED))
        floors = {"sort": best_time(args.repeats, np.sort, X, 0)[0],
                  "pass": best_time(args.repeats, X.sum)[0]}
        for B in (10, -1):
            run(X, y, B, args.repeats, floors)


if __name__ == "__main__":
    main()
