import math

import numpy as np
import pytest

from l1_models import entropy, fit, item_ig, masks


def small_table():
    X = np.array([[10.0, 0.0], [20.0, 1.0], [30.0, 1.0], [40.0, 2.0]])
    return X, np.array([0, 0, 1, 1])


def outcome(r):
    return ([(p.utility, p.items, p.ig) for p in r.patterns], [a.tolist() for a in r.get_coo()],
            r.td.item_map, r.td.all_edges)


def test_dtypes_and_layouts(core):
    X, y = small_table()
    expected = outcome(fit(core, X, y, B=3))
    assert outcome(fit(core, X.astype(np.int64), y, B=3)) == expected
    assert outcome(fit(core, X.astype(np.float32), y, B=3)) == expected
    strided = np.repeat(X, 2, axis=1).astype(np.float32)[:, ::2]
    assert not strided.flags.c_contiguous
    assert outcome(fit(core, strided, y, B=3)) == expected
    assert outcome(fit(core, np.asfortranarray(X), y, B=3)) == expected
    is_cat, is_int = masks(2)
    with pytest.raises(TypeError):
        core.prepare_and_mine_l1(X.tolist(), y, 3, None, is_cat, is_int, None)
    with pytest.raises(ValueError, match="^X_num must be convertible to a C-contiguous float64 array$"):
        core.prepare_and_mine_l1(np.full((4, 2), "a", object), y, 3, None, is_cat, is_int, None)


@pytest.mark.parametrize("change, message", [
    (dict(X=np.zeros((2, 2, 2))), "X_num must be 2-D, got 3-D"),
    (dict(X=np.zeros((0, 2))), "X_num has 0 rows"),
    (dict(K=0), "K (topK) must be > 0, got 0"),
    (dict(G=-1.0), "G must be >= 0, got -1.000000"),
    (dict(y=np.array([0, 1, 1])), "y length 3 does not match expected 4"),
    (dict(y=np.zeros((4, 1), np.int64)), "y must be 1-D, got 2-D"),
    (dict(is_precoded=np.ones(3), cats=None), "is_precoded length must equal number of columns"),
])
def test_argument_errors(core, change, message):
    X, y = small_table()
    # A non-iterable X_cat_raw fails only after the checks before it.
    args = dict(X=X, y=y, K=5, G=0.0, is_precoded=None, cats=5)
    args.update(change)
    is_cat, is_int = masks(2, cat=[0])
    with pytest.raises(ValueError) as err:
        core.prepare_and_mine_l1(args["X"], args["y"], -1, None, is_cat, is_int, args["cats"],
                                 args["is_precoded"], K=args["K"], G=args["G"])
    assert str(err.value) == message


def test_label_of_int32_max_is_refused(core):
    X, _ = small_table()
    with pytest.raises(ValueError, match="label 2147483647"):
        fit(core, X, [0, 1, 2**31 - 1, 0])
    assert len(fit(core, X, [0, 1, 2**31 - 2, 0]).td.item_col) > 0


def test_column_name_conversion(core):
    X, y = small_table()
    with pytest.raises(ValueError, match="col_names entry 1 is bytes that are not valid UTF-8"):
        fit(core, X, y, names=["a", b"\xff\xfe"])
    with pytest.raises(RuntimeError):
        fit(core, X, y, names=["a", 3])
    r = fit(core, X, y, names=("a", "\u00e9t\u00e9".encode()), pre=np.ones(2, np.uint8),
            compute_original_scores=True)
    assert r.original_feature_names == ["a", "\u00e9t\u00e9"]


@pytest.mark.parametrize("values, pre, B", [
    (np.array([0.0, 1.0, 1e6, 2.0]), True, -1),
    (np.array([0.0, 1.0, 1e300, 2.0]), True, -1),
    (np.arange(250_000, dtype=float), False, 10**6),
])
def test_bin_keys_that_do_not_fit_are_refused(core, values, pre, B):
    y = np.arange(len(values)) % 2
    with pytest.raises(ValueError, match=r"^column 0 \('v'\) has too many bins for int32 bin keys"):
        fit(core, values[:, None], y, B=B, names=["v"], pre=np.array([pre], np.uint8))


def test_too_many_categories_are_refused(core):
    n = 214_749  # 214749 * 10000 > 2^31 - 1
    col = [str(i) for i in range(n)]
    with pytest.raises(ValueError, match=r"^column 0 \('c'\) has too many bins"):
        fit(core, np.zeros((n, 1)), np.arange(n) % 2, names=["c"], cat=[0], cats=[col])


