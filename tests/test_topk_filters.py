"""Strict top-k column filters over dense and CSC matrices."""
import numpy as np
import pytest
from pairs_reference import conditional_entropy_ref, entropy_labels_ref, quantile_codes_ref

INT64_MAX = 2**63 - 1
EXAMPLE_X = np.array([[1, 0], [0, 1], [1, 0]], dtype=np.float32)
EXAMPLE_Y = np.array([1, 0, 1], dtype=np.int64)


def to_csc(X):
    """(data, indices, indptr) of the non-zero entries, NaN included."""
    data, indices, indptr = [], [], [0]
    for j in range(X.shape[1]):
        rows = np.flatnonzero(X[:, j] != 0)
        data.extend(X[rows, j])
        indices.extend(rows)
        indptr.append(len(data))
    return (np.array(data, np.float32), np.array(indices, np.int32), np.array(indptr, np.int32))


def both(core, X, y, mask, top_k, max_bins=4):
    """The dense and the CSC result of the same matrix, asserted equal."""
    dense = core.strict_topk_filter_dense(X, y, mask, top_k, max_bins)
    data, indices, indptr = to_csc(np.asarray(X, np.float32))
    csc = core.strict_topk_filter_csc(data, indices, indptr, len(y), len(mask), y, mask, top_k, max_bins)
    assert [a.tolist() for a in dense] == [a.tolist() for a in csc]
    assert dense[0].dtype == np.float64 and dense[1].dtype == np.uint8
    return dense[0].tolist(), dense[1].tolist()


def test_separating_columns_tie_to_the_lower_index(core):
    expected = ([0.9182958340544882, 0.9182958340544882], [1, 0])
    assert both(core, EXAMPLE_X, EXAMPLE_Y, np.array([1, 1], np.uint8), 1) == expected
    # Lists are converted to the stated element types.
    lists = core.strict_topk_filter_dense(EXAMPLE_X.tolist(), [1.0, 0.0, 1.0], [1, 1], 1, 4)
    assert (lists[0].tolist(), lists[1].tolist()) == expected
    # Column 0 listed as rows 2, 0; entries before indptr[0] are never read.
    data = np.array([7, 1, 1, 1], np.float32)
    indices = np.array([-5, 2, 0, 1], np.int32)
    result = core.strict_topk_filter_csc(data, indices, [1, 3, 4], 3, 2, EXAMPLE_Y, [1, 1], 1, 4)
    assert [a.tolist() for a in result] == [[0.9182958340544882] * 2, [1, 0]]


@pytest.mark.parametrize(
    "y, top_k, mask",
    [
        ([0] * 4, 2, [1, 1, 0, 0, 0]),  # no label above 0: the first top_k
        ([-1, -2, 0, -1], 3, [1, 1, 1, 0, 0]),
        ([0] * 4, 0, [0] * 5),
        ([0] * 4, -1, [1] * 5),
        ([1] * 4, 2, [1] * 5),  # one class of entropy just below 0: all kept
        ([INT64_MAX] * 4, 2, [1] * 5),
    ],
)
def test_labels_without_information(core, rng, y, top_k, mask):
    X = rng.normal(size=(4, 5)).astype(np.float32)
    assert both(core, X, np.array(y, np.int64), np.zeros(5, np.uint8), top_k) == ([0.0] * 5, mask)


@pytest.mark.parametrize("shape", [(0, 3), (4, 0)])
def test_empty_matrix_keeps_every_column(core, shape):
    X = np.ones(shape, np.float32)
    y = np.ones(shape[0], np.int64)
    assert both(core, X, y, np.zeros(shape[1], np.uint8), 0) == ([0.0] * shape[1], [1] * shape[1])


def test_scores_match_numpy_and_select_strictly(core, rng):
    n, p = 120, 9
    X = rng.normal(size=(n, p)).astype(np.float32)
    X[rng.random((n, p)) < 0.2] = 0.0
    X[:, 3] = X[:, 1]  # a tie with column 1
    X[5, 2], X[6, 2], X[7, 4] = np.nan, np.inf, -np.inf
    X[:, 6] = (X[:, 6] > 0).astype(np.float32)
    y = (X[:, 1] > 0.2).astype(np.int64) * 3 + (X[:, 7] > 0)
    mask = np.zeros(p, np.uint8)
    mask[[0, 6]] = 1
    C = int(y.max()) + 1
    h_y = entropy_labels_ref(y, C)
    expected = []
    for j in range(p):
        col = X[:, j].astype(np.float64)
        codes = ((col > 0.5) & np.isfinite(col)).astype(int) if mask[j] else quantile_codes_ref(col, 5)
        g = h_y - conditional_entropy_ref(np.where(codes >= 1, codes, 0), y, C, n)
        expected.append(g if g > 0 else 0.0)
    for top_k in (-1, 0, 1, 2, 3, 5, 8, 9, 20):
        scores, keep = both(core, X, y, mask, top_k, max_bins=5)
        assert scores == expected
        if 0 <= top_k < p:
            best = sorted(range(p), key=lambda j: (-expected[j], j))[:top_k]
            assert keep == [int(j in best) for j in range(p)]
        else:
            assert keep == [1] * p
    assert expected[1] == expected[3] and expected[1] > 0.5


