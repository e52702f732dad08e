import pickle

import numpy as np
import pytest
import scipy.sparse as sp

EMPTY_PATTERNS = "patterns list is empty \u2014 nothing to build"
TRANSACTIONS = [[(1, 2.0), (2, 3.0)], [(-1, 5.0)], [(2, 1.0), (3, 1.0)], [(1, 1.0), (3, 2.0)]]


def pattern(core, items):
    p = core.PatternEntry.__new__(core.PatternEntry)
    p.__setstate__((1.0, list(items), 0.25))
    return p


@pytest.fixture
def td(core):
    return core.TransactionDataCpp(TRANSACTIONS)


@pytest.fixture
def patterns(core):
    return [pattern(core, items) for items in ([2], [1, 2], [], [3], [1, 3])]


EXPECTED = {(0, 0), (2, 0), (0, 1), (0, 2), (1, 2), (2, 2), (3, 2), (2, 3), (3, 3), (3, 4)}


def entries(rows, cols):
    return sorted(zip(rows.tolist(), cols.tolist()))


def test_train_matrix_coo_and_csr(core, td, patterns):
    rows, cols = core.build_train_matrix(td=td, patterns=patterns)
    assert rows.dtype == np.int32 and cols.dtype == np.int32
    assert entries(rows, cols) == sorted(EXPECTED)

    indptr, indices = core.build_train_matrix_csr(td=td, patterns=patterns)
    assert indptr.dtype == np.int32 and indices.dtype == np.int32
    assert indptr.tolist() == [0, 3, 4, 7, 10]
    assert indices.tolist() == [0, 1, 2, 2, 0, 2, 3, 2, 3, 4]

    # SciPy takes both tuples unchanged.
    shape = (4, len(patterns))
    coo = sp.coo_matrix((np.ones(len(rows)), (rows, cols)), shape=shape)
    csr = sp.csr_matrix((np.ones(len(indices)), indices, indptr), shape=shape)
    np.testing.assert_array_equal(coo.toarray(), csr.toarray())
    assert csr.has_sorted_indices


def test_patterns_survive_pickling(core, td, patterns):
    restored = pickle.loads(pickle.dumps(patterns))
    np.testing.assert_array_equal(
        core.build_train_matrix_csr(td, restored)[1], core.build_train_matrix_csr(td, patterns)[1]
    )


@pytest.mark.parametrize(
    "name", ["build_train_matrix", "build_train_matrix_csr"]
)
def test_train_refuses_empty_patterns(core, td, name):
    with pytest.raises(ValueError, match=f"^{EMPTY_PATTERNS}$"):
        getattr(core, name)(td, [])


@pytest.mark.parametrize("name", ["build_test_matrix", "build_test_matrix_csr"])
@pytest.mark.parametrize(
    "X_raw, patterns_given, message",
    [
        (np.zeros(3), False, "^X_raw must be 2-D, got 1-D$"),
        (np.zeros((0, 2)), True, "^X_raw has 0 rows$"),
        (np.zeros((2, 2)), False, f"^{EMPTY_PATTERNS}$"),
    ],
    ids=["1-D-before-patterns", "no-rows", "no-patterns"],
)
def test_test_argument_rules(core, td, patterns, name, X_raw, patterns_given, message):
    with pytest.raises(ValueError, match=message):
        getattr(core, name)(X_raw, td, None, patterns if patterns_given else [])


def test_record_without_transactions(core, patterns):
    indptr, indices = core.build_train_matrix_csr(core.TransactionDataCpp(), patterns)
    assert indptr.tolist() == [0] and indices.size == 0
    rows, cols = core.build_train_matrix(core.TransactionDataCpp(), patterns)
    assert rows.size == 0 and cols.size == 0


def test_wrong_types(core, td):
    with pytest.raises(TypeError):
        core.build_train_matrix(td, [1, 2])
    with pytest.raises(TypeError):
        core.build_train_matrix("td", [])


def test_guard_refusal_is_memory_error(core, monkeypatch, td, patterns):
    monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", "100")
    with pytest.raises(MemoryError, match="build_matrix bitmap/COO buffers"):
        core.build_train_matrix(td, patterns)


def test_csr_example(testing):
    indptr, indices = testing.coo_to_csr_tuple([1, 0, 1], [2, 0, 0], 2, 3)
    assert indptr.tolist() == [0, 1, 3] and indices.tolist() == [0, 0, 2]
    assert indptr.dtype == np.int32 and indices.dtype == np.int32
    indptr, indices = testing.coo_to_csr_tuple([0, 0, 0], [1, 1, 0], 1, 2)
    assert indptr.tolist() == [0, 3] and indices.tolist() == [0, 1, 1]


def test_csr_matches_scipy(testing, rng):
    rows = rng.integers(0, 50, 400).astype(np.int32)
    cols = rng.integers(0, 30, 400).astype(np.int32)
    indptr, indices = testing.coo_to_csr_tuple(rows.tolist(), cols.tolist(), 60, 30)
    order = np.lexsort((cols, rows))
    np.testing.assert_array_equal(indices, cols[order])
    np.testing.assert_array_equal(indptr, np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=60))]))


