"""Pair-candidate scoring: the four operations of every upper-triangle pair,
binned over the distinct derived values, and the bounded, sorted form."""
import math
from fractions import Fraction

import numpy as np
import pytest
from pairs_reference import candidate_score_ref

KEYS = [
    "name",
    "operation",
    "inputs",
    "formula",
    "transform_ig",
    "transform_bin_edges",
    "eligible_count",
    "eligible_rate",
    "missing_pair_rate",
    "reference_raw_value",
    "pair_missing_policy",
]
POLICY = "reference_value_for_unavailable_pair"
INT64_MAX = 2**63 - 1


def candidate(name, operation, formula, edges, reference, ig=0.9999999999999987, count=4):
    return {
        "name": name,
        "operation": operation,
        "inputs": ("a", "b"),
        "formula": formula,
        "transform_ig": ig,
        "transform_bin_edges": edges,
        "eligible_count": count,
        "eligible_rate": 1.0,
        "missing_pair_rate": 0.0,
        "reference_raw_value": reference,
        "pair_missing_policy": POLICY,
    }


WORKED_X = np.array([[1, 2], [2, 4], [3, 6], [4, 8]], dtype=np.float64)
WORKED_Y = np.array([0, 0, 1, 1], dtype=np.int64)
PROD = candidate("augmented_pair_prod__a__b", "product", "a * b", [2.0, 13.0, 32.0], 15.0)
ABSDIFF = candidate(
    "augmented_pair_absdiff__a__b", "absolute_difference", "abs(a - b)", [1.0, 2.5, 4.0], 2.5
)
SUM = candidate("augmented_pair_sum__a__b", "sum", "a + b", [3.0, 7.5, 12.0], 7.5)
DIFF = candidate("augmented_pair_diff__a__b", "signed_difference", "a - b", [-4.0, -2.5, -1.0], -2.5)


def test_worked_example_in_generation_order(core):
    result = core.score_pair_candidates(WORKED_X, WORKED_Y, ["a", "b"])
    assert result == [PROD, ABSDIFF, SUM, DIFF]
    assert [list(d) for d in result] == [KEYS] * 4


@pytest.mark.parametrize(
    "top_k, expected",
    [(-1, [ABSDIFF, DIFF, PROD, SUM]), (2, [ABSDIFF, DIFF]), (10, [ABSDIFF, DIFF, PROD, SUM]), (0, [])],
)
def test_worked_example_bounded(core, top_k, expected):
    candidates, total = core.score_pair_candidates_bounded(WORKED_X, WORKED_Y, ["a", "b"], top_k)
    assert candidates == expected and total == 4
    assert [list(d) for d in candidates] == [KEYS] * len(expected)


def test_bounded_defaults_to_every_candidate(core):
    assert core.score_pair_candidates_bounded(WORKED_X, WORKED_Y, ["a", "b"]) == (
        core.score_pair_candidates_bounded(X=WORKED_X, y=WORKED_Y, col_names=["a", "b"], top_k=-1)
    )


@pytest.mark.parametrize("shape", [(10, 1), (10, 0), (2, 5), (0, 4)])
def test_too_few_columns_or_rows_yield_nothing(core, shape):
    X = np.ones(shape)
    y = np.arange(shape[0]) % 2
    names = [f"c{i}" for i in range(shape[1])]
    assert core.score_pair_candidates(X, y, names) == []
    assert core.score_pair_candidates_bounded(X, y, names, 3) == ([], 0)


def test_constant_and_two_valued_operations(core):
    # Product 0 and absolute difference |a| are one value each for b = 0...
    X = np.array([[0.0, 0.0], [0.0, 0.0], [1.0, 0.0], [1.0, 0.0]])
    y = np.array([0, 1, 0, 1])
    by_op = {d["operation"]: d for d in core.score_pair_candidates(X, y, ["a", "b"])}
    assert by_op["product"]["transform_ig"] == 0.0
    assert by_op["product"]["transform_bin_edges"] is None
    assert by_op["product"]["eligible_count"] == 4
    # ...while the sum's two values get edges u1, midpoint, u2 (and no gain
    # here, since the labels are independent of them).
    assert by_op["sum"]["transform_bin_edges"] is None
    y = np.array([0, 0, 1, 1])
    by_op = {d["operation"]: d for d in core.score_pair_candidates(X, y, ["a", "b"])}
    assert by_op["sum"]["transform_bin_edges"] == [0.0, 0.5, 1.0]
    assert by_op["product"]["transform_bin_edges"] is None


def test_midpoint_equal_to_a_value_scores_nothing(core):
    u = 1.0
    v = math.nextafter(1.0, 2.0)
    X = np.array([[u, 0.0], [u, 0.0], [v, 0.0], [v, 0.0]])
    result = core.score_pair_candidates(X, np.array([0, 0, 1, 1]), ["a", "b"])
    assert all(d["transform_ig"] == 0.0 and d["transform_bin_edges"] is None for d in result)


