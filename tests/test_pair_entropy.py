"""Entropy and coding helpers of the augmented-pair unit, in bits, against
the bit-exact references of pairs_reference."""
import math

import numpy as np
import pytest
from pairs_reference import (
    EPS,
    class_counts,
    conditional_entropy_ref,
    entropy_labels_ref,
    entropy_term_ref,
    quantile_codes_ref,
)

INT64_MAX = 2**63 - 1
# Codes independent of the labels (1:4 in both cells): a gain of -1.1e-16.
INDEPENDENT = ([0] * 5 + [1] * 20, [0, 1, 1, 1, 1] + [0] * 4 + [1] * 16)


@pytest.mark.parametrize(
    "labels, C, expected",
    [
        ([], 2, 0.0),
        ([5, 7, -1], 2, 0.0),
        ([1, 1, 1], 2, -1.601713251907458e-15),
        ([0, 1], 2, 0.9999999999999971),
        ([-1, 1, 1], 2, 0.3899750004807694),
    ],
)
def test_entropy_labels_exact(testing, labels, C, expected):
    assert testing.pairs_entropy_labels(np.array(labels, dtype=np.int64), C) == expected


def test_discrete_ig_rules(testing):
    y = np.array([0, 1, 0, 1, 1], dtype=np.int64)
    h_y = testing.pairs_entropy_labels(y, 2)
    assert testing.pairs_discrete_ig([], np.array([], dtype=np.int64), 2, 0.7) == 0.0
    # -1, 0 and every other code below 1 share cell 0.
    assert testing.pairs_discrete_ig([-1, 0, -5, 2, 2], y, 2, h_y) == testing.pairs_discrete_ig(
        [0, 0, 0, 2, 2], y, 2, h_y
    )
    # One cell with every label valid: exactly H_y - H_y.
    assert testing.pairs_discrete_ig([3] * 5, y, 2, h_y) == 0.0
    # Independent codes can leave a result just below zero, unclamped.
    codes, labels = INDEPENDENT
    y = np.array(labels, dtype=np.int64)
    assert testing.pairs_discrete_ig(codes, y, 2, testing.pairs_entropy_labels(y, 2)) == -1.1102230246251565e-16


@pytest.mark.parametrize(
    "values, B, expected",
    [
        ([1, 2, 3, 4, 5, 6, 7, 8], 4, [0, 0, 1, 1, 2, 2, 3, 3]),
        ([5, 5, 7], 4, [0, 0, 1]),
        ([np.nan, 1, np.inf], 4, [-1, 0, -1]),
        # Edges 0 and 1.25: a value equal to an edge goes to the bin above it.
        ([0] * 8 + [1, 2, 3, 4], 4, [1] * 9 + [2, 2, 2]),
        ([], 4, []),
        ([np.nan, np.nan], 4, [-1, -1]),
        ([3, 1, 2, np.nan], 1, [0, 0, 0, -1]),
        ([3, 1, 2], 0, [0, 0, 0]),
        ([3, 1, 2], -7, [0, 0, 0]),
    ],
)
def test_quantile_codes_exact(testing, values, B, expected):
    assert testing.pairs_quantile_codes(np.array(values, dtype=np.float64), B) == expected


@pytest.mark.parametrize(
    "codes, labels, B",
    [
        ([0, 1, 0], [0, 1, 0], 0),  # B <= 0
        ([0, 1, 5, -1, 2], [0, 1, 0, 1, 7], 3),  # only 2 usable rows
        ([0, 1, 0, 1], [1, 1, 1, 1], 2),  # one class among the used rows
        INDEPENDENT + (2,),  # negative gain
    ],
)
def test_marginal_ig_zero_cases(testing, codes, labels, B):
    assert testing.pairs_marginal_ig(codes, np.array(labels, dtype=np.int64), 2, B) == 0.0


def test_conditional_entropy_empty_and_zero_totals(testing):
    assert testing.pairs_conditional_entropy([], [], 2, 10) == 0.0
    assert testing.pairs_conditional_entropy([1, 2, 3, 4], [0, 0], 2, 10) == 0.0


