"""Augmented-pair selections: interaction-information source selection and
pair-aware bin choice on 100k rows x 50 columns.

Each native call is timed against a NumPy computation of the same gains in
the same run (quantile codes, joint class counts by bincount, entropies in
bits) and against a floor of one sort per column, and printed as ratios
(native / reference; below 1 means the native call is faster). Not a test:
nothing is asserted.

    DALMEK_BUILD_DIR=build .venv/bin/python bench/bench_pair_selection.py [rows]
"""
import sys

import numpy as np

from support import core, labelled_table, timed

N_COLS = 50
CANDIDATES = [2, 4, 8, 16, 32]
MAX_BINS = 16
SEED = 20240607


def make_data(n, rng):
    def signal(X):
        return X[:, 0] * X[:, 1] + 0.8 * X[:, 2] - 0.5 * (X[:, 3] > 0) * X[:, 4]

    X, y = labelled_table(n, N_COLS, rng, signal, 0.7)
    pairs = [(j, (7 * j + 3) % N_COLS) for j in range(0, N_COLS, 2)]
    return X, y, pairs


# NumPy reference ------------------------------------------------------------

def quantile_codes(x, bins):
    edges = np.quantile(x, np.arange(1, bins) / bins)
    edges = edges[np.r_[True, edges[1:] != edges[:-1]]]
    return np.searchsorted(edges, x, side="right")


def entropy(counts):
    total = counts.sum(axis=-1, keepdims=True)
    p = counts / np.maximum(total, 1)
    return -(np.log2(p + 1e-15) * p).sum(axis=-1)


def gain(cells, n_cells, y, n_cls):
    table = np.bincount(cells * n_cls + y, minlength=n_cells * n_cls).reshape(n_cells, n_cls)
    totals = table.sum(axis=1)
    n = totals.sum()
    h = entropy(table.sum(axis=0))
    return max(h - float((totals / n) @ entropy(table)), 0.0)


def reference_interaction(X, y):
    n_cls = int(y.max()) + 1
    codes = [quantile_codes(X[:, j], 4) for j in range(X.shape[1])]
    nb = [int(c.max()) + 1 for c in codes]
    own = [gain(c, b, y, n_cls) for c, b in zip(codes, nb)]
    best = np.zeros(X.shape[1])
    for i in range(X.shape[1]):
        for j in range(i + 1, X.shape[1]):
            ii = gain(codes[i] * nb[j] + codes[j], nb[i] * nb[j], y, n_cls) - own[i] - own[j]
            best[i], best[j] = max(best[i], ii), max(best[j], ii)
    return best


def reference_pair_aware(X, y, pairs):
    n_cls = int(y.max()) + 1
    codes = {}

    def coded(j, b):
        if (j, b) not in codes:
            codes[j, b] = quantile_codes(X[:, j], b)
        return codes[j, b]

    scores = {}
    partners = {}
    for a, b in pairs:
        partners.setdefault(a, []).append(b)
        partners.setdefault(b, []).append(a)
    for j in range(X.shape[1]):
        for b in CANDIDATES if j not in partners else [c for c in CANDIDATES if c <= MAX_BINS]:
            cj = coded(j, b)
            mc = gain(cj, b, y, n_cls)
            best = mc
            for o in partners.get(j, []):
                co = coded(o, min(b, MAX_BINS))
                mo = gain(co, MAX_BINS, y, n_cls)
                joint = gain(cj * MAX_BINS + co, b * MAX_BINS, y, n_cls)
                best = max(best, min(max(mo, mc), joint), joint - mo)
            scores[j, b] = best
    return scores


def floor_sorts(X):
    for j in range(X.shape[1]):
        np.sort(X[:, j])


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rng = np.random.default_rng(SEED)
    X, y, pairs = make_data(n, rng)
    names = [f"f{j}" for j in range(N_COLS)]

    t_floor, _ = timed(floor_sorts, X)
    print(f"rows {n}, columns {N_COLS}; floor (one sort per column) {t_floor:.3f} s")

    t_ii, _ = timed(core.select_interaction_information_features, X, y, names, 10)
    t_ii_ref, _ = timed(reference_interaction, X, y)
    print(f"interaction-information selection (all {N_COLS * (N_COLS - 1) // 2} pairs): "
          f"native {t_ii:.3f} s, NumPy {t_ii_ref:.3f} s, "
          f"ratio {t_ii / t_ii_ref:.3f}, vs floor {t_ii / t_floor:.1f}x")

    t_pool, _ = timed(core.select_interaction_information_features, X, y, names, 10, 5)
    print(f"interaction-information selection (pool of 5): native {t_pool:.3f} s, "
          f"vs floor {t_pool / t_floor:.1f}x")

    t_pa, _ = timed(core.select_pair_aware_adaptive_bins, X, y, names, CANDIDATES, pairs,
                    0.05, 0.9, MAX_BINS)
    t_pa_ref, _ = timed(reference_pair_aware, X, y, pairs)
    print(f"pair-aware bin selection ({len(CANDIDATES)} candidates, {len(pairs)} pairs): "
          f"native {t_pa:.3f} s, NumPy {t_pa_ref:.3f} s, "
          f"ratio {t_pa / t_pa_ref:.3f}, vs floor {t_pa / t_floor:.1f}x")


if __name__ == "__main__":
    main()
