"""Pair-candidate scoring benchmark: score_pair_candidates on rows x 50
columns (1225 pairs, 4900 candidates) against the same scores computed with
a few lines of NumPy, and against a floor of one np.sort of every
candidate's values, in one run. Ratios are native / reference (below 1 means
the native call is faster). Not a test: nothing is asserted, but the largest
score difference to NumPy is printed.

    DALMEK_BUILD_DIR=build .venv/bin/python bench/bench_pairs.py [rows [cols]]
"""
import sys

import numpy as np

from support import core, timed

SEED = 20240607
OPERATIONS = [np.multiply, lambda a, b: np.abs(a - b), np.add, np.subtract]


def make_data(n, p, rng):
    X = rng.normal(size=(n, p))
    X[:, 1::3] = np.round(X[:, 1::3], 1)  # some columns with many ties
    X[rng.random((n, p)) < 0.01] = np.nan
    y = (X[:, 0] * np.nan_to_num(X[:, 1]) + rng.normal(scale=0.5, size=n) > 0).astype(np.int64)
    return X, y


def candidate_values(X, y):
    """Every candidate's finite derived values and labels, in generation order."""
    p = X.shape[1]
    for i in range(p):
        for j in range(i + 1, p):
            ok = np.isfinite(X[:, i]) & np.isfinite(X[:, j])
            a, b, labels = X[ok, i], X[ok, j], y[ok]
            for op in OPERATIONS:
                v = op(a, b)
                keep = np.isfinite(v)
                if keep.sum() >= 3:
                    yield v[keep], labels[keep]


def entropy(counts, n):
    p = counts[counts > 0] / n
    return float(-(np.log2(p + 1e-15) * p).sum())


def numpy_score(v, labels, C):
    n = len(v)
    h_y = entropy(np.bincount(labels, minlength=C), n)
    if not h_y > 0:
        return 0.0
    u = np.unique(v)
    best = 0.0
    for k in range(2, min(len(u), 12) + 1):
        w = (np.arange(k + 1) * (len(u) - 1)) / k
        lo, hi = np.floor(w).astype(int), np.ceil(w).astype(int)
        t = (1 - (w - lo)) * u[lo] + (w - lo) * u[hi]
        edges = t[np.r_[True, t[1:] != t[:-1]]]
        if len(edges) < 3:
            continue
        codes = np.searchsorted(edges[1:-1], v, side="right")
        table = np.bincount(codes * C + labels, minlength=(len(edges) - 1) * C).reshape(-1, C)
        totals = table.sum(axis=1)
        h_c = sum(d / n * entropy(row, d) for row, d in zip(table, totals) if d > 0)
        best = max(best, h_y - h_c)
    return best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    p = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    X, y = make_data(n, p, np.random.default_rng(SEED))
    names = [f"c{j}" for j in range(p)]
    C = int(y.max()) + 1

    t_native, result = timed(core.score_pair_candidates, X, y, names)
    t_bounded, (top, total) = timed(core.score_pair_candidates_bounded, X, y, names, 20)
    t_numpy, reference = timed(lambda: [numpy_score(v, l, C) for v, l in candidate_values(X, y)])
    t_floor, _ = timed(lambda: [np.sort(v) for v, _ in candidate_values(X, y)])

    diff = max(abs(d["transform_ig"] - r) for d, r in zip(result, reference))
    print(f"pair scoring, {n} rows x {p} columns, {len(result)} candidates (bounded total {total})")
    print(f"  native score_pair_candidates      {t_native:8.3f} s")
    print(f"  native bounded, top_k = 20        {t_bounded:8.3f} s")
    print(f"  NumPy reference                   {t_numpy:8.3f} s   native / NumPy = {t_native / t_numpy:.3f}")
    print(f"  floor: one np.sort per candidate  {t_floor:8.3f} s   native / floor = {t_native / t_floor:.3f}")
    print(f"  largest |score - NumPy score|     {diff:.3e}")


if __name__ == "__main__":
    main()
