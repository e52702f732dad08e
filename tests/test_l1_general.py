import gc
import math
import pickle

import numpy as np
import pytest

from l1_models import dense, fit, item_ig, masks


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_worked_example(core, dtype):
    X = np.array([[10.0], [20.0], [30.0], [40.0]], dtype)
    y = [0, 0, 1, 1]
    r = fit(core, X, y, B=3, names=["x"])
    assert [p.items for p in r.patterns] == [[3], [2], [1]]
    assert [p.utility for p in r.patterns] == [2.0, 2 / 3, 1 / 3]
    assert r.patterns[0].ig == math.log(2)
    assert r.patterns[1].ig == pytest.approx(item_ig(y, [0, 1, 0, 0]), abs=1e-15)
    assert r.patterns[2].ig == pytest.approx(item_ig(y, [1, 0, 0, 0]), abs=1e-15)
    rows, cols = r.get_coo()
    assert rows.tolist() == [2, 3, 1, 0] and cols.tolist() == [0, 0, 1, 2]
    td = r.td
    assert td.item_map == {1: "x=[10.000,20.000]", 2: "x=[20.000,30.000]", 3: "x=[30.000,40.000]"}
    assert td.all_edges == [[0.0, 1 / 3, 2 / 3, 1.0]] and td.nb_col == [3]
    assert (td.col_min, td.col_range, td.bkey_stride) == ([10.0], [30.0], 10000)
    assert td.bn2id == {10000: 1, 20000: 2, 30000: 3}
    assert td.RIU == td.item_twu == [1 / 3, 2 / 3, 2.0]
    assert td.item_iu == [1 / 3, 2 / 3, 1.0]  # normalised: the best item scores 1
    assert td.item_col == [0, 0, 0] and td.transactions == []
    assert (td.is_cat_v, td.is_int_v, td.is_precoded_v, td.cat_categories) == (
        [False], [False], [False], [[]])


def seeded_table(seed, n=400):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 3, n)
    X = np.empty((n, 6))
    X[:, 0] = rng.normal(size=n) + 0.6 * y
    X[:, 1] = rng.integers(0, 12, n) + y
    X[:, 2] = rng.integers(0, 4, n) + (y == 2)
    X[:, 3] = rng.normal(size=n) - y
    X[:, 4] = 0.0
    X[:, 5] = 7.0  # constant: no item, no descriptor
    X[rng.random(n) < 0.05, 0] = np.nan
    X[rng.random(n) < 0.05, 3] = np.inf
    X[rng.random(n) < 0.05, 2] = np.nan
    labels = np.array(["a", "b", "c"], object)
    col = labels[(y + rng.integers(0, 2, n)) % 3]
    col[rng.random(n) < 0.1] = None
    cats = [None, None, None, None, list(col), None]
    return X, y, cats


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("B", [-1, 4])
def test_equals_staged_pipeline(core, seed, B):
    X, y, cats = seeded_table(seed)
    names = list("abcdef")
    is_cat, is_int = masks(6, cat=[4], integer=[1])
    pre = np.array([0, 0, 1, 0, 0, 0], np.uint8)
    r = core.prepare_and_mine_l1(X, y, B, names, is_cat, is_int, cats, pre, K=1000)
    td = core.prepare_transactions(X, y, B, names, is_cat, is_int, cats, pre)
    for member in ["nb_col", "all_edges", "col_min", "col_range", "is_cat_v", "is_int_v",
                   "is_precoded_v", "cat_categories", "bn2id", "item_col", "bkey_stride"]:
        assert getattr(r.td, member) == getattr(td, member), member
    # Integer-column labels differ by design: the fused path prints its raw
    # bounds with 3 decimals, transaction preparation as truncated integers.
    for item, label in td.item_map.items():
        if td.item_col[item - 1] == 1:
            lo, hi = label[len("b=["):-1].split(",")
            label = f"b=[{float(lo):.3f},{float(hi):.3f}]"
        assert r.td.item_map[item] == label
    # RIU: the staged path sums item_iu rounded to 6 decimals.
    assert np.allclose(r.td.RIU, td.RIU, rtol=0, atol=5e-7 * len(y))

    staged = core.mine_patterns(td, y, 3, 1000, 1, 0.0)
    by_item = {p.items[0]: p for p in staged}
    assert sorted(by_item) == sorted(p.items[0] for p in r.patterns)
    assert all(p.ig == by_item[p.items[0]].ig for p in r.patterns)

    n, m = len(y), len(r.patterns)
    fused = dense(*r.get_coo(), n, m)
    order = [[p.items for p in staged].index(p.items) for p in r.patterns]
    s_rows, s_cols = core.build_train_matrix(td, staged)
    np.testing.assert_array_equal(fused, dense(s_rows, s_cols, n, m)[:, order])
    t_rows, t_cols = core.build_test_matrix(X, r.td, cats, r.patterns)
    np.testing.assert_array_equal(fused, dense(t_rows, t_cols, n, m))