def test_core_checks(testing):
    X, y = small_table()
    is_cat, is_int = masks(2, cat=[0])
    with pytest.raises(ValueError, match="^K \\(topK\\) must be > 0, got 0$"):
        testing.l1_general_core(X, y, -1, [], is_cat, is_int, [], [], [], K=0)
    with pytest.raises(ValueError, match="^y must hold one label per row: got 3 labels for 4 rows$"):
        testing.l1_general_core(X, y[:3], -1, [], is_cat, is_int, [], [], [])
    with pytest.raises(ValueError, match="^category data of column 0 must hold one entry per row$"):
        testing.l1_general_core(X, y, -1, [], is_cat, is_int, [], [["a", "b"], []],
                                [[1, 1], []])


def test_memory_guard(core, monkeypatch):
    X, y = small_table()
    monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", "10")
    with pytest.raises(MemoryError, match=r"prepare_and_mine_l1_cpp\(n=4, p=2\)"):
        fit(core, X, y)


@pytest.mark.parametrize("timeout_s", [0.0, -1.0, math.inf, math.nan, 1e300])
def test_no_deadline(core, timeout_s):
    X, y = small_table()
    assert fit(core, X, y, timeout_s=timeout_s).patterns


def test_passed_deadline_stops_at_setup(core):
    X, y = small_table()
    with pytest.raises(RuntimeError) as err:
        fit(core, X, y, timeout_s=1e-9)
    assert str(err.value) == "dalmek_timeout: prepare_and_mine_l1 setup exceeded timeout_s"


def test_adaptive_columns(testing):
    X = np.array([[1.0, 5.0, 0.0], [4.0, 2.0, 1.0], [6.0, np.nan, 1.0], [9.0, 8.0, 0.0]])
    y = np.array([0, 0, 1, 1])
    is_cat, is_int = masks(3, cat=[0], integer=[1])
    r = testing.l1_general_core(X, y, -1, ["a", "b", "c"], is_cat, is_int, [False, False, True],
                                [], [], compute_original_scores=True,
                                adaptive=[(0, [0.0, 5.0, 10.0]), (1, [3.0]), (7, [0.0, 1.0])])
    td = r.td
    assert td.is_precoded_v == [True, True, True]
    assert td.is_cat_v == [False, False, False] and td.is_int_v == [False, False, False]
    assert td.nb_col[:2] == [2, 0] and td.all_edges[:2] == [[0.0, 1.0, 2.0], [0.0]]
    assert td.item_map[1] == "a=[0.000,1.000]" and td.item_map[2] == "a=[1.000,2.000]"
    assert r.original_feature_names == ["a", "c"]
    assert r.original_feature_scores[0] == pytest.approx(math.log(2), abs=1e-15)
    rows, cols = r.get_coo()
    held = {td.item_map[p.items[0]]: rows[cols == k].tolist() for k, p in enumerate(r.patterns)}
    assert held["a=[1.000,2.000]"] == [2, 3]


def test_original_feature_scores(core):
    pre = np.array([1.0, 1.0, 2.0, np.nan, 0.0, 2.0, 1.0, 0.0])
    y = np.array([0, 1, 1, 0, 0, 1, 0, 0])
    X = np.stack([pre, np.full(8, np.nan), np.zeros(8), np.zeros(8)], axis=1)
    cats = [None, None, ["a", "b", None, "a", "b", "b", None, "a"], list("xxyyxyxy")]
    r = fit(core, X, y, names=["p", "n", "c", "d"], cat=[2, 3], cats=cats,
            pre=np.array([1, 0, 0, 0], np.uint8), compute_original_scores=True)
    assert r.original_feature_names == ["p", "n", "c_a", "c_b", "c_<NA>", "d_x", "d_y"]
    codes = np.where(np.isnan(pre), -1, pre)
    cond = sum((codes == c).sum() / 8 * entropy(y[codes == c]) for c in (0, 1, 2))
    expected = [entropy(y) - cond, 0.0]
    col = np.array(cats[2], object)
    for mask in (col == "a", col == "b", col == None):  # noqa: E711
        expected.append(max(0.0, item_ig(y, mask)))
    col = np.array(cats[3], object)
    expected += [max(0.0, item_ig(y, col == v)) for v in "xy"]
    assert r.original_feature_scores == pytest.approx(expected, abs=1e-15)
    one_class = fit(core, X, np.zeros(8, np.int64), cat=[2, 3], cats=cats,
                    pre=np.array([1, 0, 0, 0], np.uint8), compute_original_scores=True)
    assert one_class.original_feature_scores == [0.0] * 7
    plain = fit(core, X, y, cat=[2, 3], cats=cats)
    assert plain.original_feature_names == [] and plain.original_feature_scores == []


def test_huge_k_keeps_every_passing_item(core):
    X, y = small_table()
    every = fit(core, X, y, B=3, K=2**31 - 1)
    assert [p.items for p in every.patterns] == [p.items for p in fit(core, X, y, B=3).patterns]