def test_helpers_match_numpy_seeded(testing, rng):
    for trial in range(30):
        n = int(rng.integers(1, 200))
        C = int(rng.integers(1, 6))
        y = rng.integers(-1, C + 2, size=n).astype(np.int64)
        codes = rng.integers(-2, 5, size=n).astype(np.int32)
        h_y = testing.pairs_entropy_labels(y, C)
        assert h_y == entropy_labels_ref(y, C)
        cells = np.where(codes >= 1, codes, 0)
        hc = conditional_entropy_ref(cells, y, C, n)
        assert testing.pairs_discrete_ig(codes.tolist(), y, C, h_y) == h_y - hc

        B = int(rng.integers(1, 6))
        used = (codes >= 0) & (codes < B) & (y >= 0) & (y < C)
        h = entropy_term_ref(class_counts(y[used], C), int(used.sum())) if used.sum() else 0.0
        gain = h - conditional_entropy_ref(codes[used], y[used], C, int(used.sum())) if used.sum() else 0.0
        expected = gain if used.sum() >= 3 and h > 0 and gain > 0 else 0.0
        assert testing.pairs_marginal_ig(codes.tolist(), y, C, B) == expected

        values = rng.normal(size=n).round(int(rng.integers(0, 3)))
        values[rng.random(n) < 0.1] = np.nan
        values[rng.random(n) < 0.05] = -np.inf
        B = int(rng.integers(-1, 14))
        assert testing.pairs_quantile_codes(values, B) == quantile_codes_ref(values, B).tolist()


def test_conditional_entropy_matches_numpy_seeded(testing, rng):
    table = rng.integers(0, 5, size=(6, 3))
    table[2] = 0
    totals = table.sum(axis=1)
    expected = 0.0
    for r in range(6):
        if totals[r] > 0:
            expected = expected + (totals[r] / 50) * entropy_term_ref(table[r], totals[r])
    got = testing.pairs_conditional_entropy(table.ravel().tolist(), totals.tolist(), 3, 50)
    assert got == expected


def test_rank_labels_densely(testing):
    y = np.array([-1, 0, 5, INT64_MAX, 5, -9], dtype=np.int64)
    assert testing.pairs_rank_labels(y) == ([-1, 0, 1, 2, 1, -9], 3, True)
    assert testing.pairs_rank_labels(np.array([0, 0], dtype=np.int64)) == ([0, 0], 1, False)
    assert testing.pairs_rank_labels(np.array([-3], dtype=np.int64)) == ([-3], 0, False)
    assert testing.pairs_rank_labels(np.array([7], dtype=np.int64)) == ([0], 1, True)


def test_table_size_overflow_is_memory_error(testing):
    assert testing.pairs_checked_table_entries(3, 4) == 12
    with pytest.raises(MemoryError, match="overflows"):
        testing.pairs_checked_table_entries(2**40, 2**30)


@pytest.mark.parametrize("style", ["few-cells", "many-cells", "many-classes", "huge-code"])
def test_dense_and_sparse_tables_agree_bit_for_bit(testing, rng, style):
    """The gains size their count tables by what occurs once the dense table
    would outgrow the rows; both layouts sum the same terms in the same order."""
    for _ in range(20):
        n = int(rng.integers(1, 300))
        C = {"many-classes": 200}.get(style, int(rng.integers(1, 5)))
        top = {"few-cells": 4, "many-cells": 500}.get(style, 6)
        codes = rng.integers(-2, top, size=n).astype(np.int32)
        if style == "huge-code":
            codes[0] = 2**31 - 1
        y = rng.integers(-1, C + 1, size=n).astype(np.int64)
        h_y = testing.pairs_entropy_labels(y, C)
        B = min(int(codes.max()) + 1, 2**31 - 1)
        for fn, args in [(testing.pairs_discrete_ig, (h_y,)), (testing.pairs_marginal_ig, (B,))]:
            dense = fn(codes.tolist(), y, C, *args, layout="dense") \
                if style != "huge-code" else None
            sparse = fn(codes.tolist(), y, C, *args, layout="sparse")
            assert fn(codes.tolist(), y, C, *args) == sparse
            assert dense is None or dense == sparse
        cells = np.where(codes >= 1, codes, 0)
        if style != "huge-code":
            assert testing.pairs_discrete_ig(codes.tolist(), y, C, h_y, layout="sparse") == \
                h_y - conditional_entropy_ref(cells, y, C, n)
