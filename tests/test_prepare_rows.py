"""prepare_transactions, row coding and output: transactions, the empty-row
placeholder, per-item sums, stripes and the category-code cache."""
import numpy as np
import pytest

from prepare_reference import transactions_of


def masks(kinds):
    return (np.array([k == "cat" for k in kinds], np.uint8),
            np.array([k == "int" for k in kinds], np.uint8),
            [k == "pre" for k in kinds])


def prep(core, X, y, kinds, B=-1, cats=None, **kwargs):
    is_cat, is_int, is_pre = masks(kinds)
    X = np.asarray(X, float)
    X = X[:, None] if X.ndim == 1 else X
    return core.prepare_transactions(X, np.asarray(y), B, None, is_cat,
                                     is_int, cats, is_precoded=is_pre, **kwargs)


def tuned(testing, X, y, kinds, B, cats, stripe_rows, cache=None):
    is_cat, is_int, is_pre = masks(kinds)
    return testing.prepare_transactions_tuned(np.asarray(X, float), np.asarray(y), B, is_cat,
                                              is_int, cats, is_pre, stripe_rows, cache)


def same_record(a, b):
    for key in ("transactions", "item_twu", "RIU", "item_iu", "item_map", "item_col", "bn2id",
                "nb_col", "all_edges", "col_min", "col_range", "cat_categories"):
        assert getattr(a, key) == getattr(b, key), key


def mixed_table(rng, n):
    X = np.column_stack([rng.normal(size=n), rng.integers(0, 9, n), rng.integers(0, 4, n),
                         np.zeros(n)])
    X[rng.random(n) < 0.05, 0] = np.nan
    cats = [None, None, None, rng.choice(["a", "b", "c", "d", "e"], n).tolist()]
    y = ((X[:, 0] > 0.5) | (X[:, 2] == 1)).astype(int) + (np.asarray(cats[3]) == "c")
    return X, y, ["num", "int", "pre", "cat"], cats


def test_stripes_of_250000_rows_equal_a_single_pass(core, testing, rng):
    X, y, kinds, cats = mixed_table(rng, 250_000)
    striped = prep(core, X, y, kinds, B=6, cats=cats)  # stripes of 100000, 100000, 50000
    single = tuned(testing, X, y, kinds, 6, cats, stripe_rows=250_000)
    same_record(striped, single)


@pytest.mark.parametrize("stripe_rows", [1, 7, 100])
@pytest.mark.parametrize("cache", [True, False])
def test_stripe_size_and_cache_do_not_change_the_result(core, testing, rng, stripe_rows, cache):
    X, y, kinds, cats = mixed_table(rng, 150)
    cats[3][5] = None
    same_record(tuned(testing, X, y, kinds, -1, cats, stripe_rows, cache),
                prep(core, X, y, kinds, cats=cats))


def test_sums_follow_the_transactions(core, rng):
    X, y, kinds, cats = mixed_table(rng, 300)
    td = prep(core, X, y, kinds, B=5, cats=cats)
    iu = td.item_iu
    riu = [0.0] * len(iu)
    twu = [0.0] * len(iu)
    for row in transactions_of(td):
        if row == [-1]:
            continue
        assert row == sorted(row)
        assert len({td.item_col[i - 1] for i in row}) == len(row)  # one item per column
        tu = 0.0
        for i in row:
            tu += iu[i - 1]
        for i in row:
            riu[i - 1] += iu[i - 1]
            twu[i - 1] += tu
    assert td.RIU == riu
    assert td.item_twu == twu
    assert td.transactions[0] == [(i, iu[i - 1]) for i in transactions_of(td)[0]]


def test_col_bin_item_mirrors_bn2id(core, testing, rng):
    X, y, kinds, cats = mixed_table(rng, 200)
    td = prep(core, X, y, kinds, B=4, cats=cats)
    hidden = testing.prepare_hidden_members(td)
    stride = td.bkey_stride
    for j, nb in enumerate(td.nb_col):
        assert hidden["col_bin_item"][j] == [0] + [td.bn2id.get(b * stride + j, 0)
                                                   for b in range(1, nb + 1)]
    assert (hidden["row_count"], hidden["col_count"]) == (200, 4)
    assert hidden["transaction_utils"] == []
    assert len(hidden["bin_weights"]) == len(hidden["col_corr"]) == 4


