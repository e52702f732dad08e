"""Column statistics against plain-Python references that sum in the same
order (histogram cells by ascending label, groups by ascending code), so the
results must agree bit for bit."""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

LN2 = 0.6931471805599453
BIG = 2**31 - 1


def entropy_ref(labels):
    n = len(labels)
    h = 0.0
    for k in sorted({v for v in labels if v >= 0}):
        p = labels.count(k) / n
        h -= p * math.log(p)
    return max(h, 0.0)


def ig_ref(codes, labels):
    h_y_codes = 0.0
    for c in sorted(set(codes)):
        group = [labels[i] for i in range(len(codes)) if codes[i] == c]
        h_y_codes += (len(group) / len(labels)) * entropy_ref(group)
    return entropy_ref(labels) - h_y_codes


def pearson_ref(x, y):
    n = len(x)
    if n == 0:
        return 0.0
    sx = sy = 0.0
    for i in range(n):
        sx += x[i]
        sy += y[i]
    mx, my = sx / n, sy / n
    sxx = syy = sxy = 0.0
    for i in range(n):
        dx, dy = x[i] - mx, y[i] - my
        sxx += dx * dx
        syy += dy * dy
        sxy += dx * dy
    if sxx == 0 or syy == 0:
        return 0.0
    r = sxy / math.sqrt(sxx * syy)
    return r if math.isfinite(r) else 0.0


def nmi_ref(x, y):
    n = len(x)
    values = sorted(set(x))
    if n == 0 or len(values) < 2:
        return 0.0
    p = {v: x.count(v) / n for v in values}
    q = {k: y.count(k) / n for k in sorted({k for k in y if k >= 0})}
    h_x = 0.0
    for v in values:
        if p[v] > 1e-15:
            h_x -= p[v] * math.log(p[v])
    h_y = 0.0
    for k in q:
        if q[k] > 1e-15:
            h_y -= q[k] * math.log(q[k])
    if h_x == 0 or h_y == 0:
        return 0.0
    mi = 0.0
    for v in values:
        for k in q:
            c = sum(1 for i in range(n) if x[i] == v and y[i] == k)
            if c > 0:
                ratio = (c / n) / (q[k] * p[v])
                if ratio > 1e-15:
                    mi += (c / n) * math.log(ratio)
    s = math.sqrt(h_x * h_y)
    if s < 1e-15:
        return 0.0
    return min(max(mi / s, 0.0), 1.0)


@pytest.mark.parametrize(
    "labels, expected",
    [([0, 0, 1, 1], LN2), ([3, 3, 3], 0.0), ([], 0.0), ([0, 1, -1, -1], LN2),
     ([-1, -2], 0.0), ([0, BIG, 0, BIG], LN2)],
)
def test_entropy_vec_cases(testing, labels, expected):
    assert testing.entropy_vec(labels) == expected


def random_table(rng, n, n_codes, n_classes):
    codes = rng.integers(-1, n_codes, n).tolist()
    labels = rng.integers(-1, n_classes, n).tolist()
    return codes, labels


@pytest.mark.parametrize("seed", range(6))
def test_statistics_match_reference(testing, seed):
    rng = np.random.default_rng(seed)
    codes, labels = random_table(rng, 60, 4 + seed, 2 + seed % 3)
    assert testing.entropy_vec(labels) == entropy_ref(labels)
    assert testing.ig_col_cpp(codes, labels, 3) == ig_ref(codes, labels)
    indicator = [int(c == 1) for c in codes]
    assert testing.nmi_binary_cpp(indicator, labels, 3) == nmi_ref(indicator, labels)
    assert testing.nmi_binary_cpp(codes, labels, 3) == nmi_ref(codes, labels)
    x = rng.normal(size=60).tolist()
    assert testing.pearson_cpp(x, [float(v) for v in labels]) == pearson_ref(x, [float(v) for v in labels])


def test_large_values_count_like_small_ones(testing, rng):
    # Labels and codes far apart must neither change a result nor size a
    # table by their magnitude.
    codes, labels = random_table(rng, 200, 5, 3)
    spread_codes = [c * 400_000_000 for c in codes]
    spread_labels = [BIG if v == 2 else v for v in labels]
    ig = testing.ig_col_cpp(codes, labels, 3)
    assert testing.ig_col_cpp(spread_codes, spread_labels, 3) == ig
    assert testing.entropy_vec(spread_labels) == testing.entropy_vec(labels)
    indicator = [int(c == 0) for c in codes]
    assert testing.nmi_binary_cpp(indicator, spread_labels, 3) == testing.nmi_binary_cpp(indicator, labels, 3)
    assert testing.nmi_binary_cpp([0, BIG, 0, BIG], [0, BIG, 0, BIG], 2) == 1.0


