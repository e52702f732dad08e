"""Percentile edges, bin codes and both bin-count rules, against plain-Python
references that follow the same arithmetic step by step."""
import bisect
import math
from collections import Counter

import numpy as np
import pytest

NAN, INF = math.nan, math.inf


def percentile_ref(s, nb):
    if nb < 1:
        return [s[0], s[0] + 1e-9]
    n = len(s)
    step = 100 / nb
    edges = []
    for i in range(nb + 1):
        g = (i * step) / 100 * (n - 1)
        k = int(g)
        k1 = min(k + 1, n - 1)
        edges.append((s[k1] - s[k]) * (g - k) + s[k])
    edges = sorted(set(edges))
    return edges if len(edges) >= 2 else [s[0], s[0] + 1e-9]


def kbins_ref(x, nb):
    edges = percentile_ref(sorted(x), nb)
    return [bisect.bisect_right(edges[1:-1], v) for v in x], edges


def elbow_ref(x, y, n_classes, candidates, tol):
    pairs = [(v, label) for v, label in zip(x, y) if math.isfinite(v)]
    n = len(pairs)
    if n < 10 or not candidates:
        result = candidates[len(candidates) // 2] if candidates else 2
        edges = [0.0, 1.0] if n == 0 else percentile_ref(sorted(v for v, _ in pairs), result)
        return result, edges, [0.0] * len(candidates)
    pairs.sort(key=lambda p: p[0])
    xs = [v for v, _ in pairs]

    def entropy_bits(cell, total):
        h = 0.0
        for k in sorted(cell):
            p = cell[k] * (1.0 / total)
            h -= math.log2(p + 1e-12) * p
        return max(h, 0.0)

    h_y = entropy_bits(Counter(lab for _, lab in pairs if 0 <= lab < n_classes), n)
    result, prev, gains = candidates[0], 0.0, []
    for c in candidates:
        gain = 0.0
        if c >= 1:
            edges = sorted({xs[min(round((i / c) * (n - 1)), n - 1)] for i in range(c + 1)})
            if len(edges) < 2:
                edges = [xs[0], xs[0] + 1e-9]
            cells = [Counter() for _ in range(len(edges) - 1)]
            b = 0
            for v, lab in pairs:
                while b < len(edges) - 2 and v >= edges[b + 1]:
                    b += 1
                if 0 <= lab < n_classes:
                    cells[b][lab] += 1
            h_bins = 0.0
            for cell in cells:
                total = sum(cell.values())
                if total > 0:
                    h_bins += (total / n) * entropy_bits(cell, total)
            gain = max(h_y - h_bins, 0.0)
        gains.append(gain)
        if prev > 0 and tol > (gain - prev) / (prev + 1e-9):
            break
        result, prev = c, gain
    return result, percentile_ref(xs, result), gains


@pytest.mark.parametrize(
    "edges, value, code",
    [
        ([0.0, 1.0, 2.0, 3.0], -INF, 0), ([0.0, 1.0, 2.0, 3.0], 0.0, 0),
        ([0.0, 1.0, 2.0, 3.0], 1.0, 1), ([0.0, 1.0, 2.0, 3.0], 1.5, 1),
        ([0.0, 1.0, 2.0, 3.0], 2.0, 2), ([0.0, 1.0, 2.0, 3.0], 3.0, 2),
        ([0.0, 1.0, 2.0, 3.0], 1e300, 2), ([0.0, 1.0, 2.0, 3.0], NAN, 2),
        ([-1.0, 0.0, 1.0], -0.0, 1), ([0.0, 5.0], 99.0, 0), ([0.0, 5.0], NAN, 0),
        ([0.0, 1.0, NAN, NAN, 4.0], 0.5, 2), ([0.0, 1.0, NAN, NAN, 4.0], 1.0, 3),
    ],
)
def test_bin_code(testing, edges, value, code):
    assert testing.bin_code(edges, value) == code
    assert testing.bin_coder_codes(edges, [value]) == [code]


@pytest.mark.parametrize("n_edges", [0, 1, 2, 3, 4, 5, 8, 17, 33, 70])
def test_bin_coder_equals_bin_code(testing, rng, n_edges):
    edges = sorted(set(rng.normal(size=n_edges).round(1).tolist()))
    if n_edges > 4:
        edges[-3:-1] = [NAN, NAN]
    values = edges + rng.normal(size=200).round(1).tolist() + [NAN, INF, -INF, -0.0]
    assert testing.bin_coder_codes(edges, values) == [testing.bin_code(edges, v) for v in values]


@pytest.mark.parametrize(
    "x, nb, codes, edges",
    [
        ([1.0, 2.0, 3.0, 4.0, 5.0], 4, [0, 1, 2, 3, 3], [1.0, 2.0, 3.0, 4.0, 5.0]),
        ([0.0, 10.0], 2, [0, 1], [0.0, 5.0, 10.0]),
        ([10.0, 0.0, 5.0], 2, [1, 0, 1], [0.0, 5.0, 10.0]),
        ([7.0, 7.0, 7.0], 5, [0, 0, 0], [7.0, 7.000000001]),
        ([3.0], 4, [0], [3.0, 3.000000001]),
        ([4.0, 1.0, 9.0], 1, [0, 0, 0], [1.0, 9.0]),
        ([4.0, 1.0, 9.0], -1, [0, 0, 0], [1.0, 1.000000001]),
        # Counts below 1 have no percentile positions: the degenerate pair.
        ([4.0, 1.0, 9.0], 0, [0, 0, 0], [1.0, 1.000000001]),
        ([4.0, 1.0, 9.0], -7, [0, 0, 0], [1.0, 1.000000001]),
        ([], 3, [], [0.0, 1.0]),
    ],
)
def test_kbins_cases(testing, x, nb, codes, edges):
    assert testing.kbins_cpp(x, nb) == (codes, edges)


@pytest.mark.parametrize("nb", [1, 2, 3, 5, 7, 10, 20, 64, 65, 97])
def test_kbins_matches_reference_with_ties(testing, rng, nb):
    x = np.round(rng.normal(size=301), 1).tolist()
    assert testing.kbins_cpp(x, nb) == tuple(kbins_ref(x, nb))


def test_kbins_non_finite_input_is_safe(testing):
    # Edges of such input are not fixed; codes must stay in range and a NaN
    # value takes the last bin.
    for x in ([1.0, NAN, 2.0, 3.0], [1.0, 2.0, INF], [-INF, 0.0, INF, NAN], [NAN, NAN]):
        for nb in (1, 2, 3, 8):
            codes, edges = testing.kbins_cpp(x, nb)
            last = max(len(edges) - 2, 0)
            assert len(codes) == len(x) and all(0 <= c <= last for c in codes)
            assert all(c == last for c, v in zip(codes, x) if math.isnan(v))


def test_kbins_nan_does_not_disturb_finite_order(testing, rng):
    x = rng.normal(size=50).tolist()
    codes, edges = testing.kbins_cpp(x + [NAN] * 5, 4)
    assert edges[0] == min(x) and codes[-5:] == [len(edges) - 2] * 5


@pytest.mark.parametrize(
    "B, n_unique, expected",
    [(5, 4, 3), (5, 3, 2), (50, 1000, 50), (2, 1000, 2), (0, 1000, 2), (-7, 1000, 2),
     (5, 1, 2), (5, 0, 2), (2**31 - 1, -(2**31), 2)],
)
def test_choose_nb_fixed(testing, B, n_unique, expected):
    assert testing.choose_nb_cpp([0.0, 1.0], [0, 1], 2, B, n_unique) == expected


def choose_auto_ref(testing, x, y, n_unique, n_classes=3):
    """The plain search: codes of kbins_cpp for every count, scored by ig_col_cpp."""
    best, result = 0.0, 2
    for i in range(2, 21):
        b = min(i, n_unique - 1)
        b = 2 if b < 3 else b
        g = testing.ig_col_cpp(testing.kbins_cpp(x, b)[0], y, n_classes)
        if g > best:
            best, result = g, b
    return result


@pytest.mark.parametrize(
    "x, y, expected",
    [
        # A perfect split at 2 bins: larger counts tie exactly and lose.
        ([float(i) for i in range(20)], [0] * 10 + [1] * 10, 2),
        # Three runs need three bins.
        ([float(i) for i in range(21)], [0] * 7 + [1] * 7 + [0] * 7, 3),
        ([5.0] * 12, [0, 1] * 6, 2),
        ([float(i) for i in range(12)], [1] * 12, 2),
    ],
)
def test_choose_nb_auto_cases(testing, x, y, expected):
    assert testing.choose_nb_cpp(x, y, 2, -1, len(set(x))) == expected


def auto_case(kind, rng):
    """(x, y) of one kind of column for the automatic count search."""
    n = 300
    x = rng.normal(size=n)
    y = ((x + rng.normal(scale=0.7, size=n)) > 0.3).astype(int) + (x > 1.2)
    if kind == "ties":
        x = np.round(x, 1)
    elif kind == "nan":
        x[rng.random(n) < 0.2] = NAN
    elif kind == "inf":
        x[rng.random(n) < 0.1] = INF
        x[rng.random(n) < 0.1] = -INF
        x[rng.random(n) < 0.1] = NAN
    elif kind == "signed_zero":
        x = np.where(rng.random(n) < 0.5, 0.0, -0.0) * (rng.random(n) < 0.6) + np.round(x) * 0.5
    elif kind == "negative_labels":
        y = np.where(rng.random(n) < 0.3, -1 - rng.integers(0, 3, size=n), y)
    elif kind == "large_labels":
        y = np.where(rng.random(n) < 0.3, rng.choice([3, 7, 2**31 - 1], size=n), y)
    elif kind == "many_labels":
        y = rng.integers(0, n, size=n) * (x > 0) + (x > 0.5)
    elif kind == "longer_labels":
        y = np.concatenate([y, rng.integers(-1, 5, size=7)])
    elif kind == "constant":
        x = np.full(n, 2.5)
    elif kind == "constant_negative_labels":
        x = np.full(n, 2.5)
        y = np.where(rng.random(n) < 0.3, -1, y)
    elif kind == "few_distinct":
        x = np.floor(np.clip(x, -1.5, 1.5) * 1.5)
    elif kind == "empty":
        x = x[:0]
    return x.tolist(), [int(v) for v in y]


AUTO_KINDS = ["plain", "ties", "nan", "inf", "signed_zero", "negative_labels", "large_labels",
              "many_labels", "longer_labels", "constant", "constant_negative_labels", "few_distinct", "empty"]


@pytest.mark.parametrize("kind", AUTO_KINDS)
@pytest.mark.parametrize("seed", range(3))
def test_choose_nb_auto_matches_search(testing, kind, seed):
    x, y = auto_case(kind, np.random.default_rng(seed))
    # The distinct count as a caller counts it, and caps below it.
    for n_unique in (len(set(x)), 21, 6, 4, 3, 2, 1, 0):
        assert testing.choose_nb_cpp(x, y, 3, -1, n_unique) == choose_auto_ref(testing, x, y, n_unique)


def elbow(testing, x, y, n_classes, candidates, tol=0.05):
    return testing.elbow_stop_nb_cpp(x, y, n_classes, candidates, tol)


def test_elbow_small_sample(testing):
    x = [float(i) for i in range(9)] + [NAN, INF]
    y = [0, 1] * 5 + [0]
    assert elbow(testing, x, y, 2, [2, 4, 8]) == (4, percentile_ref(x[:9], 4), [0.0] * 3)
    assert elbow(testing, x, y, 2, []) == (2, percentile_ref(x[:9], 2), [])
    assert elbow(testing, [NAN, INF, -INF], [0, 1, 0], 2, [2, 4, 8]) == (4, [0.0, 1.0], [0.0] * 3)
    # An adopted count below 1 gives the degenerate pair.
    assert elbow(testing, x, y, 2, [5, 0, 7]) == (0, [0.0, 1e-9], [0.0] * 3)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("tol", [0.0, 0.01, 0.05, 0.3])
def test_elbow_matches_reference(testing, seed, tol):
    rng = np.random.default_rng(seed)
    x = np.round(rng.normal(size=150), 1)
    y = (x > 0).astype(int) + (x > 1) + rng.integers(0, 2, 150) * (rng.random(150) < 0.2)
    x = x.tolist()
    x[::17] = [NAN] * len(x[::17])
    x[5] = INF
    y = y.tolist()
    y[3] = -1  # out of range: stays in n only
    candidates = [2, 3, 4, 6, 8, 12, 16, 32]
    assert elbow(testing, x, y, 3, candidates, tol) == elbow_ref(x, y, 3, candidates, tol)


def elbow_case(kind, n, rng):
    """(x, y) of one kind of column, few rows, for candidates beyond them."""
    x = rng.normal(size=n)
    y = (x > 0).astype(int) + (x > 1) + rng.integers(0, 2, n) * (rng.random(n) < 0.3)
    if kind == "ties":
        x = np.round(x, 1)
    elif kind == "integer":
        x = rng.integers(-3, 4, n).astype(float)
    elif kind == "signed_zero":
        x = np.where(rng.random(n) < 0.5, 0.0, -0.0) * (rng.random(n) < 0.6) + np.round(x) * 0.5
    elif kind == "constant":
        x = np.full(n, 2.5)
    elif kind == "two_values":
        x = np.where(rng.random(n) < 0.8, 1.0, 7.0)
    elif kind == "out_of_range_labels":
        y = np.where(rng.random(n) < 0.3, -1, y)
    x = x.tolist()
    if kind == "nan":
        x[::4] = [NAN] * len(x[::4])
        x[1] = -INF
    return x, [int(v) for v in y]


# Counts far beyond the finite values score in as many steps as the values
# take, with the walk's gains; the chosen count's percentile edges stay its own
# (interpolation makes more edges than values).
@pytest.mark.parametrize("kind", ["plain", "ties", "integer", "signed_zero", "constant",
                                  "two_values", "out_of_range_labels", "nan"])
@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("tol", [-2.0, 0.05])
def test_elbow_candidates_beyond_the_rows_match_reference(testing, kind, seed, tol):
    rng = np.random.default_rng(seed)
    n = [12, 40, 97][seed]
    x, y = elbow_case(kind, n, rng)
    finite = sum(math.isfinite(v) for v in x)
    for candidates in ([2, finite - 2, finite - 1, finite, finite + 1, 2 * finite, 1000, 3001],
                       [3001, 5, 2 * finite + 3, 1, 2777]):
        assert elbow(testing, x, y, 3, candidates, tol) == elbow_ref(x, y, 3, candidates, tol)


def test_elbow_stops_on_small_relative_gain(testing):
    x = [float(i) for i in range(40)]
    y = [0] * 20 + [1] * 20
    # 2 bins split perfectly; 4 bins gain nothing more, so the rule stops
    # there, keeps 2, and has scored both.
    result, edges, gains = elbow(testing, x, y, 2, [2, 4, 8], 0.05)
    assert result == 2 and len(gains) == 2 and gains[0] == gains[1] > 0
    assert edges == percentile_ref(x, 2)


def test_elbow_zero_gains_never_stop(testing):
    const = [3.0] * 12
    assert elbow(testing, const, [0, 1] * 6, 2, [2, 4, 8]) == (8, [3.0, 3.000000001], [0.0] * 3)
    x = [float(i) for i in range(12)]
    assert elbow(testing, x, [5] * 12, 2, [2, 4, 8]) == (8, percentile_ref(x, 8), [0.0] * 3)
    # A count below 1 scores 0 and the next candidate is always taken.
    assert elbow(testing, x, [0] * 6 + [1] * 6, 2, [0, 2])[0] == 2


def test_elbow_large_class_count_matches_compact(testing, rng):
    x = rng.normal(size=120).tolist()
    y = rng.integers(0, 3, 120).tolist()
    candidates = [2, 4, 8]
    compact = elbow(testing, x, y, 3, candidates, 0.01)
    assert elbow(testing, x, y, 2**31 - 1, candidates, 0.01) == compact
    spread = [2**31 - 2 if v == 2 else v for v in y]
    assert elbow(testing, x, spread, 2**31 - 1, candidates, 0.01) == elbow_ref(x, spread, 2**31 - 1, candidates, 0.01)


def test_shorter_labels_refused(testing):
    with pytest.raises(ValueError, match="y must be at least as long as x"):
        elbow(testing, [1.0, 2.0], [0], 2, [2])
    with pytest.raises(ValueError, match="y must be at least as long as x"):
        testing.choose_nb_cpp([1.0, 2.0, 3.0], [0], 2, -1, 3)
