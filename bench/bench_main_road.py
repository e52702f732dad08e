"""Main road benchmark: prepare, mine with L = 2, build the training matrix.

Each native stage is timed against a plain NumPy/SciPy implementation of the
same work in the same run, and printed as a ratio (native / reference; below
1 means the native stage is faster). Not a test: nothing is asserted.

    DALMEK_BUILD_DIR=build .venv/bin/python bench/bench_main_road.py [rows ...]
"""
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.abspath(os.environ.get("DALMEK_BUILD_DIR", "build")))

import _dalmek_core as core  # noqa: E402

N_COLS = 50
B = 10
K = 200
G = 0.0
SEED = 20240607


def make_data(n, rng):
    X = rng.normal(size=(n, N_COLS))
    signal = X[:, 0] + 0.8 * X[:, 1] * X[:, 2] - 0.5 * X[:, 3]
    y = (signal + rng.normal(scale=0.7, size=n) > 0).astype(np.int64)
    return X, y


def timed(fn, *args):
    start = time.perf_counter()
    out = fn(*args)
    return time.perf_counter() - start, out


# Reference stages -----------------------------------------------------------

def reference_prepare(X, y):
    """MinMax scaling, percentile edges, bin codes, per-bin class counts and
    a positive-utility item per bin: the item id of every cell (0 = none)."""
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
        edges = np.unique(np.percentile(scaled, np.linspace(0.0, 100.0, B + 1)))
        codes = np.searchsorted(edges[1:-1], scaled, side="right")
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
    n, p = item_of_cell.shape
    present = item_of_cell > 0
    indptr = np.concatenate([[0], np.cumsum(present.sum(axis=1))])
    indices = item_of_cell[present] - 1
    data = np.ones(len(indices), dtype=np.float64)
    return sp.csr_matrix((data, indices, indptr), shape=(n, n_items))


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
    patterns = []
    for t in top:
        patterns.append([t] if t < n_items else [a[t - n_items], b[t - n_items]])
    return patterns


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


# Native stages --------------------------------------------------------------

def native_prepare(X, y):
    zeros = np.zeros(X.shape[1], dtype=np.uint8)
    return core.prepare_transactions(X, y, B, None, zeros, zeros, None)


def native_mine(td, y):
    return core.mine_patterns(td, y, 2, K, 2, G)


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


def run(n):
    rng = np.random.default_rng(SEED)
    X, y = make_data(n, rng)

    t_prep, td = timed(native_prepare, X, y)
    r_prep, (item_of_cell, item_utility, item_column) = timed(reference_prepare, X, y)

    t_mine, patterns = timed(native_mine, td, y)
    A = incidence(item_of_cell, len(item_utility))
    r_mine, _ = timed(reference_mine, A, item_utility, item_column)

    # The build stages test the same patterns on the same rows: the native
    # rows' item incidence is itself the matrix of the one-item patterns.
    t_build, (indptr, indices) = timed(native_build, td, patterns)
    native_items = native_incidence(td)
    native_patterns = [[i - 1 for i in p.items] for p in patterns]
    r_build, (ref_indptr, ref_indices) = timed(reference_build, native_items, native_patterns)
    identical = np.array_equal(indptr, ref_indptr) and np.array_equal(indices, ref_indices)

    print(f"rows={n:>9,}  cols={N_COLS}  threads={core.openmp_get_max_threads()}  "
          f"patterns={len(patterns)}  nnz={len(indices):,}  build identical={identical}")
    for name, native, reference in (
        ("prepare", t_prep, r_prep),
        ("mine L=2", t_mine, r_mine),
        ("build CSR", t_build, r_build),
    ):
        print(f"  {name:<10} native {native:8.3f} s   reference {reference:8.3f} s   "
              f"ratio {native / reference:6.3f}")


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000]
    for n in sizes:
        run(n)


if __name__ == "__main__":
    main()
