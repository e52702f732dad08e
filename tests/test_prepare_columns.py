"""prepare_transactions, column by column: bins or categories, their
utilities, item ids, labels and edges."""
import math

import numpy as np
import pytest

from prepare_reference import reference_prepare, transactions_of

def prep(core, X, y, kinds, B=-1, cats=None, names=None, **kwargs):
    X = np.asarray(X, dtype=float)
    if X.ndim == 1:
        X = X[:, None]
    is_cat = np.array([k == "cat" for k in kinds], dtype=np.uint8)
    is_int = np.array([k == "int" for k in kinds], dtype=np.uint8)
    is_pre = np.array([k == "pre" for k in kinds], dtype=np.uint8)
    return core.prepare_transactions(X, np.asarray(y), B, names, is_cat, is_int, cats,
                                     is_precoded=is_pre, **kwargs)


def test_categorical_one_category_makes_no_item(core):
    td = prep(core, np.zeros(4), [0, 1, 0, 1], ["cat"], cats=[["a"] * 4])
    assert td.nb_col == [1]
    assert td.cat_categories == [["a"]]
    assert td.item_map == {}
    assert td.transactions == [[(-1, 0.0)]] * 4


def test_categorical_utilities_follow_the_label_mean(core):
    td = prep(core, np.zeros(4), [1, 0, 1, 0], ["cat"], cats=[["a", "b", "a", "b"]],
              names=["c"])
    assert td.item_map == {1: "c=a", 2: "c=b"}
    # a: nmi 1 (above the mean label); b: 0.05 * nmi.
    assert td.item_iu == [1.0, 0.05]
    assert td.bn2id == {10000: 1, 20000: 2}
    assert td.all_edges == [[0.0, 1.0]]
    assert transactions_of(td) == [[1], [2], [1], [2]]


def test_categorical_texts_missing_values_and_byte_order(core):
    # None and NaN are missing; ints and floats keep their str() text; "B" < "a".
    raw = ["a", None, float("nan"), 3, "B", "a", 3, "é"]
    td = prep(core, np.zeros(8), [1, 0, 0, 0, 1, 1, 0, 1], ["cat"], cats=[raw])
    assert td.cat_categories == [["3", "B", "a", "é"]]
    assert td.nb_col == [4]
    rows = transactions_of(td)
    assert rows[1] == rows[2] == [-1]
    labels = {td.item_map[i] for row in rows for i in row if i > 0}
    assert labels <= {"col0=3", "col0=B", "col0=a", "col0=é"}


def test_categorical_without_raw_data(core):
    td = prep(core, [[0.0, 1.0], [0.0, 2.0], [0.0, 3.0], [0.0, 4.0]], [0, 0, 1, 1],
              ["cat", "num"], cats=None)
    assert td.nb_col[0] == 0
    assert td.cat_categories[0] == []
    assert all(c == 1 for c in td.item_col)


@pytest.mark.parametrize("y, weights", [([0, 0, 1, 1], [0.4, 0.6, 1.0]),
                                        ([1, 1, 0, 0], [1.0, 0.6, 0.4])])
def test_integer_weights_and_mirroring(core, y, weights):
    td = prep(core, [1, 2, 3, 5], y, ["int"], B=3, names=["n"])
    assert td.all_edges == [[1.0, 2.0, 3.0, 5.0]]
    assert td.nb_col == [3]
    assert td.item_map == {1: "n=[1,2]", 2: "n=[2,3]", 3: "n=[3,5]"}
    assert td.item_iu == pytest.approx(weights, abs=0)
    assert td.col_min == [0.0] and td.col_range == [1.0]


def test_integer_all_negative_edges_make_no_item(core):
    td = prep(core, [-5, -4, -3, -2, -1], [0, 0, 1, 1, 1], ["int"], B=2)
    assert td.item_map == {}
    assert td.nb_col == [2]


@pytest.mark.parametrize("values, y, labels", [
    ([2.7, 5.2, 2.7, 5.2], [0, 1, 0, 1], ["c=[2,3]", "c=[3,5]"]),
    # r < 0 mirrors the weights; -0.85 truncates to 0, printed without a sign.
    ([-2.7, 1.0, -2.7, 1.0], [1, 0, 1, 0], ["c=[-2,0]"]),
])
def test_integer_bounds_truncate_toward_zero(core, values, y, labels):
    td = prep(core, values, y, ["int"], B=2, names=["c"])
    assert sorted(td.item_map.values()) == sorted(labels)


