"""Plain NumPy/Python references for the augmented-pair helpers. They sum in
the same order as the native code (classes ascending, cells ascending) with
the same libm log2, so the native results must agree bit for bit."""
import math

import numpy as np

EPS = 1e-15


def entropy_term_ref(counts, total):
    h = 0.0
    inv = 1.0 / total
    for g in counts:
        if g > 0:
            p = g * inv
            h = h - math.log2(p + EPS) * p
    return h


def class_counts(labels, C):
    labels = np.asarray(labels, dtype=np.int64)
    valid = labels[(labels >= 0) & (labels < C)]
    return np.bincount(valid, minlength=C)[:C] if C > 0 else np.zeros(0, np.int64)


def entropy_labels_ref(labels, C):
    return entropy_term_ref(class_counts(labels, C), len(labels)) if len(labels) else 0.0


def conditional_entropy_ref(cells, labels, C, total):
    hc = 0.0
    for cell in range(int(cells.max()) + 1 if len(cells) else 0):
        counts = class_counts(labels[cells == cell], C)
        d = int(counts.sum())
        if d > 0:
            hc = hc + (d / total) * entropy_term_ref(counts, d)
    return hc


def quantile_codes_ref(values, B):
    values = np.asarray(values, dtype=np.float64)
    finite = np.isfinite(values)
    codes = np.full(len(values), -1, dtype=np.int64)
    s = np.sort(values[finite])
    u = np.unique(s)
    if len(u) == 0:
        return codes
    if len(u) <= max(B, 1):
        codes[finite] = np.searchsorted(u, values[finite])
        return codes
    if B < 2:
        codes[finite] = 0
        return codes
    edges = []
    for j in range(1, B):
        q = (j / B) * (len(s) - 1)
        lo, hi = math.floor(q), math.ceil(q)
        f = q - lo
        t = (1 - f) * s[lo] + f * s[hi]
        if not edges or t != edges[-1]:
            edges.append(t)
    codes[finite] = np.searchsorted(np.array(edges), values[finite], side="right")
    return codes


def distinct_quantile_edges_ref(u, k):
    edges = []
    for l in range(k + 1):
        w = (l * (len(u) - 1)) / k
        lo, hi = math.floor(w), math.ceil(w)
        f = w - lo
        t = (1 - f) * u[lo] + f * u[hi]
        if not edges or t != edges[-1]:
            edges.append(float(t))
    return edges


def candidate_score_ref(values, labels, C):
    """(best gain, its edges or None) of one candidate's derived values."""
    values = np.asarray(values, dtype=np.float64)
    labels = np.asarray(labels, dtype=np.int64)
    h_y = entropy_labels_ref(labels, C)
    best, best_edges = 0.0, None
    if not h_y > 0:
        return best, best_edges
    u = np.unique(values)
    for k in range(2, min(len(u), 12) + 1):
        edges = distinct_quantile_edges_ref(u, k)
        if len(edges) < 3:
            continue
        codes = np.searchsorted(np.array(edges[1:-1]), values, side="right")
        g = h_y - conditional_entropy_ref(codes, labels, C, len(values))
        if g > best:
            best, best_edges = g, edges
    return best, best_edges