@pytest.mark.parametrize(
    "rows, cols, n_rows, n_cols, error, message",
    [
        ([0, 1], [0], 2, 2, ValueError, "^COO row/column vectors must have equal length$"),
        ([0, 2], [0, 0], 2, 2, IndexError, "^COO row out of CSR bounds$"),
        ([-1], [0], 2, 2, IndexError, "^COO row out of CSR bounds$"),
        ([0, 1], [0, 2], 2, 2, IndexError, "^COO col out of CSR bounds$"),
        ([0], [-1], 2, 2, IndexError, "^COO col out of CSR bounds$"),
        ([], [], -1, 2, ValueError, "^n_rows and n_cols must be non-negative$"),
    ],
)
def test_csr_conversion_errors(testing, rows, cols, n_rows, n_cols, error, message):
    with pytest.raises(error, match=message):
        testing.coo_to_csr_tuple(rows, cols, n_rows, n_cols)


def test_coo_tuple_needs_equal_lengths(testing):
    with pytest.raises(ValueError, match="^COO row/column vectors must have equal length$"):
        testing.coo_to_tuple([0, 1], [0])


def test_entry_count_beyond_int32_indptr(testing):
    assert testing.csr_entry_count(2**31 - 1) == 2**31 - 1
    with pytest.raises(OverflowError, match="COO entry count 2147483648 does not fit the int32 CSR indptr"):
        testing.csr_entry_count(2**31)


def training_data(rng, n=600):
    X = np.column_stack(
        [
            rng.normal(size=n),
            rng.integers(0, 6, n).astype(float),
            np.zeros(n),
            rng.integers(0, 4, n).astype(float),
            rng.uniform(-5.0, 5.0, n),
        ]
    )
    cats = rng.choice(["red", "green", "blue"], n)
    y = ((X[:, 0] > 0.3) ^ (cats == "blue") ^ (X[:, 4] > 2.0)).astype(np.int64)
    is_cat = np.array([0, 0, 1, 0, 0], dtype=np.uint8)
    is_int = np.array([0, 1, 0, 0, 0], dtype=np.uint8)
    is_precoded = np.array([0, 0, 0, 1, 0], dtype=np.uint8)
    X_cat_raw = [None, None, list(cats), None, None]
    return X, y, is_cat, is_int, is_precoded, X_cat_raw


def test_training_rows_as_test_rows_give_the_training_matrix(core, rng):
    X, y, is_cat, is_int, is_precoded, X_cat_raw = training_data(rng)
    td = core.prepare_transactions(X, y, 5, None, is_cat, is_int, X_cat_raw, is_precoded)
    item_col = td.item_col
    items = sorted(td.item_map)
    assert len({item_col[i - 1] for i in items}) >= 4
    pairs = [[a, b] for a in items for b in items if a < b and item_col[a - 1] != item_col[b - 1]]
    patterns = [pattern(core, p) for p in [[a] for a in items] + pairs + [[]]]

    train = core.build_train_matrix_csr(td, patterns)
    test = core.build_test_matrix_csr(X, td, X_cat_raw, patterns)
    np.testing.assert_array_equal(test[0], train[0])
    np.testing.assert_array_equal(test[1], train[1])
    assert entries(*core.build_test_matrix(X, td, X_cat_raw, patterns)) == entries(
        *core.build_train_matrix(td, patterns)
    )


@pytest.mark.parametrize("build", ["build_test_matrix", "build_test_matrix_csr"])
@pytest.mark.parametrize("keep", [3, 2, 1])
def test_test_rows_narrower_than_the_record_are_refused(core, rng, build, keep):
    # Dropping trailing columns (the categorical one for keep <= 2) used to
    # give rows without those columns' items instead of an error.
    X, y, is_cat, is_int, is_precoded, X_cat_raw = training_data(rng)
    td = core.prepare_transactions(X, y, 5, None, is_cat, is_int, X_cat_raw, is_precoded)
    patterns = [pattern(core, [i]) for i in sorted(td.item_map)]
    with pytest.raises(ValueError, match=f"^X_raw has {keep} columns but td has binning artefacts for 5 columns$"):
        getattr(core, build)(X[:, :keep], td, X_cat_raw[:keep], patterns)


def test_large_matrices_come_in_serial_order_at_any_thread_count(core, rng):
    # 600 rows x 300 patterns is above the 100,000 pairs of the serial path.
    X, y, is_cat, is_int, is_precoded, X_cat_raw = training_data(rng)
    td = core.prepare_transactions(X, y, 5, None, is_cat, is_int, X_cat_raw, is_precoded)
    items = sorted(td.item_map)
    patterns = [pattern(core, [items[j % len(items)]]) for j in range(300)]
    saved = core.openmp_get_max_threads()
    try:
        for count in (1, 2, 8):
            core.openmp_set_num_threads(count)
            for rows, cols in (core.build_train_matrix(td, patterns),
                               core.build_test_matrix(X, td, X_cat_raw, patterns)):
                assert len(rows) > 20000
                np.testing.assert_array_equal(np.lexsort((rows, cols)), np.arange(len(rows)))
    finally:
        core.openmp_set_num_threads(saved)