def test_many_groups_and_many_labels(testing, rng):
    # Every row its own code and many labels: the joint counts of distinct
    # cells, not a groups x labels table.
    labels = rng.integers(0, 500, 3000).tolist()
    codes = list(range(3000))
    assert testing.ig_col_cpp(codes, labels, 500) == ig_ref(codes, labels)


def test_ig_col_cases(testing):
    labels = [0, 1, 1, 0, 2, 2, 1]
    h = testing.entropy_vec(labels)
    assert abs(testing.ig_col_cpp([5] * 7, labels, 3)) < 1e-15
    assert testing.ig_col_cpp(labels, labels, 3) == h
    assert testing.ig_col_cpp([], labels, 3) == h
    # Weights are taken over len(labels), which may exceed len(codes).
    assert testing.ig_col_cpp([0, 1], [0, 1, 0, 1], 2) == ig_ref([0, 1], [0, 1, 0, 1])


@pytest.mark.parametrize(
    "x, y, expected",
    [([2.0, 2.0, 2.0], [0.0, 1.0, 0.0], 0.0), ([1.0, math.nan, 3.0], [0.0, 1.0, 1.0], 0.0),
     ([1.0, math.inf, 3.0], [0.0, 1.0, 1.0], 0.0), ([], [], 0.0), ([1.0, 2.0], [3.0, 3.0], 0.0)],
)
def test_pearson_degenerate(testing, x, y, expected):
    assert testing.pearson_cpp(x, y) == expected


def test_pearson_identity_and_longer_y(testing):
    x = [0.5, 1.0, 4.0, -2.0]
    assert testing.pearson_cpp(x, x) == pytest.approx(1.0, abs=1e-15)
    assert testing.pearson_cpp(x, [-v for v in x]) == pytest.approx(-1.0, abs=1e-15)
    y = [1.0, 0.0, 1.0, 1.0, 99.0]
    assert testing.pearson_cpp(x, y) == pearson_ref(x, y)


@pytest.mark.parametrize(
    "x, y, expected",
    [([0, 0, 1, 1], [0, 0, 1, 1], 1.0), ([1, 1, 1, 1], [0, 0, 1, 1], 0.0), ([], [], 0.0),
     ([0, 1, 0, 1], [2, 2, 2, 2], 0.0), ([0, 1, 0, 1], [-1, -1, -1, -1], 0.0)],
)
def test_nmi_cases(testing, x, y, expected):
    assert testing.nmi_binary_cpp(x, y, 2) == expected


@pytest.mark.parametrize("fn", ["ig_col_cpp", "nmi_binary_cpp"])
def test_shorter_second_vector_refused(testing, fn):
    with pytest.raises(ValueError, match="at least as long"):
        getattr(testing, fn)([0, 1, 0], [0, 1], 2)


def test_pearson_shorter_y_refused(testing):
    with pytest.raises(ValueError, match="y must be at least as long as x"):
        testing.pearson_cpp([1.0, 2.0], [1.0])


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime cannot start under an address-space limit")
def test_extreme_labels_fit_in_small_address_space(testing):
    # A histogram indexed by label value would need 8 * 2^31 bytes here.
    code = textwrap.dedent(
        f"""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (4 * 2**30, resource.getrlimit(resource.RLIMIT_AS)[1]))
        sys.path.insert(0, {os.path.dirname(testing.__file__)!r})
        import _dalmek_testing as t
        labels = [0, {BIG}] * 8
        print(t.entropy_vec(labels), t.ig_col_cpp(labels, labels, 2), t.nmi_binary_cpp([0, 1] * 8, labels, 2))
        print(t.elbow_stop_nb_cpp([float(i) for i in range(16)], labels, {BIG}, [2], 0.0)[0])
        """
    )
    env = {k: v for k, v in os.environ.items() if k != "DALMEK_MAX_NATIVE_BYTES"}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == [repr(LN2), repr(LN2), "1.0", "2"]
