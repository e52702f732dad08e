import math

import numpy as np
import pytest


@pytest.mark.parametrize(
    "array, message",
    [
        (np.zeros((2, 2, 2)), "X_num must be 2-D, got 3-D"),
        (np.zeros(3), "X_num must be 2-D, got 1-D"),
        (np.array(1.0), "X_num must be 2-D, got 0-D"),
        (np.zeros((0, 5)), "X_num has 0 rows"),
        (np.zeros((4, 3))[:, ::2], "X_num must be C-contiguous"),
        (np.asfortranarray(np.zeros((4, 3))), "X_num must be C-contiguous"),
    ],
)
def test_validate_2d_array_refusals(testing, array, message):
    with pytest.raises(ValueError) as err:
        testing.validate_2d_array(array, "X_num")
    assert str(err.value) == message


def test_validate_2d_array_accepts(testing):
    testing.validate_2d_array(np.zeros((1, 0)), "X_raw")
    testing.validate_2d_array(np.zeros((3, 2), dtype=np.float32), "X_raw")


@pytest.mark.parametrize(
    "array, expected, message",
    [
        (np.zeros(9), 10, "y length 9 does not match expected 10"),
        (np.zeros((10, 1)), 10, "y must be 1-D, got 2-D"),
        (np.zeros((10, 1)), -1, "y must be 1-D, got 2-D"),
        (np.array(3), -1, "y must be 1-D, got 0-D"),
    ],
)
def test_validate_1d_array_refusals(testing, array, expected, message):
    with pytest.raises(ValueError) as err:
        testing.validate_1d_array(array, "y", expected)
    assert str(err.value) == message


@pytest.mark.parametrize("array, expected", [(np.zeros(10), 10), (np.zeros(7), -1), (np.zeros(0), 0),
                                             (np.zeros(10)[::2], 5)])
def test_validate_1d_array_accepts(testing, array, expected):
    testing.validate_1d_array(array, "y", expected)


@pytest.mark.parametrize(
    "K, L, G, message",
    [
        (0, 2, 0.0, "K (topK) must be > 0, got 0"),
        (-3, 2, 0.0, "K (topK) must be > 0, got -3"),
        (0, 7, -1.0, "K (topK) must be > 0, got 0"),
        (5, 0, 0.0, "L must be -1, 1, 2, or 3, got 0"),
        (5, 4, -1.0, "L must be -1, 1, 2, or 3, got 4"),
        (5, -2, 0.0, "L must be -1, 1, 2, or 3, got -2"),
        (5, 2, -1.0, "G must be >= 0, got -1.000000"),
        (5, 2, -0.5, "G must be >= 0, got -0.500000"),
        (5, 2, -1e-9, "G must be >= 0, got -0.000000"),
        (5, 2, -math.inf, "G must be >= 0, got -inf"),
    ],
)
def test_validate_mining_params_refusals(testing, K, L, G, message):
    with pytest.raises(ValueError) as err:
        testing.validate_mining_params(K, L, G)
    assert str(err.value) == message


@pytest.mark.parametrize("L", [-1, 1, 2, 3])
@pytest.mark.parametrize("G", [0.0, -0.0, math.nan, 0.5])
def test_validate_mining_params_accepts(testing, L, G):
    testing.validate_mining_params(1, L, G)


def extract(testing, X_cat_raw, is_cat, n_rows, n_cols):
    return testing.extract_cat_data(X_cat_raw, np.asarray(is_cat, dtype=np.uint8), n_rows, n_cols)


class Labelled:
    def __str__(self):
        return "labelled\u00e9"


def test_category_text_rule(testing):
    column = ["a", None, float("nan"), 3, "b", True, 2.5, float("inf"), np.nan, Labelled(), "\u00e9"]
    texts, present = extract(testing, [column], [1], len(column), 1)
    assert texts == [[b"a", b"", b"", b"3", b"b", b"True", b"2.5", b"inf", b"", "labelled\u00e9".encode(),
                      "\u00e9".encode()]]
    assert present == [[True, False, False, True, True, True, True, True, False, True, True]]


def test_numpy_columns_go_through_tolist(testing):
    columns = [np.array([1.5, np.nan, 2.0]), np.array(["x", "y", "z"]), np.array([7, 8, 9], dtype=np.int64)]
    texts, present = extract(testing, columns, [1, 1, 1], 3, 3)
    assert texts == [[b"1.5", b"", b"2.0"], [b"x", b"y", b"z"], [b"7", b"8", b"9"]]
    assert present == [[True, False, True], [True] * 3, [True] * 3]


def test_unmarked_missing_and_none_columns_stay_empty(testing):
    columns = [["a", "b"], None, ["c", "d"], ["e", "f"]]
    # Column 0 not marked, column 1 marked but None, column 2 marked, column 3
    # beyond the end of is_cat.
    texts, present = extract(testing, columns, [0, 1, 1], 2, 4)
    assert texts == [[], [], [b"c", b"d"], []]
    assert present == [[], [], [True, True], []]


def test_none_gives_empty_lists_per_column(testing):
    assert extract(testing, None, [1, 1], 5, 2) == ([[], []], [[], []])


def test_iterables_accepted(testing):
    texts, present = extract(testing, (c for c in [("p", "q")]), [1], 2, 1)
    assert texts == [[b"p", b"q"]] and present == [[True, True]]


@pytest.mark.parametrize("column", [["a"], ["a", "b", "c"], np.array(["a", "b", "c"])])
def test_column_of_another_length_than_the_rows_is_refused(testing, column):
    # Column 1 is the one read; column 0 is not categorical.
    with pytest.raises(ValueError,
                       match=rf"^X_cat_raw column 1 has {len(column)} values, expected 2 "
                             r"\(one per row\)$"):
        extract(testing, [None, column], [0, 1], 2, 2)


@pytest.mark.parametrize(
    "X_cat_raw, is_cat, error",
    [
        ([], [1], IndexError),               # fewer columns than n_cols
        (5, [1], TypeError),                 # not iterable
        (np.array(5), [1], TypeError),       # 0-d array
        ([5], [1], TypeError),               # scalar column
        (["ab"], [1], TypeError),            # a str is a scalar, not a column of characters
        ([np.array("ab")], [1], TypeError),  # 0-d column
    ],
)
def test_python_errors_propagate(testing, X_cat_raw, is_cat, error):
    with pytest.raises(error):
        extract(testing, X_cat_raw, is_cat, 2, 1)


def test_is_cat_must_be_1d(testing):
    with pytest.raises(ValueError):
        testing.extract_cat_data([["a"]], np.ones((1, 1), dtype=np.uint8), 1, 1)


def test_failed_float_probe_leaves_no_error_set(testing):
    # Objects whose float() raises are present values; the probe's error must
    # be cleared, or a later call would report it.
    column = [object(), "x", b"raw"]
    texts, present = extract(testing, [column], [1], 3, 1)
    assert present == [[True, True, True]]
    assert texts[0][1:] == [b"x", b"b'raw'"]
    assert texts[0][0].startswith(b"<object object at ")


def test_str_failure_propagates(testing):
    class Broken:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        extract(testing, [[Broken()]], [1], 1, 1)


def test_mutating_str_cannot_break_extraction(testing):
    column = ["a", "b", "c"]

    class Clears:
        def __str__(self):
            column.clear()
            return "cleared"

    # The column goes through asarray(...).tolist(), a copy, so clearing the
    # caller's list changes nothing that is read.
    column.insert(0, Clears())
    texts, present = extract(testing, [column], [1], 4, 1)
    assert texts == [[b"cleared", b"a", b"b", b"c"]] and present == [[True] * 4]
