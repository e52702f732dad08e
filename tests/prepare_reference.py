"""An independent, plain NumPy/Python computation of prepare_transactions,
written from the rules (not from the native code), for cross-checks.

Non-finite values of binned columns take no part in their edges, and a binned
column without finite values has no bins."""
import math

import numpy as np


def percentile_edges(sorted_vals, nb):
    n = len(sorted_vals)
    step = 100.0 / nb
    edges = []
    for i in range(nb + 1):
        g = (i * step) / 100.0 * (n - 1)
        k = int(g)
        k1 = min(k + 1, n - 1)
        edges.append((sorted_vals[k1] - sorted_vals[k]) * (g - k) + sorted_vals[k])
    edges = sorted(set(edges))
    if len(edges) < 2:
        edges = [sorted_vals[0], sorted_vals[0] + 1e-9]
    return edges


def bin_codes(edges, values):
    return np.searchsorted(np.asarray(edges[1:-1]), values, side="right")


def entropy(labels):
    n = len(labels)
    if n == 0:
        return 0.0
    _, counts = np.unique(labels, return_counts=True)
    q = counts / n
    return max(float(-(q * np.log(q)).sum()), 0.0)


def info_gain(codes, labels):
    cond = sum((codes == c).sum() / len(labels) * entropy(labels[codes == c])
               for c in np.unique(codes))
    return entropy(labels) - cond


def choose_nb(values, labels, B, n_unique):
    cap = n_unique - 1

    def capped(b):
        b = min(b, cap)
        return 2 if b < 3 else b

    if B != -1:
        return capped(B)
    best, result = 0.0, 2
    srt = np.sort(values)
    for i in range(2, 21):
        b = capped(i)
        g = info_gain(bin_codes(percentile_edges(srt, b), values), labels)
        if g > best:
            result, best = b, g
    return result


def pearson(x, y):
    x = np.asarray(x, float)
    y = np.asarray(y, float)
    if len(x) == 0:
        return 0.0
    xc, yc = x - x.mean(), y - y.mean()
    sxx, syy = (xc * xc).sum(), (yc * yc).sum()
    if sxx == 0 or syy == 0:
        return 0.0
    r = (xc * yc).sum() / math.sqrt(sxx * syy)
    return r if math.isfinite(r) else 0.0


def nmi_binary(ind, labels):
    n = len(ind)
    if n == 0 or len(np.unique(ind)) < 2:
        return 0.0
    hx = entropy(ind)
    hy = entropy(labels)
    if hx == 0 or hy == 0:
        return 0.0
    mi = 0.0
    for v in np.unique(ind):
        pv = (ind == v).mean()
        for k in np.unique(labels):
            c = ((ind == v) & (labels == k)).sum()
            if c:
                pvk = c / n
                mi += pvk * math.log(pvk / ((labels == k).mean() * pv))
    return min(max(mi / math.sqrt(hx * hy), 0.0), 1.0)


def int_bound(e):
    return str(int(math.trunc(e)))