def test_integer_huge_bounds_are_written_in_full(core):
    values = [1.5e12, 2.5e12, 1.5e12, 2.5e12]
    td = prep(core, values, [0, 1, 0, 1], ["int"], B=2, names=["t"])
    assert td.item_map == {1: "t=[1500000000000,2000000000000]",
                           2: "t=[2000000000000,2500000000000]"}


def test_precoded_codes_are_bins(core):
    td = prep(core, [0, 1, 2, 3, 4], [0, 0, 1, 1, 1], ["pre"], names=["p"])
    assert td.nb_col == [5]
    assert td.all_edges == [[0.0, 1.0, 2.0, 3.0, 4.0, 5.0]]
    assert td.item_map == {b + 1: f"p=[{b}.000,{b + 1}.000]" for b in range(5)}
    assert td.item_iu == [1.0] * 5
    assert td.is_precoded_v == [True]


@pytest.mark.parametrize("values", [[-3.0, -1.0, np.nan, -2.0], [np.nan, np.inf, -np.inf, np.nan]])
def test_precoded_without_nonnegative_codes_has_one_bin(core, values):
    td = prep(core, values, [0, 1, 0, 1], ["pre"])
    assert td.nb_col == [1]
    assert td.all_edges == [[0.0, 1.0]]


def test_precoded_mask_clears_the_other_marks(core):
    X = np.array([[0.0], [1.0], [0.0], [1.0]])
    td = core.prepare_transactions(X, np.array([0, 1, 0, 1]), -1, None, np.array([1], np.uint8),
                                   np.array([1], np.uint8), None, is_precoded=[1])
    assert (td.is_cat_v, td.is_int_v, td.is_precoded_v) == ([False], [False], [True])
    assert td.item_map == {1: "col0=[0.000,1.000]", 2: "col0=[1.000,2.000]"}


def test_numeric_scaling_and_labels(core):
    td = prep(core, [10, 20, 30, 40], [0, 0, 1, 1], ["num"], B=3, names=["x"])
    assert td.col_min == [10.0] and td.col_range == [30.0]
    assert td.all_edges == [[0.0, 1 / 3, 2 / 3, 1.0]]
    assert td.item_map[1] == "x=[10.000,20.000]"
    assert td.item_map[3] == "x=[30.000,40.000]"


@pytest.mark.parametrize("values, col_min, col_range", [
    ([3.5, 3.5, np.nan, 3.5], 3.5, 1.0),
    ([np.nan, np.inf, -np.inf, np.nan], 0.0, 1.0),
])
def test_numeric_scaling_degenerate(core, values, col_min, col_range):
    td = prep(core, values, [0, 1, 0, 1], ["num"])
    assert (td.col_min, td.col_range) == ([col_min], [col_range])


@pytest.mark.parametrize("kind", ["num", "int"])
def test_nonfinite_values_take_no_part_in_edges(core, kind):
    finite = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    y_finite = [0, 0, 0, 1, 1, 1]
    with_bad = finite + [np.nan, np.inf, -np.inf]
    a = prep(core, finite, y_finite, [kind], B=3)
    b = prep(core, with_bad, y_finite + [1, 0, 1], [kind], B=3)
    assert b.all_edges == a.all_edges
    assert b.item_map == a.item_map
    assert b.item_iu == a.item_iu
    assert transactions_of(b)[:6] == transactions_of(a)
    assert transactions_of(b)[6:] == [[-1]] * 3


@pytest.mark.parametrize("kind", ["num", "int"])
def test_column_without_finite_values(core, kind):
    X = np.array([[np.nan, 1.0], [np.inf, 2.0], [-np.inf, 3.0], [np.nan, 4.0]])
    td = prep(core, X, [0, 0, 1, 1], [kind, "num"], B=2)
    assert td.nb_col[0] == 0
    assert td.all_edges[0] == [0.0, 1.0]
    assert 0 not in td.item_col


def test_zero_correlation_column_makes_no_item(core):
    td = prep(core, [1, 2, 2, 1], [0, 0, 1, 1], ["int"], B=2)
    assert td.item_map == {}
    assert td.transactions == [[(-1, 0.0)]] * 4