def test_unavailable_rows_per_operation(core):
    X = np.array(
        [
            [1e200, 1e200],  # the product overflows
            [1.7e308, 1.7e308],  # the product and the sum overflow
            [1.7e308, -1.7e308],  # only the sum stays finite
            [np.nan, 1.0],  # no operation
            [np.inf, 1.0],  # no operation
            [1.0, 2.0],
            [2.0, 3.0],
            [3.0, 5.0],
        ]
    )
    y = np.array([0, 1, 1, 0, 1, 0, 1, 1])
    result = core.score_pair_candidates(X, y, ["a", "b"])
    counts = {d["operation"]: d["eligible_count"] for d in result}
    assert counts == {"product": 3, "absolute_difference": 5, "sum": 5, "signed_difference": 5}
    diff = result[3]
    assert diff["eligible_rate"] == 5 / 8 and diff["missing_pair_rate"] == 1.0 - 5 / 8
    assert diff["reference_raw_value"] == (0.0 + 0.0 - 1.0 - 1.0 - 2.0) / 5


def test_negative_label_row_gives_every_candidate_the_same_gain(core):
    # The row of label -1 counts in n but in no class: H_y > 0 with one class.
    X = np.array([[1.0, 2.0], [2.0, 3.0], [3.0, 5.0]])
    result = core.score_pair_candidates(X, np.array([-1, 1, 1]), ["a", "b"])
    assert [d["transform_ig"] for d in result] == [0.38997500048077044] * 4


@pytest.mark.parametrize("label", [0, 1, 7, INT64_MAX])
def test_one_class_gains_nothing(core, rng, label):
    X = rng.normal(size=(40, 3))
    y = np.full(40, label, dtype=np.int64)
    result = core.score_pair_candidates(X, y, ["a", "b", "c"])
    assert len(result) == 12
    assert all(d["transform_ig"] == 0.0 and d["transform_bin_edges"] is None for d in result)


@pytest.mark.parametrize(
    "labels, C",
    [([-1, 0, 5], 6), ([-3, -1, -2], 1), ([2, 9, 4], 10), ([0, INT64_MAX - 1, 3], None)],
)
def test_sparse_labels_score_as_the_largest_label_would(core, testing, rng, labels, C):
    # The table width follows the number of distinct labels, not the largest
    # one; the scores are those of C = largest + 1 bit for bit.
    X = rng.normal(size=(60, 3)).round(1)
    y = np.array(labels * 20, dtype=np.int64)
    names = ["a", "b", "c"]
    got = core.score_pair_candidates_bounded(X, y, names, 5)
    if C is None:  # too wide to count directly: compare with the dense relabelling
        dense = np.searchsorted(np.unique(y), y)
        assert got == core.score_pair_candidates_bounded(X, dense, names, 5)
    else:
        assert got == testing.pairs_compute_native(X, y, C, names, 5, True)
    assert got[0][0]["transform_ig"] > 0 or C == 1


def test_scores_match_numpy_reference(core, rng):
    X = rng.normal(size=(300, 4)).round(2)
    X[rng.random(X.shape) < 0.05] = np.nan
    y = rng.integers(0, 3, size=300)
    y[X[:, 0] * X[:, 1] > 0.3] = 2
    names = ["w", "x", "y", "z"]
    result = core.score_pair_candidates(X, y, names)
    ops = [np.multiply, lambda a, b: np.abs(a - b), np.add, np.subtract]
    expected = []
    for i in range(4):
        for j in range(i + 1, 4):
            ok = np.isfinite(X[:, i]) & np.isfinite(X[:, j])
            for op in ops:
                v = op(X[ok, i], X[ok, j])
                expected.append((i, j, len(v)) + candidate_score_ref(v, y[ok], 3))
    got = [
        (names.index(d["inputs"][0]), names.index(d["inputs"][1]), d["eligible_count"],
         d["transform_ig"], d["transform_bin_edges"])
        for d in result
    ]
    assert got == expected
    assert any(e[3] > 0.1 for e in expected)


@pytest.mark.parametrize("n, C", [(40, 2), (700, 2), (700, 5), (700, 12), (3000, 30)])
def test_fast_scorer_matches_plain_reference(testing, rng, n, C):
    for trial in range(4):
        values = rng.normal(size=n).round(int(rng.integers(0, 4))) * 10.0 ** int(rng.integers(-3, 4))
        values[rng.random(n) < 0.1] = -0.0
        labels = rng.integers(-1, C, size=n)
        labels[values > 0.5] = C - 1
        fast = testing.pairs_score_candidate(values.tolist(), labels.tolist(), C)
        assert fast == testing.pairs_score_candidate_plain(values.tolist(), labels.tolist(), C)
        assert fast[0] > 0


