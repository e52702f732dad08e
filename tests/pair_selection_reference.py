"""Plain references for the interaction-information and pair-aware bin
selections. Entropies sum in the native order (cells ascending, classes
ascending) with the same libm log2, so they agree bit for bit; cells and
labels are compacted with np.unique, which keeps that order and drops only
empty cells and classes."""
import math

import numpy as np

EPS = 1e-15


def entropy_term(counts, total):
    h = 0.0
    inv = 1.0 / total
    for g in counts:
        if g > 0:
            p = int(g) * inv
            h = h - math.log2(p + EPS) * p
    return h


def label_and_conditional_entropy(cells, labels):
    """(rows, H(labels), H(labels | cells)) over the given rows."""
    total = len(labels)
    if total == 0:
        return 0, 0.0, 0.0
    distinct_cells, cell_ids = np.unique(cells, return_inverse=True)
    distinct_labels, label_ids = np.unique(labels, return_inverse=True)
    width = len(distinct_labels)
    size = len(distinct_cells) * width
    table = np.bincount(cell_ids * width + label_ids, minlength=size).reshape(-1, width)
    h = entropy_term(np.bincount(label_ids, minlength=width), total)
    hc = 0.0
    for row in table:
        t = int(row.sum())
        if t > 0:
            hc = hc + (t / total) * entropy_term(row, t)
    return total, h, hc


def gain(cells, labels):
    """Positive part of H - H(. | cells), 0 with fewer than 3 rows or one class."""
    rows, h, hc = label_and_conditional_entropy(cells, labels)
    if rows < 3 or not h > 0.0:
        return 0.0
    g = h - hc
    return g if g > 0.0 else 0.0


def coded(testing, column, bins):
    values = np.where(np.isfinite(column), column, np.nan)
    codes = np.asarray(testing.pairs_quantile_codes(list(values), bins), dtype=np.int64)
    return codes, max(int(codes.max()) + 1, 1) if len(codes) else 1


def marginal(codes, count, y):
    ok = (codes >= 0) & (codes < count) & (y >= 0)
    return gain(codes[ok], y[ok])


def interaction_selection(testing, X, y, names, k, pool=None):
    """The selection's records (name, score, marginal, partner name) in rank order."""
    n, p = X.shape
    columns = [coded(testing, X[:, j], 4) for j in range(p)]
    marg = [marginal(c, nb, y) for c, nb in columns]
    in_pool = [True] * p if pool is None else [j in pool for j in range(p)]
    best, partner = [0.0] * p, [-1] * p
    for i in range(p):
        for j in range(i + 1, p):
            if not (in_pool[i] or in_pool[j]):
                continue
            (ci, ni), (cj, nj) = columns[i], columns[j]
            ok = (ci >= 0) & (cj >= 0) & (y >= 0)
            a, b, lab = ci[ok], cj[ok], y[ok]
            rows, h, hij = label_and_conditional_entropy(a * nj + b, lab)
            if rows < 3 or not h > 0.0:
                continue
            gij, gi, gj = (h - hc if h - hc > 0.0 else 0.0 for hc in
                           (hij, label_and_conditional_entropy(a, lab)[2],
                            label_and_conditional_entropy(b, lab)[2]))
            ii = (gij - gi) - gj
            if ii > best[i]:
                best[i], partner[i] = ii, j
            if ii > best[j]:
                best[j], partner[j] = ii, i
    order = sorted(range(p), key=lambda j: (-best[j], -marg[j], names[j].encode()))[:k]
    return [(names[j], best[j], marg[j], names[partner[j]] if partner[j] >= 0 else None)
            for j in order]