def test_stored_infinity_and_nan_in_discrete_columns(core):
    y = np.array([1, 0, 1, 0], np.int64)
    X = np.array([[np.inf, np.nan], [0, 0], [np.inf, np.nan], [0, 0]], np.float32)
    dense = core.strict_topk_filter_dense(X, y, [1, 1], -1, 4)
    csc = core.strict_topk_filter_csc(*to_csc(X), 4, 2, y, [1, 1], -1, 4)
    assert dense[0].tolist() == [0.0, 0.0]
    assert csc[0].tolist() == [0.9999999999999987, 0.0]


def test_repeated_row_takes_the_later_entry(core):
    y = np.array([1, 0, 1, 0], np.int64)
    args = ([1, 1, 0], [0, 2, 0], [0, 3], 4, 1, y, [1])
    # Row 0 ends at 0, so only row 2 is coded 1.
    single = core.strict_topk_filter_csc([1], [2], [0, 1], 4, 1, y, [1], -1, 4)
    assert core.strict_topk_filter_csc(*args, -1, 4)[0].tolist() == single[0].tolist()


@pytest.mark.parametrize("max_bins", [1, 0, -5])
def test_small_max_bins_behave_as_two(core, rng, max_bins):
    X = rng.normal(size=(50, 3)).astype(np.float32)
    y = (X[:, 0] > 0.3).astype(np.int64)
    assert both(core, X, y, np.zeros(3, np.uint8), 1, max_bins) == both(
        core, X, y, np.zeros(3, np.uint8), 1, 2
    )


def test_sparse_label_values_score_as_dense_ones(core, rng):
    X = rng.normal(size=(60, 4)).astype(np.float32)
    dense_y = (X[:, 2] > 0).astype(np.int64) + (X[:, 0] > 1)
    sparse_y = np.array([0, 10**12, INT64_MAX])[dense_y]
    mask = np.zeros(4, np.uint8)
    assert both(core, X, sparse_y, mask, 2) == both(core, X, dense_y, mask, 2)


@pytest.mark.parametrize(
    "indptr, indices, y, message",
    [
        ([0, 2, 1], [0, 1, 2], [1, 0, 1], "Invalid CSC indptr."),
        ([-1, 1, 3], [0, 1, 2], [1, 0, 1], "Invalid CSC indptr."),
        ([0, 1, 4], [0, 1, 2], [1, 0, 1], "Invalid CSC indptr."),
        ([0, 1, 3], [0, 3, 2], [1, 0, 1], "Invalid CSC row index."),
        ([0, 1, 3], [0, 1, -1], [1, 0, 1], "Invalid CSC row index."),
    ],
)
def test_csc_structure_errors(core, indptr, indices, y, message):
    args = ([1, 1, 1], indices, indptr, 3, 2)
    with pytest.raises(ValueError) as info:
        core.strict_topk_filter_csc(*args, y, [0, 0], 1, 4)
    assert str(info.value) == message
    # Labels that return early read no column, so the fault goes unnoticed.
    assert core.strict_topk_filter_csc(*args, [0, 0, 0], [0, 0], 1, 4)[1].tolist() == [1, 0]


def test_csc_error_after_earlier_columns(core):
    # Column 0 is fine, column 1 points past the data.
    with pytest.raises(ValueError, match="Invalid CSC indptr."):
        core.strict_topk_filter_csc([1, 1], [0, 2], [0, 2, 5], 3, 2, EXAMPLE_Y, [1, 1], 1, 4)


