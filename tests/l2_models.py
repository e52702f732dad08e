"""Brute-force models of the L = 1 and L = 2 miners and record generators,
shared by the mining tests. Gains use the same operations in the same order
as the native code, so values compare exactly."""

import math

NAN = float("nan")

# Items by TWU: 3 (8), 1 (10), 2 (11); RIU 4, 5, 4.
SMALL_ROWS = [
    [(1, 2.0), (2, 3.0)],
    [(1, 1.0), (3, 1.0)],
    [(2, 1.0), (3, 2.0)],
    [(1, 1.0), (2, 1.0), (3, 1.0)],
]
SMALL_Y = [0, 1, 0, 1]


def entropy(counts, total):
    if total <= 0:
        return 0.0
    inv = 1.0 / total
    h = 0.0
    for c in counts:
        if c > 0:
            p = c * inv
            h -= p * math.log(p)
    return max(0.0, h)


def class_counts(rows, y, n_cls):
    counts = [0] * n_cls
    for r in rows:
        if r < len(y) and 0 <= y[r] < n_cls:
            counts[y[r]] += 1
    return counts


def gain(rows, y, n_cls):
    """Information gain of a row subset against every label of y."""
    n, s = len(y), len(rows)
    m = n - s
    if m == 0:
        return NAN
    glob = class_counts(range(n), y, n_cls)
    sub = class_counts(rows, y, n_cls)
    rest = [g - c for g, c in zip(glob, sub)]
    return entropy(glob, n) - ((s / n) * entropy(sub, s) + (m / n) * entropy(rest, m))


class Record:
    """Per-item row utilities of a factory-built record, for brute force."""

    def __init__(self, td, y, n_cls):
        self.td, self.y, self.n_cls = td, list(y), n_cls
        self.twu, self.riu, self.col = td.item_twu, td.RIU, td.item_col
        self.rows = {}  # item -> {row: utility}, rows ascending
        for r, row in enumerate(td.transactions):
            if row == [(-1, 0.0)]:
                continue
            for item, u in row:
                self.rows.setdefault(item, {})[r] = u

    def order(self, admit):
        items = [i for i in range(1, len(self.twu) + 1) if admit(i)]
        return sorted(items, key=lambda i: (self.twu[i - 1], i))

    def same_column(self, a, b):
        return bool(self.col) and self.col[a - 1] == self.col[b - 1]

    def single(self, i):
        rows = self.rows.get(i, {})
        return sum(rows.values()), gain(sorted(rows), self.y, self.n_cls)

    def pair(self, a, b):
        ra, rb = self.rows.get(a, {}), self.rows.get(b, {})
        common = sorted(set(ra) & set(rb))
        u = 0.0
        for r in common:
            u += ra[r] + rb[r]
        return common, u, (gain(common, self.y, self.n_cls) if common else NAN)


def l2_eligible(rec, K, G):
    """{items: (utility, ig)} of every pattern the exact L = 2 path offers and
    its heap takes, visited in the path's order with the running threshold
    (riu_thresh(K), then the K-th largest utility taken). Per outer item, among
    the pairs the heap can take at the threshold in force there, the first of
    the siblings with identical rows is kept."""
    start = rec.td.riu_thresh(K)
    order = rec.order(lambda i: rec.twu[i - 1] >= start)
    stats = {i: rec.single(i) for i in order}
    out, taken = {}, []

    def threshold():
        return start if len(taken) < K else sorted(taken, reverse=True)[K - 1]

    def offer(items, u, ig):
        thr = threshold()
        if u > 0 and u >= thr and ig > G and (len(taken) < K or u > thr):
            out[items] = (u, ig)
            taken.append(u)

    for i in reversed(order):
        offer((i,), *stats[i])
    for ia in range(len(order) - 2, -1, -1):
        a = order[ia]
        ua, iga = stats[a]
        if G >= iga or ua <= 0:
            continue
        thr = threshold()
        seen, children = set(), []
        for b in order[ia + 1:]:
            if rec.same_column(a, b) or G >= stats[b][1]:
                continue
            rows, u, ig = rec.pair(a, b)
            if not rows or not ig > G or not (u > 0 and u >= thr) or tuple(rows) in seen:
                continue
            seen.add(tuple(rows))
            children.append(((a, b), u, ig))
        for child in reversed(children):
            offer(*child)
    return out


def as_dict(patterns):
    return {tuple(p.items): (p.utility, p.ig) for p in patterns}


def as_list(patterns):
    return [(tuple(p.items), p.utility, p.ig) for p in patterns]


def assert_top_k_by(patterns, eligible, K, key):
    """The patterns are K of the eligible ones with the largest key (ties at
    the K-th key either way), with the eligible values."""
    got = as_dict(patterns)
    assert len(got) == len(patterns)
    for items, values in got.items():
        assert items in eligible, items
        assert values == eligible[items], items
    want = sorted((key(v) for v in eligible.values()), reverse=True)[:K]
    assert sorted((key(v) for v in got.values()), reverse=True) == want


def column_rows(rng, n_rows, n_cols, n_bins, copies=0, missing=0.1, decimals=None):
    """Factory rows: each column puts one of its n_bins items into a row (or
    none); the last `copies` columns repeat the membership of the first ones
    with their own items and utilities, so sibling pairs share row sets."""
    n_base = n_cols - copies
    picks = rng.integers(0, n_bins, size=(n_rows, n_base))
    absent = rng.random((n_rows, n_base)) < missing
    utils = rng.uniform(0.1, 2.0, size=(n_rows, n_cols))
    if decimals is not None:
        utils = utils.round(decimals)
    rows, item_col = [], []
    for c in range(n_cols):
        item_col += [c] * n_bins
    for r in range(n_rows):
        row = []
        for c in range(n_cols):
            src = c if c < n_base else c - n_base
            if not absent[r, src]:
                row.append((c * n_bins + int(picks[r, src]) + 1, float(utils[r, c])))
        rows.append(row)
    return rows, item_col
