import numpy as np
import scipy.sparse as sp
import pytest

NAN = float("nan")
INF = float("inf")


@pytest.fixture(autouse=True)
def core_registered(core):
    """Records made by the test module are instances of the core's class."""
    return core


def identity_bins(nb):
    """col_bin_item list in which bin b holds item b."""
    return list(range(nb + 1))


def one_column_record(testing, kind, nb, edges=(0.0, 1.0), col_min=0.0, col_range=1.0,
                      categories=()):
    return testing.make_binning_record(
        {
            "nb_col": [nb],
            "all_edges": [list(edges)],
            "col_min": [col_min],
            "col_range": [col_range],
            "is_cat_v": [kind == "cat"],
            "is_int_v": [kind == "int"],
            "is_precoded_v": [kind == "precoded"],
            "cat_categories": [list(categories)],
            "col_bin_item": [identity_bins(max(nb, 1))],
        }
    )


def bins_of(testing, td, values, X_cat_raw=None):
    X = np.array(values, dtype=float).reshape(-1, 1)
    return [row[0] if row else None for row in testing.bin_test_rows(X, td, X_cat_raw)]


@pytest.mark.parametrize(
    "kind, nb, edges, col_min, col_range, values, expected",
    [
        # Scaled units: 11 -> 0.25 (on an interior edge: the bin above), 9 -> -0.25, 20 -> 2.5.
        ("num", 3, [0.0, 0.25, 0.5, 1.0], 10.0, 4.0,
         [11.0, 9.0, 20.0, 12.0, 10.999], [2, 1, 3, 3, 1]),
        ("num", 3, [0.0, 0.25, 0.5, 1.0], 10.0, 4.0, [NAN, INF, -INF], [None, None, None]),
        ("int", 2, [1.0, 3.0, 5.0], 100.0, 50.0, [3.0, 2.999, 9.0, -4.0], [2, 1, 2, 1]),
        ("precoded", 4, [0, 1, 2, 3, 4], 0.0, 1.0,
         [0.0, 2.9, 7.0, -3.0, -0.5, 1e300, -1e300], [1, 3, 4, 1, 1, 4, 1]),
        ("precoded", 4, [0, 1, 2, 3, 4], 0.0, 1.0, [NAN, INF, -INF], [None, None, None]),
        ("num", 1, [0.5], 0.0, 1.0, [0.1, 7.0], [1, 1]),
        ("num", 1, [], 0.0, 1.0, [0.1, -7.0], [1, 1]),
        ("num", 0, [0.0, 0.5, 1.0], 0.0, 1.0, [0.9], [1]),
        # A training range that overflowed: inf / inf scales to NaN, no item.
        ("num", 2, [0.0, 0.5, 1.0], -1e308, INF, [1e308, 0.0], [None, 1]),
    ],
    ids=["numeric", "numeric-nonfinite", "integer", "precoded", "precoded-nonfinite",
         "one-edge", "no-edges", "no-bins", "scaled-overflow"],
)
def test_cell_bins(testing, kind, nb, edges, col_min, col_range, values, expected):
    td = one_column_record(testing, kind, nb, edges, col_min, col_range)
    assert bins_of(testing, td, values) == expected


def test_categories_by_training_index(testing):
    td = one_column_record(testing, "cat", 3, categories=["3", "a", "b"])
    raw = [["b", "z", None, NAN, 3, "a"]]
    assert bins_of(testing, td, [0.0] * 6, raw) == [3, None, None, None, 1, 2]
    assert bins_of(testing, td, [0.0] * 6, None) == [None] * 6
    assert bins_of(testing, td, [0.0] * 6, [None]) == [None] * 6


def test_mixed_row_in_column_order(testing):
    td = testing.make_binning_record(
        {
            "nb_col": [2, 2, 2],
            "all_edges": [[0.0, 0.5, 1.0], [0.0, 1.0], [0.0, 0.5, 1.0]],
            "col_min": [0.0, 0.0, 0.0],
            "col_range": [1.0, 1.0, 1.0],
            "is_cat_v": [False, True, False],
            "is_int_v": [False, False, False],
            "is_precoded_v": [False, False, True],
            "cat_categories": [[], ["x", "y"], []],
            "col_bin_item": [[0, 1, 2], [0, 3, 4], [0, 0, 5]],
        }
    )
    X = np.array([[0.7, 0.0, 1.0], [0.2, 0.0, 0.0], [NAN, 0.0, NAN]])
    rows = testing.bin_test_rows(X, td, [None, ["y", "x", "q"], None])
    # Bin 1 of the pre-coded column has no item (0).
    assert rows == [[2, 4, 5], [1, 3], []]