def reference_prepare(X, y, B, kinds, cat_cols=None, names=None):
    """kinds: one of 'num', 'int', 'pre', 'cat' per column; cat_cols: per
    column a list of raw values (or None)."""
    X = np.asarray(X, float)
    y = np.asarray(y)
    n, p = X.shape
    stride = max(p, 10000)
    names = names if names is not None and len(names) == p else [f"col{j}" for j in range(p)]
    out = dict(nb_col=[], all_edges=[], bin_weights=[], col_corr=[], cat_categories=[],
               col_min=[0.0] * p, col_range=[1.0] * p, bkey_stride=stride)
    raw_u, item_col, labels, keys = [], [], [], []
    row_items = []  # per column: per-row item id (0 = none)

    def add_item(j, key, u, label):
        if u > 0:
            raw_u.append(u)
            item_col.append(j)
            labels.append(label)
            keys.append(key)
            return len(raw_u)
        return 0

    for j, kind in enumerate(kinds):
        col = X[:, j]
        ids = np.zeros(n, dtype=np.int64)
        if kind == "cat":
            raw = cat_cols[j] if cat_cols is not None else None
            texts = [None if v is None or (not isinstance(v, str) and _is_nan(v)) else str(v)
                     for v in raw] if raw is not None else [None] * n
            cats = sorted({t for t in texts if t is not None}, key=lambda s: s.encode())
            codes = np.array([-1 if t is None else cats.index(t) for t in texts])
            total = float(y.sum())
            for k, cat in enumerate(cats):
                ind = (codes == k).astype(int)
                assoc = float(y[codes == k].sum()) * n + ind.sum() * (-total)
                nmi = nmi_binary(ind, y)
                u = nmi if assoc > 0 else nmi * 0.05
                ids[codes == k] = add_item(j, (k + 1) * stride + j, u, f"{names[j]}={cat}")
            out["nb_col"].append(len(cats))
            out["all_edges"].append([0.0, 1.0])
            out["bin_weights"].append([1.0])
            out["col_corr"].append(0.0)
            out["cat_categories"].append(cats)
        elif kind == "pre":
            fin = np.isfinite(col)
            top = max(0, int(np.trunc(col[fin]).max())) if fin.any() else 0
            nb = top + 1
            r = pearson(np.where(fin, col, 0.0), y)
            e = abs(r)
            codes = np.clip(np.trunc(np.where(fin, col, 0.0)), 0, nb - 1).astype(int)
            for b in range(1, nb + 1):
                iid = add_item(j, b * stride + j, (1.0 / nb) * e,
                               f"{names[j]}=[{b - 1:.3f},{b:.3f}]")
                ids[fin & (codes == b - 1)] = iid
            out["nb_col"].append(nb)
            out["all_edges"].append([float(b) for b in range(nb + 1)])
            out["bin_weights"].append([1.0 / nb] * nb)
            out["col_corr"].append(r)
            out["cat_categories"].append([])
        else:
            scaled = kind == "num"
            fin = np.isfinite(col)
            if scaled and fin.any():
                lo, hi = col[fin].min(), col[fin].max()
                out["col_min"][j] = float(lo)
                out["col_range"][j] = float(hi - lo) if lo < hi else 1.0
            v = (col - out["col_min"][j]) / out["col_range"][j] if scaled else col
            fin = np.isfinite(v)
            if not fin.any():
                out["nb_col"].append(0)
                out["all_edges"].append([0.0, 1.0])
                out["bin_weights"].append([])
                out["col_corr"].append(0.0)
                out["cat_categories"].append([])
                row_items.append(ids)
                continue
            vals, labs = v[fin], y[fin]
            nb = choose_nb(vals, labs, B, len(np.unique(vals)))
            edges = percentile_edges(np.sort(vals), nb)
            nbj = len(edges) - 1
            codes = bin_codes(edges, vals)
            top = max(edges)
            d = top if top > 0 else 1.0
            w = [edges[b + 1] / d for b in range(nbj)]
            r = pearson(codes, labs)
            e = abs(r)
            row_codes = np.full(n, -1)
            row_codes[fin] = np.clip(codes, 0, nbj - 1)
            for b in range(1, nbj + 1):
                weight = w[b - 1] if r >= 0 else w[nbj - b]
                if scaled:
                    rng_, mn = out["col_range"][j], out["col_min"][j]
                    label = f"{names[j]}=[{edges[b - 1] * rng_ + mn:.3f},{edges[b] * rng_ + mn:.3f}]"
                else:
                    label = f"{names[j]}=[{int_bound(edges[b - 1])},{int_bound(edges[b])}]"
                ids[row_codes == b - 1] = add_item(j, b * stride + j, weight * e, label)
            out["nb_col"].append(nbj)
            out["all_edges"].append(edges)
            out["bin_weights"].append(w)
            out["col_corr"].append(r)
            out["cat_categories"].append([])
        row_items.append(ids)

    umax = max(raw_u) if raw_u else 1.0
    iu = [_round_half_away(1e6 * (u / umax)) / 1e6 for u in raw_u]
    n_items = len(raw_u)
    twu, riu, transactions = [0.0] * n_items, [0.0] * n_items, []
    for i in range(n):
        items = [int(col_ids[i]) for col_ids in row_items if col_ids[i] > 0]
        tu = 0.0
        for iid in items:
            tu += iu[iid - 1]
        if tu > 0:
            for iid in items:
                twu[iid - 1] += tu
                riu[iid - 1] += iu[iid - 1]
            transactions.append(items)
        else:
            transactions.append([-1])
    out.update(item_iu=iu, item_col=item_col, item_twu=twu, RIU=riu,
               item_map={i + 1: lab for i, lab in enumerate(labels)},
               bn2id={key: i + 1 for i, key in enumerate(keys)}, transactions=transactions,
               raw_u=raw_u)
    return out


def _round_half_away(x):
    whole = math.floor(x)
    return whole + 1 if x - whole >= 0.5 else whole


def _is_nan(v):
    try:
        return math.isnan(float(v))
    except (TypeError, ValueError):
        return False


def transactions_of(td):
    """The record's transactions as lists of item ids."""
    return [[item for item, _ in row] for row in td.transactions]
