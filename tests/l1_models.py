"""Calls and reference gains shared by the fused L = 1 tests."""

import numpy as np


def masks(p, cat=(), integer=()):
    is_cat = np.zeros(p, np.uint8)
    is_int = np.zeros(p, np.uint8)
    is_cat[list(cat)] = 1
    is_int[list(integer)] = 1
    return is_cat, is_int


def fit(core, X, y, B=-1, names=None, cat=(), integer=(), cats=None, pre=None, **kw):
    is_cat, is_int = masks(X.shape[1], cat, integer)
    return core.prepare_and_mine_l1(X, np.asarray(y), B, names, is_cat, is_int, cats, pre, **kw)


def entropy(labels):
    _, counts = np.unique(labels, return_counts=True)
    p = counts * (1.0 / len(labels))
    return max(0.0, float(-(p * np.log(p)).sum()))


def item_ig(y, inside):
    y, inside = np.asarray(y), np.asarray(inside, bool)
    n, s = len(y), int(inside.sum())
    return entropy(y) - (s / n * entropy(y[inside]) + (n - s) / n * entropy(y[~inside]))


def dense(rows, cols, n, m):
    out = np.zeros((n, m), np.int8)
    out[rows, cols] = 1
    return out