def test_without_col_bin_item_the_bin_key_decides(testing):
    # Records of the fused L = 1 paths: bin key = bin * stride + column.
    stride = 10000
    td = testing.make_binning_record(
        {
            "nb_col": [2, 3],
            "all_edges": [[0.0, 0.5, 1.0], [0.0, 1.0, 2.0, 3.0]],
            "col_min": [0.0, 0.0],
            "col_range": [1.0, 1.0],
            "is_cat_v": [False, False],
            "is_int_v": [False, True],
            "cat_categories": [[], []],
            "bn2id": {2 * stride + 0: 7, 1 * stride + 1: 8, 3 * stride + 1: 9},
        }
    )
    X = np.array([[0.9, 0.5], [0.1, 2.5], [0.6, 1.5]])
    assert testing.bin_test_rows(X, td, None) == [[7, 8], [9], [7]]


def numeric_record(testing, p):
    return testing.make_binning_record(
        {
            "nb_col": [2] * p,
            "all_edges": [[0.0, 0.5, 1.0]] * p,
            "col_min": [0.0] * p,
            "col_range": [1.0] * p,
            "is_cat_v": [False] * p,
            "is_int_v": [False] * p,
            "cat_categories": [[]] * p,
            "col_bin_item": [[0, 2 * j + 1, 2 * j + 2] for j in range(p)],
        }
    )


@pytest.mark.parametrize("cols", [1, 3])
def test_rows_of_another_width_are_refused(testing, cols):
    td = numeric_record(testing, 2)
    with pytest.raises(ValueError, match=f"^X_raw has {cols} columns but td has binning artefacts for 2 columns$"):
        testing.bin_test_rows(np.zeros((1, cols)), td, None)
    assert testing.bin_test_rows(np.array([[0.9, 0.1]]), td, None) == [[2, 3]]


def test_wider_rows_are_refused(testing, core):
    factory = core.TransactionDataCpp([[(1, 1.0)]])
    with pytest.raises(ValueError, match="binning artefacts for 0 columns"):
        core.build_test_matrix(np.zeros((2, 1)), factory, None, [pattern(core, [1])])


def test_short_member_limits_the_columns(testing):
    td = testing.make_binning_record(
        {"nb_col": [2, 2], "all_edges": [[0.0, 0.5, 1.0]], "col_min": [0.0, 0.0],
         "col_range": [1.0, 1.0], "is_cat_v": [False, False], "is_int_v": [False, False],
         "cat_categories": [[], []]}
    )
    with pytest.raises(ValueError, match="artefacts for 1 columns"):
        testing.bin_test_rows(np.zeros((1, 2)), td, None)


def pattern(core, items):
    p = core.PatternEntry.__new__(core.PatternEntry)
    p.__setstate__((1.0, list(items), 0.5))
    return p


def test_row_without_items_matches_only_the_empty_pattern(core, testing):
    td = numeric_record(testing, 2)
    X = np.array([[NAN, INF], [0.9, 0.1]])
    rows, cols = core.build_test_matrix(X, td, None, [pattern(core, [2]), pattern(core, [])])
    assert rows.tolist() == [1, 0, 1]
    assert cols.tolist() == [0, 1, 1]


def test_guard_before_binning(core, testing, monkeypatch):
    td = numeric_record(testing, 2)
    monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", "100")
    with pytest.raises(MemoryError, match="build_test_matrix temporary transactions"):
        core.build_test_matrix(np.zeros((10, 2)), td, None, [pattern(core, [1])])


def random_record(testing, rng):
    """Columns: scaled numeric, integer, pre-coded; items numbered per bin,
    with a few bins left without an item."""
    kinds = ["num", "int", "precoded", "num"]
    nb = [4, 3, 5, 2]
    edges = [
        [0.0, 0.25, 0.5, 0.75, 1.0],
        [0.0, 2.0, 5.0, 9.0],
        [0.0, 1.0, 2.0, 3.0, 4.0, 5.0],
        [0.0, 0.5, 1.0],
    ]
    col_bin_item, next_id = [], 1
    for b in nb:
        items = [0]
        for _ in range(b):
            if rng.random() < 0.2:
                items.append(0)
            else:
                items.append(next_id)
                next_id += 1
        col_bin_item.append(items)
    record = {
        "nb_col": nb,
        "all_edges": edges,
        "col_min": [-3.0, 0.0, 0.0, 10.0],
        "col_range": [6.0, 1.0, 1.0, 0.5],
        "is_cat_v": [False] * 4,
        "is_int_v": [k == "int" for k in kinds],
        "is_precoded_v": [k == "precoded" for k in kinds],
        "cat_categories": [[]] * 4,
        "col_bin_item": col_bin_item,
    }
    return testing.make_binning_record(record), record, next_id - 1