# Row-block builders against the plain ones ---------------------------------------

BLOCK_ROWS = 4096
# Three row blocks per thread at 8 threads, and a part block at the end.
MANY_ROWS = 3 * 8 * BLOCK_ROWS + 1000


def mixed_table(rng, n):
    """Numeric with NaN, ties, integer, categorical with missing values,
    pre-coded with NaN, a constant column."""
    X = np.column_stack(
        [
            np.where(rng.random(n) < 0.05, np.nan, rng.normal(size=n)),
            rng.integers(0, 4, n) * 0.5,
            rng.integers(0, 21, n).astype(float),
            np.zeros(n),
            np.where(rng.random(n) < 0.03, np.nan, rng.integers(0, 7, n).astype(float)),
            np.full(n, 3.0),
        ]
    )
    cats = rng.choice(["red", "green", "blue", "grey"], n).astype(object)
    cats[rng.random(n) < 0.04] = None
    y = ((np.nan_to_num(X[:, 0]) > 0.2) ^ (X[:, 1] > 0.7) ^ (cats == "blue")).astype(np.int64)
    is_cat = np.array([0, 0, 0, 1, 0, 0], dtype=np.uint8)
    is_int = np.array([0, 0, 1, 0, 0, 0], dtype=np.uint8)
    is_precoded = np.array([0, 0, 0, 0, 1, 0], dtype=np.uint8)
    X_cat_raw = [None, None, None, list(cats), None, None]
    return X, y, is_cat, is_int, is_precoded, X_cat_raw


def unseen_rows(rng, X, X_cat_raw):
    """The table with new values: infinities, values beyond the training
    range, codes never seen, categories never seen."""
    X = X.copy()
    n = len(X)
    X[rng.random(n) < 0.02, 0] = np.inf
    X[rng.random(n) < 0.02, 2] = 99.0
    X[rng.random(n) < 0.02, 4] = -5.0
    cats = list(X_cat_raw[3])
    for i in np.flatnonzero(rng.random(n) < 0.03):
        cats[i] = "violet"
    return X, [None, None, None, cats, None, None]


def varied_patterns(core, rng, td, y):
    """Mined pairs, then patterns of one to four items across columns, with a
    repeated item, an id no row holds, item 0, a negative item and none."""
    mined = list(core.mine_patterns(td, y, 2, 60, 2, 0.0))
    items = sorted(td.item_map)
    lists = [[int(a) for a in rng.choice(items, size, replace=False)]
             for size in (1, 1, 2, 2, 3, 3, 4) for _ in range(6)]
    lists += [[items[0], items[0]], [items[1], len(items) + 50], [0, items[2]], [-1, items[3]], []]
    return mined + [pattern(core, l) for l in lists]


MATRIX_FUNCTIONS = [
    ("build_train_matrix", False, False),
    ("build_train_matrix_csr", False, True),
    ("build_test_matrix", True, False),
    ("build_test_matrix_csr", True, True),
]


def assert_same_arrays(got, expected):
    assert len(got) == len(expected) == 2
    for a, b in zip(got, expected):
        assert a.dtype == b.dtype == np.int32 and a.shape == b.shape
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("B", [10, -1])
def test_record_matrices_match_the_plain_builders_at_any_thread_count(core, testing, threads, B):
    rng = np.random.default_rng(2024 + B)
    X, y, is_cat, is_int, is_precoded, X_cat_raw = mixed_table(rng, MANY_ROWS)
    td = core.prepare_transactions(X, y, B, None, is_cat, is_int, X_cat_raw, is_precoded)
    patterns = varied_patterns(core, rng, td, y)
    X_new, cats_new = unseen_rows(rng, X, X_cat_raw)
    for name, test_side, csr in MATRIX_FUNCTIONS:
        if test_side:
            args = (X_new, td, cats_new, patterns)
            expected = testing.reference_test_matrix(*args, csr)
        else:
            args = (td, patterns)
            expected = testing.reference_train_matrix(*args, csr)
        for count in (1, 2, 3, 8):
            threads(count)
            assert_same_arrays(getattr(core, name)(*args), expected)


def test_few_rows_many_patterns_match_the_plain_builders(core, testing, threads, rng):
    X, y, is_cat, is_int, is_precoded, X_cat_raw = training_data(rng, n=300)
    td = core.prepare_transactions(X, y, 5, None, is_cat, is_int, X_cat_raw, is_precoded)
    items = sorted(td.item_map)
    lists = [[a, b] for a in items for b in items if a < b]
    lists += [[a, b, c] for a, b in lists[::3] for c in items[::4] if c > b]
    patterns = [pattern(core, l) for l in lists]
    assert 300 * len(patterns) > 100_000
    for count in (1, 3, 8):
        threads(count)
        for csr in (False, True):
            name = "build_train_matrix_csr" if csr else "build_train_matrix"
            assert_same_arrays(getattr(core, name)(td, patterns),
                               testing.reference_train_matrix(td, patterns, csr))