def test_no_item_at_all(core, testing):
    X = np.array([[1.0, 5.0], [2.0, 5.0], [2.0, 5.0], [1.0, 5.0]])
    td = prep(core, X, [0, 0, 1, 1], ["int", "num"], B=2)
    assert td.transactions == [[(-1, 0.0)]] * 4
    assert td.item_iu == td.RIU == td.item_twu == td.item_col == []
    assert td.item_map == {} and td.bn2id == {}
    hidden = testing.prepare_hidden_members(td)
    assert hidden["col_bin_item"] == [[0] * (nb + 1) for nb in td.nb_col]


def test_rows_without_items_get_the_placeholder(core):
    X = np.array([[1.0], [np.nan], [3.0], [np.inf], [5.0], [6.0]])
    td = prep(core, X, [0, 0, 0, 1, 1, 1], ["num"], B=2)
    rows = transactions_of(td)
    assert rows[1] == rows[3] == [-1]
    # The low bin has a weight of 0.5 / 1 and the high bin 1.0: both are items.
    assert rows[0] == [1] and rows[5] == [2]


def test_items_with_zero_normalised_utility(core):
    # Column 0 dominates (and its low bin makes no item); column 1 (pre-coded, uncorrelated) only takes the
    # interaction floor 1e-6 through a pair with constant column 2, so its
    # items have item_iu 0.0 after rounding but stay items.
    n = 36
    c0 = np.tile([-1.0, 1.0], n // 2)  # edges -1, 0, 1: the low bin has weight 0
    y = (c0 == 1).astype(int)
    c1 = np.tile([0.0, 0.0, 1.0, 1.0, 2.0, 2.0], n // 6)  # each code once per class
    c2 = np.ones(n)
    c2[:2] = np.nan
    X = np.column_stack([c0, c1, c2])
    r = np.corrcoef(np.nan_to_num(c1), y)[0, 1]
    assert abs(r) < 1e-12
    td = prep(core, X, y, ["int", "pre", "num"], B=2, eu_pair_left=[1], eu_pair_right=[2])
    low = [i + 1 for i, col in enumerate(td.item_col) if col == 1]
    assert len(low) == 3 and all(td.item_iu[i - 1] == 0.0 for i in low)
    assert all(td.RIU[i - 1] == 0.0 for i in low)
    assert transactions_of(td)[0] == [-1]  # only a column-1 item, of utility 0.0


def test_values_on_edges_fall_into_the_bin_above(core):
    td = prep(core, [1, 2, 3, 4, 5], [0, 0, 1, 1, 1], ["num"], B=4)
    assert td.all_edges == [[0.0, 0.25, 0.5, 0.75, 1.0]]
    by_row = [[td.item_map[i] for i in row] for row in transactions_of(td)]
    assert by_row == [["col0=[1.000,2.000]"], ["col0=[2.000,3.000]"], ["col0=[3.000,4.000]"],
                      ["col0=[4.000,5.000]"], ["col0=[4.000,5.000]"]]


def test_precoded_rows_are_clamped(core):
    td = prep(core, [0, 1, 2, -3, np.nan, 2.9], [0, 0, 1, 0, 1, 1], ["pre"])
    rows = [[td.item_map[i] for i in row if i > 0] for row in transactions_of(td)]
    assert td.nb_col == [3]
    assert rows[3] == ["col0=[0.000,1.000]"]  # -3 falls into bin 0
    assert rows[4] == []                      # NaN has no bin
    assert rows[5] == ["col0=[2.000,3.000]"]  # 2.9 truncates to 2


def test_sparse_labels(core):
    td = prep(core, [1, 2, 3, 4, 5, 6], [0, 0, 0, 5, 5, 5], ["int"], B=2)
    rows = transactions_of(td)
    assert rows[0] != [-1] and rows[5] != [-1]