def test_result_order_and_coo_layout(core):
    X, y, cats = seeded_table(7)
    r = fit(core, X, y, cat=[4], integer=[1], cats=cats, K=15)
    assert len(r.patterns) == 15
    keys = [(-p.utility, p.items) for p in r.patterns]
    assert keys == sorted(keys)
    rows, cols = r.get_coo()
    assert np.all(np.diff(cols) >= 0)
    for k, p in enumerate(r.patterns):
        col_rows = rows[cols == k]
        assert np.all(np.diff(col_rows) > 0)
        assert p.utility == pytest.approx(len(col_rows) * r.td.item_iu[p.items[0] - 1], rel=1e-12)
    # The kept items are the top 15 by RIU that pass the gate.
    riu = np.array(r.td.RIU)
    assert min(p.utility for p in r.patterns) == np.sort(riu)[::-1][14]


def test_ties_at_the_threshold_keep_the_higher_id(core):
    rng = np.random.default_rng(0)
    y = rng.integers(0, 2, 60)
    col = rng.integers(0, 3, 60) + y
    X = np.stack([col, col], axis=1).astype(float)
    pre = np.ones(2, np.uint8)
    r1 = fit(core, X, y, pre=pre, K=1)
    per_col = r1.td.nb_col[0]
    top = int(np.argmax(r1.td.RIU[:per_col])) + 1
    assert [p.items for p in r1.patterns] == [[top + per_col]]
    r2 = fit(core, X, y, pre=pre, K=2)
    assert [p.items for p in r2.patterns] == [[top], [top + per_col]]


def test_gate_failures_at_the_threshold_are_not_refilled(core):
    # Codes 0-2 hold 10 balanced rows each (ig below G), code 3 four rows of
    # label 1 (ig above G) but the smallest RIU: with K = 3 it is below the
    # threshold and never tried, so nothing is kept.
    x = np.repeat([0.0, 1.0, 2.0, 3.0], [10, 10, 10, 4])
    y = np.concatenate([[0, 1] * 15, [1, 1, 1, 1]])
    gate = 0.05
    assert item_ig(y, x == 0) < gate < item_ig(y, x == 3)
    pre = np.ones(1, np.uint8)
    assert fit(core, x[:, None], y, pre=pre, K=3, G=gate).patterns == []
    assert [p.items for p in fit(core, x[:, None], y, pre=pre, K=4, G=gate).patterns] == [[4]]
    assert len(fit(core, x[:, None], y, pre=pre, K=4).patterns) == 4


def test_item_covering_every_row_is_never_a_pattern(core):
    X = np.array([[1.0, 0.0], [1.0, 1.0], [1.0, 0.0], [1.0, 1.0]])
    r = fit(core, X, [0, 1, 0, 1], pre=np.array([1, 0], np.uint8))
    assert r.td.nb_col[0] == 2
    assert all(r.td.item_col[p.items[0] - 1] == 1 for p in r.patterns)


def test_precoded_columns(core):
    x = np.array([0.0, 7.9, -3.0, np.nan, 2.2, 1.0, 2.0, 0.4])
    y = np.array([0, 1, 0, 0, 1, 0, 1, 0])
    r = fit(core, x[:, None], y, names=["p"], pre=np.ones(1, np.uint8), K=50)
    td = r.td
    assert td.nb_col == [8] and td.all_edges == [list(map(float, range(9)))]
    assert td.is_precoded_v == [True]
    labels = set(td.item_map.values())
    assert "p=[7.000,8.000]" in labels and "p=[0.000,1.000]" in labels
    codes = {td.item_map[p.items[0]]: r.get_coo()[0][r.get_coo()[1] == k].tolist()
             for k, p in enumerate(r.patterns)}
    assert codes["p=[7.000,8.000]"] == [1]       # 7.9 -> code 7
    assert codes["p=[0.000,1.000]"] == [0, 2, 7]  # 0.0, -3.0 and 0.4 -> code 0
    # Pre-coded wins over the categorical mark.
    small = fit(core, np.array([[0.0], [2.0], [1.0], [2.0]]), [0, 1, 0, 1], names=["q"],
                cat=[0], pre=np.ones(1, np.uint8))
    assert sorted(small.td.item_map.values()) == [
        "q=[0.000,1.000]", "q=[1.000,2.000]", "q=[2.000,3.000]"]
    assert (small.td.is_cat_v, small.td.is_precoded_v) == ([False], [True])


def test_categorical_scores(core):
    col = ["a"] * 4 + ["b"] * 4
    y = [1, 1, 1, 1, 0, 0, 0, 0]
    X = np.zeros((8, 1))
    r = fit(core, X, y, names=["c"], cat=[0], cats=[col])
    td = r.td
    assert td.item_map == {1: "c=a", 2: "c=b"} and td.cat_categories == [["a", "b"]]
    assert (td.nb_col, td.all_edges, td.is_cat_v) == ([2], [[0.0, 1.0]], [True])
    # Both indicators have NMI 1; b's mean label is below the overall mean.
    assert td.RIU == [4.0, 4 * 0.05]
    t_rows, t_cols = core.build_test_matrix(X, td, [col], r.patterns)
    assert sorted(zip(t_rows.tolist(), t_cols.tolist())) == sorted(
        zip(*[a.tolist() for a in r.get_coo()]))