@pytest.mark.parametrize(
    "X, y, mask, message",
    [
        ([1.0, 2.0], [1, 0], [1], "array has incorrect number of dimensions: 1; expected 2"),
        (EXAMPLE_X, [[1], [0], [1]], [1, 1], "array has incorrect number of dimensions: 2; expected 1"),
        (EXAMPLE_X, EXAMPLE_Y, [[1, 1]], "array has incorrect number of dimensions: 2; expected 1"),
        (EXAMPLE_X, [1, 0], [1, 1], "y length does not match n_rows."),
        (EXAMPLE_X, EXAMPLE_Y, [1], "discrete_mask length does not match n_cols."),
    ],
)
def test_dense_argument_errors(core, X, y, mask, message):
    with pytest.raises(ValueError) as info:
        core.strict_topk_filter_dense(X, y, mask, 1, 4)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, message",
    [
        (([1], [0], [0, 1], -1, 1, [], [1]), "n_rows and n_cols must be non-negative."),
        (([1], [0], [0, 1], 1, -1, [1], []), "n_rows and n_cols must be non-negative."),
        (([[1]], [0], [0, 1], 1, 1, [1], [1]), "array has incorrect number of dimensions: 2; expected 1"),
        (([1], [0], [[0, 1]], 1, 1, [1], [1]), "array has incorrect number of dimensions: 2; expected 1"),
        (([1], [0], [0, 1], 2, 1, [1], [1]), "y length does not match n_rows."),
        (([1], [0], [0, 1], 1, 2, [1], [1]), "discrete_mask length does not match n_cols."),
        (([1], [0], [0, 1, 1], 1, 1, [1], [1]), "indptr length does not match n_cols + 1."),
        (([1], [0], [], 1, 0, [1], []), "indptr length does not match n_cols + 1."),
    ],
)
def test_csc_argument_errors(core, args, message):
    with pytest.raises(ValueError) as info:
        core.strict_topk_filter_csc(*args, 1, 4)
    assert str(info.value) == message


def test_integer_arguments_refuse_floats(core):
    with pytest.raises(TypeError):
        core.strict_topk_filter_dense(EXAMPLE_X, EXAMPLE_Y, [1, 1], 1.0, 4)
    with pytest.raises(TypeError):
        core.strict_topk_filter_dense(EXAMPLE_X, EXAMPLE_Y, [1, 1], 1, 4.0)
    with pytest.raises(TypeError):
        core.strict_topk_filter_dense(EXAMPLE_X, EXAMPLE_Y, [1, 1], 1, 2**31)


def csc_example(rng):
    X = rng.normal(size=(100, 3)).astype(np.float32)
    X[rng.random(X.shape) < 0.5] = 0.0
    y = rng.integers(0, 3, 100).astype(np.int64)
    return (*to_csc(X), 100, 3, y, np.array([0, 1, 0], np.uint8), 2, 4)


@pytest.mark.parametrize("dtype", [np.int64, np.uint32, np.uint64, np.float64, np.int16])
def test_index_arrays_of_other_types_read_the_same(core, rng, dtype):
    args = csc_example(rng)
    want = core.strict_topk_filter_csc(*args)
    data, indices, indptr, *rest = args
    got = core.strict_topk_filter_csc(data, indices.astype(dtype), indptr.astype(dtype), *rest)
    assert [a.tolist() for a in got] == [a.tolist() for a in want]
    sliced = np.repeat(indices.astype(np.int64), 2)[::2]  # int64, not contiguous
    assert [a.tolist() for a in core.strict_topk_filter_csc(data, sliced, indptr, *rest)] == \
        [a.tolist() for a in want]


@pytest.mark.parametrize(
    "which, values",
    [
        ("indptr", np.array([0, 50 + 2**32, 100 + 2**32, 100], np.int64)),  # once read as 0, 50, 100
        ("indptr", np.array([0, 40, 70, 2**31], np.int64)),
        ("indices", lambda rows: rows.astype(np.int64) + 2**32),
        ("indices", lambda rows: np.append(rows[:-1], -2**31 - 1).astype(np.int64)),
        ("indices", lambda rows: np.append(rows[:-1], 2**63).astype(np.uint64)),
        ("indptr", np.array([0, 40, 70, 1e10])),
    ],
)
@pytest.mark.parametrize("labels", ["informative", "one-class"])
def test_index_values_outside_int32_are_refused(core, rng, which, values, labels):
    data, indices, indptr, n_rows, n_cols, y, mask, top_k, max_bins = csc_example(rng)
    arrays = {"indices": indices, "indptr": indptr}
    arrays[which] = values(arrays[which]) if callable(values) else values
    if labels == "one-class":
        y = np.zeros_like(y)  # refused all the same: no column need be read
    with pytest.raises(ValueError, match=r"^CSC indices and indptr must fit in int32\.$"):
        core.strict_topk_filter_csc(data, arrays["indices"], arrays["indptr"], n_rows, n_cols, y,
                                    mask, top_k, max_bins)
