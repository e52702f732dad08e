"""Order statistics by value histogram, and the one-pass bin count, edges and
codes of a finite column, against np.sort and the plain choose_nb_cpp +
kbins_cpp rules, bit for bit."""
import numpy as np
import pytest

KINDS = ["normal", "ties", "heavy_tail", "few_values", "signed_zeros", "zeros", "constant",
         "huge_range", "tiny_range", "clustered"]


def column(kind, n, rng):
    if kind == "normal":
        return rng.normal(size=n)
    if kind == "ties":
        return np.round(rng.normal(size=n), 1)
    if kind == "heavy_tail":
        # Nearly every value in the first bucket of the full range.
        x = np.exp(rng.normal(scale=4.0, size=n))
        x[:3] = [1e300, -1e250, 1e280][:n]
        return x
    if kind == "few_values":
        return rng.integers(-2, 3, n).astype(float)
    if kind == "signed_zeros":
        return np.where(rng.random(n) < 0.5, 0.0, -0.0) + (rng.random(n) < 0.3)
    if kind == "zeros":
        return np.where(rng.random(n) < 0.5, 0.0, -0.0)
    if kind == "constant":
        return np.full(n, 2.5)
    if kind == "huge_range":
        # The span overflows, so no histogram can split it.
        return rng.choice([-1.5e308, 1.7e308, 0.0, 5.0], n) * rng.random(n)
    if kind == "tiny_range":
        return 1.0 + rng.integers(0, 40, n) * np.finfo(float).eps
    if kind == "clustered":
        return np.concatenate([rng.normal(size=n - n // 3) * 1e-9,
                               1e6 + rng.normal(size=n // 3)])[rng.permutation(n)]
    raise AssertionError(kind)


def bits(values):
    return np.asarray(values, dtype=np.float64).tobytes()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n", [1, 7, 3000, 60_000])
def test_order_statistics_equal_the_sorted_values(testing, rng, kind, n):
    x = column(kind, n, rng)
    ranks = sorted({0, n - 1, *rng.integers(0, n, 40).tolist()})
    # Equal numbers are interchangeable: compare as numbers, 0.0 == -0.0.
    assert testing.order_statistics(x.tolist(), ranks) == np.sort(x)[ranks].tolist()


def test_order_statistics_refuses_bad_ranks(testing):
    with pytest.raises(ValueError, match="ranks must be ascending"):
        testing.order_statistics([1.0, 2.0], [1, 0])
    with pytest.raises(ValueError, match="ranks must be ascending"):
        testing.order_statistics([1.0, 2.0], [2])


def plain_bins(testing, x, y, B, n_unique):
    nb = testing.choose_nb_cpp(x, y, 3, B, n_unique)
    codes, edges = testing.kbins_cpp(x, nb)
    return nb, edges, codes


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n", [5, 5000])
@pytest.mark.parametrize("B", [-1, 2, 10, 100, 254])
def test_column_bins_equal_the_plain_rules(testing, rng, kind, n, B):
    x = column(kind, n, rng)
    y = ((x > np.median(x)).astype(int) + (rng.random(n) < 0.3)).tolist()
    x = x.tolist()
    n_unique = min(len(set(x)), (20 if B == -1 else B) + 1)
    nb, edges, codes = testing.bin_finite_column(x, y, B, n_unique)
    want_nb, want_edges, want_codes = plain_bins(testing, x, y, B, n_unique)
    assert (nb, codes) == (want_nb, want_codes)
    assert bits(edges) == bits(want_edges)  # a single bin keeps the sign of its zero


def test_column_bins_limit(testing):
    x = [float(i) for i in range(300)]
    with pytest.raises(ValueError, match="at most 254 bins, got 255"):
        testing.bin_finite_column(x, [0, 1] * 150, 255, 300)
    assert testing.bin_finite_column([], [], -1, 0) == (2, [0.0, 1.0], [])