def test_interaction_floor_lifts_an_uncorrelated_column(core, rng):
    # Column 1 alone has r = 0 against y; listed in a pair it takes the floor.
    n = 40
    a = rng.normal(size=n)
    b = np.tile([1.0, 2.0, 2.0, 1.0], n // 4)
    y = np.tile([0, 0, 1, 1], n // 4)
    X = np.column_stack([a, b])
    plain = prep(core, X, y, ["num", "int"], B=2)
    assert 1 not in plain.item_col
    paired = prep(core, X, y, ["num", "int"], B=2, eu_pair_left=[0], eu_pair_right=[1])
    assert paired.item_col.count(1) == 2


def test_ids_in_column_then_bin_order(core, rng):
    n = 60
    X = np.column_stack([rng.normal(size=n), rng.integers(0, 5, n), rng.integers(0, 3, n)])
    y = (X[:, 0] + X[:, 1] > 2).astype(int)
    td = prep(core, X, y, ["num", "int", "pre"], B=4)
    assert td.item_col == sorted(td.item_col)
    stride = td.bkey_stride
    for col in set(td.item_col):
        keys = sorted((k for k in td.bn2id if k % stride == col), key=lambda k: td.bn2id[k])
        assert keys == sorted(keys)


def _assert_matches_reference(td, ref):
    for key in ("nb_col", "all_edges", "col_min", "col_range", "cat_categories", "item_col",
                "item_map", "bn2id", "bkey_stride", "transactions"):
        got = transactions_of(td) if key == "transactions" else getattr(td, key)
        assert got == ref[key], key
    for key in ("item_iu", "item_twu", "RIU"):
        assert getattr(td, key) == pytest.approx(ref[key], rel=1e-12, abs=1e-12), key


def test_mixed_table_matches_reference(core):
    nan, inf = np.nan, np.inf
    X = np.array([
        [0.5, 3, 0, 0], [1.5, 1, 1, 0], [nan, 2, 2, 0], [2.5, 7, 1, 0], [inf, nan, 0, 0],
        [3.5, 2, 3, 0], [-1.0, 5, nan, 0], [4.0, 4, 2, 0], [2.0, inf, 1, 0], [0.0, 6, 3, 0],
    ])
    y = np.array([0, 0, 1, 1, 0, 1, 0, 1, 2, 2])
    cats = [None, None, None, ["r", None, nan, 7, "r", "g", 7, "g", "b", None]]
    kinds = ["num", "int", "pre", "cat"]
    names = ["f", "i", "p", "c"]
    td = prep(core, X, y, kinds, B=3, cats=cats, names=names)
    ref = reference_prepare(X, y, 3, kinds, cats, names)
    _assert_matches_reference(td, ref)
    assert td.item_map[1].startswith("f=[-1.000,")
    assert td.cat_categories[3] == ["7", "b", "g", "r"]
    assert len(td.item_iu) == len(td.RIU) == len(td.item_twu) == len(td.item_col)


@pytest.mark.parametrize("B", [-1, 2, 5, 100])
def test_seeded_tables_match_reference(core, rng, B):
    n = 400
    f = rng.normal(size=n)
    f[rng.random(n) < 0.05] = np.nan
    f[rng.random(n) < 0.02] = np.inf
    i = rng.integers(-3, 12, n).astype(float)
    pcode = rng.integers(0, 6, n).astype(float)
    pcode[rng.random(n) < 0.03] = np.nan
    cat = rng.choice(["u", "v", "w", "x"], n).tolist()
    for k in range(0, n, 17):
        cat[k] = None
    y = ((f > 0.3).astype(int) + (i > 6) + (pcode == 2)) % 3
    X = np.column_stack([f, i, pcode, np.zeros(n), rng.normal(size=n)])
    kinds = ["num", "int", "pre", "cat", "num"]
    cats = [None, None, None, cat, None]
    td = prep(core, X, y, kinds, B=B, cats=cats)
    _assert_matches_reference(td, reference_prepare(X, y, B, kinds, cats))


def test_record_invariants(core, rng):
    n = 200
    X = np.column_stack([rng.normal(size=n), rng.integers(0, 4, n)])
    y = rng.integers(0, 2, n)
    td = prep(core, X, y, ["num", "int"], B=4)
    n_items = len(td.item_iu)
    assert n_items == len(td.RIU) == len(td.item_twu) == len(td.item_col) == len(td.item_map)
    ids = [i for row in transactions_of(td) for i in row if i != -1]
    assert all(1 <= i <= n_items for i in ids)
    assert max(td.item_iu) == 1.0
    assert all(math.isclose(round(u, 6), u) for u in td.item_iu)