def test_negative_correlation_gives_the_top_weight_to_the_lowest_bin(core):
    x = np.arange(12, dtype=float)
    y = (x < 4).astype(int)
    r = fit(core, x[:, None], y, B=3, names=["v"], integer=[0])
    td = r.td
    assert td.all_edges[0][0] == 0.0
    assert td.RIU[0] == max(td.RIU) and td.item_map[1].startswith("v=[0.000,")


def test_integer_column_labels_and_scaling(core):
    x = np.array([18, 18, 30, 30, 44, 44, 18, 30], float)
    y = np.array([0, 0, 1, 1, 1, 1, 0, 1])
    r = fit(core, x[:, None], y, B=2, names=["age"], integer=[0])
    td = r.td
    assert (td.col_min, td.col_range, td.is_int_v) == ([0.0], [1.0], [True])
    assert td.all_edges == [[18.0, 30.0, 44.0]]
    assert td.item_map[1] == "age=[18.000,30.000]"


def test_one_missing_value_keeps_the_top_item(core):
    x = np.array([1, 2, 3, 4, 5, 6, 7, 8, np.nan], float)
    y = np.array([0, 0, 0, 0, 1, 1, 1, 1, 1])
    r = fit(core, x[:, None], y, B=2, names=["v"])
    td = r.td
    assert all(np.isfinite(td.all_edges[0]))
    assert td.item_map[2] == "v=[4.500,8.000]"
    assert r.patterns[0].items == [2]
    rows, cols = r.get_coo()
    assert rows[cols == 0].tolist() == [4, 5, 6, 7]


def test_non_finite_value_only_drops_its_own_column(core):
    X = np.array([[0.0, 0.0], [np.inf, 0.0], [1.0, 1.0], [1.0, 1.0]])
    y = [0, 0, 1, 1]
    r = fit(core, X, y, B=2, pre=np.ones(2, np.uint8))
    rows, cols = r.get_coo()
    held = {r.td.item_map[p.items[0]]: rows[cols == k].tolist() for k, p in enumerate(r.patterns)}
    assert held["col0=[0.000,1.000]"] == [0]
    assert held["col1=[0.000,1.000]"] == [0, 1]


@pytest.mark.parametrize("names, expected", [
    (None, ["col0", "col1", "col2"]),
    (["a"], ["a", "col1", "col2"]),
    (["a", "", "c", "d"], ["a", "col1", "c"]),
    (["a", "", "c"], ["a", "", "c"]),
    ([b"bytes", "t", "u"], ["bytes", "t", "u"]),
])
def test_column_names(core, names, expected):
    X = np.array([[0.0, 0, 0], [1.0, 1, 1], [2.0, 2, 2], [3.0, 3, 3]])
    r = fit(core, X, [0, 0, 1, 1], names=names, pre=np.ones(3, np.uint8),
            compute_original_scores=True)
    assert r.original_feature_names == expected
    for label in r.td.item_map.values():
        assert label.split("=")[0] in expected


def test_a_huge_label_is_counted_like_a_small_one(core):
    # Count tables follow the distinct labels, not the largest one.
    X, y, cats = seeded_table(4)
    y = (y == 2).astype(np.int64)
    small = fit(core, X, y, cat=[4], cats=cats)
    large = fit(core, X, y * 10**9, cat=[4], cats=cats)
    assert [p.items for p in small.patterns] == [p.items for p in large.patterns]
    assert [p.ig for p in small.patterns] == [p.ig for p in large.patterns]
    assert np.allclose([p.utility for p in small.patterns], [p.utility for p in large.patterns])


def test_td_outlives_its_result(core):
    X = np.array([[10.0], [20.0], [30.0], [40.0]])
    r = fit(core, X, [0, 0, 1, 1], B=3)
    td = r.td
    patterns = pickle.loads(pickle.dumps(r.patterns))
    del r
    gc.collect()
    assert td.nb_col == [3]
    rows, cols = core.build_test_matrix(np.array([[35.0], [12.0]]), td, None, patterns)
    assert rows.tolist() == [0, 1] and cols.tolist() == [0, 2]


def test_negative_labels_stay_out_of_the_class_counts(core):
    x = np.array([0.0, 0.0, 1.0, 1.0, 1.0, 2.0])
    y = np.array([0, -1, 1, 1, 1, -1])
    r = fit(core, x[:, None], y, pre=np.ones(1, np.uint8))
    assert r.patterns
    n = len(y)

    def h(labels, total):
        _, counts = np.unique(labels[labels >= 0], return_counts=True)
        p = counts * (1.0 / total)
        return max(0.0, float(-(p * np.log(p)).sum())) if total else 0.0

    for p in r.patterns:
        inside = x == p.items[0] - 1
        s = int(inside.sum())
        expected = h(y, n) - (s / n * h(y[inside], s) + (n - s) / n * h(y[~inside], n - s))
        assert p.ig == pytest.approx(expected, abs=1e-15)