def reference_items(X, record):
    """Item of every cell (0 = none) by NumPy: bins 1 + searchsorted over the
    interior edges, codes + 1 for pre-coded columns, clamped to [1, nb]."""
    n, p = X.shape
    items = np.zeros((n, p), dtype=int)
    for i in range(p):
        x = X[:, i]
        finite = np.isfinite(x)
        nb = record["nb_col"][i]
        if record["is_precoded_v"][i]:
            bins = np.trunc(np.where(finite, x, 0.0)) + 1
        else:
            v = x if record["is_int_v"][i] else (x - record["col_min"][i]) / record["col_range"][i]
            bins = 1 + np.searchsorted(record["all_edges"][i][1:-1], v, side="right")
        bins = np.clip(bins, 1, nb).astype(int)
        items[:, i] = np.where(finite, np.asarray(record["col_bin_item"][i])[bins], 0)
    return items


@pytest.mark.parametrize("n", [500, 4000], ids=["serial", "parallel"])
def test_test_matrix_matches_reference(core, testing, threads, rng, n):
    td, record, n_items = random_record(testing, rng)
    X = np.column_stack(
        [
            rng.uniform(-4.0, 4.0, n),
            rng.integers(-2, 12, n).astype(float),
            rng.integers(-2, 8, n) + rng.choice([0.0, 0.5, 0.99], n),
            rng.uniform(9.9, 10.6, n),
        ]
    )
    X[rng.random(X.shape) < 0.05] = np.nan
    X[0, :] = [0.0, 2.0, 1.0, 10.25]  # interior edges: the bin above
    items = reference_items(X, record)
    member = np.zeros((n, n_items + 1), dtype=bool)
    for i in range(X.shape[1]):
        member[np.arange(n), items[:, i]] = True
    member[:, 0] = False

    item_lists = [[int(a)] for a in range(1, n_items + 1)]
    item_lists += [[int(a), int(b)] for a, b in rng.integers(1, n_items + 1, (40, 2)) if a != b]
    item_lists += [[]]
    patterns = [pattern(core, items) for items in item_lists]
    expected = np.column_stack([member[:, l].all(axis=1) for l in item_lists])

    csr_arrays = []
    for count in (1, 8):
        threads(count)
        rows, cols = core.build_test_matrix(X, td, None, patterns)
        dense = np.zeros(expected.shape, dtype=int)
        np.add.at(dense, (rows, cols), 1)
        np.testing.assert_array_equal(dense, expected.astype(int))
        csr_arrays.append(core.build_test_matrix_csr(X, td, None, patterns))
    ref = sp.csr_matrix(expected)
    ref.sort_indices()
    for indptr, indices in csr_arrays:
        np.testing.assert_array_equal(indptr, ref.indptr)
        np.testing.assert_array_equal(indices, ref.indices)


def test_precoded_column_with_a_huge_bin_count(testing):
    # A pre-coded column's bin count follows its largest training code.
    td = testing.make_binning_record(
        {"nb_col": [2**31 - 1], "all_edges": [[0.0, 1.0]], "col_min": [0.0],
         "col_range": [1.0], "is_cat_v": [False], "is_int_v": [False],
         "is_precoded_v": [True], "cat_categories": [[]],
         "bn2id": {100000 * 10000: 5, 1 * 10000: 6}}
    )
    assert bins_of(testing, td, [99999.0, 0.0, 5.0, 1e300]) == [5, 6, None, None]


def test_parallel_binning_matches_the_serial_one(core, testing, threads, rng):
    # Three row blocks of 4,096 rows per thread at 8 threads; the last column's
    # edges end in NaN (left by infinite training values).
    _, record, _ = random_record(testing, rng)
    extra = {"nb_col": [3], "all_edges": [[0.0, 0.5, NAN, 1.0]], "col_min": [0.0],
             "col_range": [1.0], "is_cat_v": [False], "is_int_v": [False],
             "is_precoded_v": [False], "cat_categories": [[]], "col_bin_item": [[0, 21, 22, 23]]}
    record = {key: list(value) + extra[key] for key, value in record.items()}
    td = testing.make_binning_record(record)
    n = 3 * 8 * 4096 + 77
    X = rng.uniform(-4.0, 12.0, (n, 5))
    X[rng.random(X.shape) < 0.05] = NAN
    X[rng.random(X.shape) < 0.01] = INF
    X[:, 4] = rng.choice([-1.0, 0.0, 0.5, 0.7, 1.0, 2.0], n)
    X[rng.random(n) < 0.01] = NAN
    expected = testing.reference_bin_test_rows(X, td, None)
    assert any(not row for row in expected) and any(23 in row for row in expected)
    for count in (1, 2, 3, 8):
        threads(count)
        assert testing.bin_test_rows(X, td, None) == expected