def test_bounded_is_the_head_of_the_sorted_list(core, rng):
    X = rng.normal(size=(80, 6)).round(1)
    y = (X[:, 0] + X[:, 2] > 0).astype(np.int64) + (X[:, 4] > 1)
    names = ["f", "e", "d", "c", "b", "a"]
    every = core.score_pair_candidates(X, y, names)
    ranked = sorted(every, key=lambda d: (-d["transform_ig"], d["name"].encode()))
    assert core.score_pair_candidates_bounded(X, y, names) == (ranked, 60)
    for top_k in (1, 7, 59, 60, 61, INT64_MAX):
        assert core.score_pair_candidates_bounded(X, y, names, top_k) == (ranked[:top_k], 60)


def test_names_are_joined_byte_for_byte(core):
    X = np.array([[1.0, 2.0, 3.0], [2.0, 1.0, 0.0], [4.0, 4.0, 1.0]])
    names = ["é", "a b", ""]
    result = core.score_pair_candidates(X, np.array([0, 1, 0]), names)
    assert [d["name"] for d in result[:4]] == [
        "augmented_pair_prod__é__a b",
        "augmented_pair_absdiff__é__a b",
        "augmented_pair_sum__é__a b",
        "augmented_pair_diff__é__a b",
    ]
    assert result[-1]["formula"] == "a b - " and result[-3]["formula"] == "abs(a b - )"
    assert result[-1]["inputs"] == ("a b", "")


def test_array_likes_are_converted(core):
    X = [[1, 2], [2, 4], [3, 6], [4, 8]]
    assert core.score_pair_candidates(X, [0.0, 0.0, 1.0, 1.0], ("a", "b")) == [PROD, ABSDIFF, SUM, DIFF]


@pytest.mark.parametrize("fn", ["score_pair_candidates", "score_pair_candidates_bounded"])
@pytest.mark.parametrize(
    "X, y, names, message",
    [
        ([1.0, 2.0, 3.0], [0, 1, 0], ["a"], "X must be a 2D array."),
        (np.ones((3, 2, 1)), [[0], [1], [0]], ["a", "b"], "X must be a 2D array."),
        (np.ones((3, 2)), [[0], [1], [0]], ["a", "b"], "y must be a 1D array."),
        (np.ones((3, 2)), [0, 1], ["a", "b"], "X and y row counts do not match."),
        (np.ones((3, 2)), [0, 1, 0], ["a"], "col_names length does not match X columns."),
    ],
)
def test_argument_errors(core, fn, X, y, names, message):
    with pytest.raises(ValueError) as info:
        getattr(core, fn)(X, y, names)
    assert str(info.value) == message


def test_argument_conversion_errors(core):
    with pytest.raises(TypeError):
        core.score_pair_candidates_bounded(WORKED_X, WORKED_Y, ["a", "b"], 2.0)
    with pytest.raises(TypeError):
        core.score_pair_candidates(WORKED_X, WORKED_Y, "ab")


DBL_MAX = np.finfo(np.float64).max


@pytest.mark.parametrize(
    "a",
    [
        np.array([1e307] * 50 + [5e306] * 50),  # a running sum of 7.5e308
        np.array([1e308, 1e308, -1e308, -1e308, 3.0, -1e308, 1e308]),  # inf, then back in range
        np.array([DBL_MAX] * 3),
        np.array([-DBL_MAX, -DBL_MAX, 1.0, -DBL_MAX * 0.5]),
    ],
    ids=["large", "cancelling", "largest-double", "negative"],
)
def test_reference_mean_of_an_overflowing_sum(core, a):
    """The row-order sum overflows; the mean is still the values' mean, within
    the error bound of a recursive sum, (n - 1) u times the mean magnitude."""
    X = np.column_stack([a, np.zeros_like(a)])
    y = np.arange(len(a)) % 2
    n = len(a)
    exact = float(sum(Fraction(v) for v in a) / n)
    magnitude = float(sum(Fraction(abs(v)) for v in a) / n)
    got = {d["operation"]: d["reference_raw_value"]
           for d in core.score_pair_candidates(X, y, ["a", "b"])}
    # a + 0, a - 0 and |a - 0|: the sum and both differences carry a itself.
    assert got["product"] == 0.0
    for op, want in [("sum", exact), ("signed_difference", exact), ("absolute_difference", magnitude)]:
        assert math.isfinite(got[op]), op
        assert abs(got[op] - want) <= (n - 1) * 2**-53 * magnitude, op


def test_reference_mean_keeps_the_row_order_sum_where_it_is_finite(core, rng):
    X = rng.normal(scale=1e300, size=(60, 2))
    y = rng.integers(0, 2, 60)
    got = {d["operation"]: d["reference_raw_value"] for d in core.score_pair_candidates(X, y, ["a", "b"])}
    for op, values in [("sum", X[:, 0] + X[:, 1]), ("signed_difference", X[:, 0] - X[:, 1])]:
        total = 0.0
        for v in values:
            total += float(v)
        assert got[op] == total / 60
