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


def pair_aware_selection(testing, X, y, names, candidates, pairs, min_ratio, pair_ratio, max_bins):
    """The pair-aware bin choice as the nested result dictionary."""
    n, p = X.shape
    candidates = sorted(set(candidates))
    partners = [[] for _ in range(p)]
    for a, b in pairs:
        if 0 <= a < p and 0 <= b < p and a != b:
            partners[a].append(b)
            partners[b].append(a)
    memo = {}

    def column(c, b):
        b = min(max(b, -2**31), 2**31 - 1)
        if (c, b) not in memo:
            codes, count = coded(testing, X[:, c], b)
            memo[c, b] = codes, count, marginal(codes, count, y)
        return memo[c, b]

    r0 = 1.0 - min_ratio if 1.0 - min_ratio > 0.0 else 0.0
    chosen, scores, evidence = {}, {}, {}
    for c in range(p):
        tried = candidates
        if partners[c]:
            tried = [b for b in candidates if b <= max_bins] or candidates
        score, marg, best_pair, best_partner, partner_bins = {}, {}, 0.0, -1, -1
        for b in tried:
            codes, count, mc = column(c, b)
            marg[b] = mc
            at_b, partner_at_b, bins_at_b = 0.0, -1, -1
            for o in partners[c]:
                ocodes, ocount, mo = column(o, min(b, max_bins))
                ok = (codes >= 0) & (ocodes >= 0) & (y >= 0)
                joint = gain(codes[ok] * ocount + ocodes[ok], y[ok])
                pair = max(min(max(mo, mc), joint), max(joint - mo, 0.0))
                if pair > at_b:
                    at_b, partner_at_b, bins_at_b = pair, o, ocount
            score[b] = at_b if at_b > mc else mc
            if at_b > best_pair:
                best_pair, best_partner, partner_bins = at_b, partner_at_b, bins_at_b
        best = max([0.0] + list(score.values()))
        if not best > 0.0:
            pick = tried[0]
        else:
            threshold = (pair_ratio if partners[c] else r0) * best
            reaching = [b for b in tried if score[b] >= threshold]
            pick = reaching[0] if reaching else max(tried, key=lambda b: (score[b], -b))
        named = bool(partners[c]) and best_partner >= 0
        chosen[names[c]] = pick
        scores[names[c]] = score
        evidence[names[c]] = {
            "mode": "pair_aware" if partners[c] else "marginal", "feature": names[c],
            "chosen_b": pick, "score": score[pick], "best_score": best,
            "best_partner": names[best_partner] if named else None,
            "partner_bins": partner_bins if named else None, "marginal_scores": marg}
    return {"chosen_b": chosen, "scores": scores, "evidence": evidence}
