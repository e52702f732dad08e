"""The fused adaptive L = 1 path: its selection equals select_adaptive_bins on
the same sample, the general path runs with those columns as adaptive ones,
and the returned edges let build_test_matrix reproduce the training matrix."""
import time

import numpy as np
import pytest

CANDIDATES = [2, 3, 5, 8]


def table(n=600, seed=5):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))
    X[:, 1] = rng.integers(18, 60, size=n)  # marked integer, still adaptive
    y = (X[:, 0] + 0.05 * X[:, 1] + rng.normal(scale=0.8, size=n) > 2.0).astype(np.int64)
    y[::23] = 2
    X[::9, 2] = np.nan
    X[::31, 0] = -np.inf
    cats = [None] * 5
    cats[3] = np.where(rng.random(n) < 0.5, "u", "v").astype(object)
    cats[3][::13] = None
    X[:, 3] = 0.0
    return X, y, cats


def fit(core, X, y, cats, **kw):
    is_cat = np.array([0, 0, 0, 1], np.uint8)  # shorter than p: column 4 is numeric
    is_int = np.array([0, 1], np.uint8)
    kw.setdefault("adaptive_binning_sample_frac", 0.5)
    return core.prepare_and_mine_l1_adaptive(X, y, ["a", "b", "c", "d", "e"], is_cat, is_int,
                                             cats, CANDIDATES, 0.05, **kw)


def outcome(r):
    rows, cols = r.get_coo()
    return (
        [(c.chosen_b, c.edges, c.ig_scores) for c in r.adaptive_cols],
        r.adaptive_num_col_indices,
        [(p.items, p.utility, p.ig) for p in r.patterns],
        rows.tolist(),
        cols.tolist(),
        r.td.item_map,
    )


def code_columns(X, r):
    """The adaptive columns coded by their returned edges, as a caller would."""
    coded = X.copy()
    for col, j in zip(r.adaptive_cols, r.adaptive_num_col_indices):
        v = X[:, j]
        finite = np.isfinite(v)
        codes = np.searchsorted(np.asarray(col.edges[1:-1]), v[finite], side="right")
        coded[finite, j] = np.clip(codes, 0, len(col.edges) - 2)
        coded[~finite, j] = np.nan
    return coded


def test_selection_is_that_of_select_adaptive_bins(core):
    X, y, cats = table()
    r = fit(core, X, y, cats)
    assert r.adaptive_num_col_indices == [0, 1, 2, 4]
    alone = core.select_adaptive_bins(X, y, 3, None, np.array([0, 0, 0, 1], np.uint8),
                                      CANDIDATES, 0.05, 0.5)
    assert [(c.chosen_b, c.edges, c.ig_scores) for c in r.adaptive_cols] == [
        (c.chosen_b, c.edges, c.ig_scores) for c in alone.cols
    ]
    td = r.td
    assert td.is_precoded_v == [True, True, True, False, True]
    assert td.is_cat_v == [False, False, False, True, False] and td.is_int_v == [False] * 5
    assert td.nb_col[:3] == [len(c.edges) - 1 for c in r.adaptive_cols[:3]]
    # The integer column's items show code bounds, not its raw values.
    labels = [td.item_map[i] for i in sorted(td.item_map) if td.item_col[i - 1] == 1]
    assert labels and all(s.startswith("b=[") and s.endswith(".000]") for s in labels)
    assert all(float(s[3:-1].split(",")[1]) <= r.adaptive_cols[1].chosen_b for s in labels)


def test_default_fraction_selects_on_all_rows(core, testing):
    X, y, cats = table(n=200)
    r = fit(core, X, y, cats, adaptive_binning_sample_frac=1.0)
    for col, j in zip(r.adaptive_cols, r.adaptive_num_col_indices):
        chosen, edges, gains = testing.elbow_stop_nb_cpp(X[:, j].tolist(), y.tolist(), 3,
                                                         CANDIDATES, 0.05)
        assert (col.chosen_b, col.edges, col.ig_scores) == (chosen, edges, gains)


@pytest.mark.parametrize("csr", [False, True])
def test_test_matrix_on_coded_columns_reproduces_the_training_matrix(core, csr):
    X, y, cats = table()
    r = fit(core, X, y, cats)
    coded = code_columns(X, r)
    n, k = X.shape[0], len(r.patterns)
    assert k > 5
    if csr:
        assert [a.tolist() for a in core.build_test_matrix_csr(coded, r.td, cats, r.patterns)] == [
            a.tolist() for a in r.get_csr(n, k)
        ]
    else:
        rows, cols = core.build_test_matrix(coded, r.td, cats, r.patterns)
        train_rows, train_cols = r.get_coo()
        assert sorted(zip(rows.tolist(), cols.tolist())) == sorted(
            zip(train_rows.tolist(), train_cols.tolist()))


def test_every_column_categorical_is_the_general_path(core):
    rng = np.random.default_rng(2)
    cats = [np.array(list("abc"), object)[rng.integers(0, 3, 90)] for _ in range(2)]
    y = (cats[0] == "a").astype(np.int64)
    X = np.zeros((90, 2))
    ones = np.ones(2, np.uint8)
    r = core.prepare_and_mine_l1_adaptive(X, y, None, ones, ones, cats, [4], 0.05)
    general = core.prepare_and_mine_l1(X, y, 2, None, ones, ones, cats)
    assert r.adaptive_cols == [] and r.adaptive_num_col_indices == []
    assert outcome(r)[2:] == outcome(general)[2:] and r.patterns


def test_same_result_for_any_thread_count_run_and_dtype(core, threads):
    X, y, cats = table()
    X32 = X.astype(np.float32)
    results = []
    for t in (1, 2, 8):
        threads(t)
        results.append(outcome(fit(core, X, y, cats, adaptive_binning_sample_frac=0.3)))
        results.append(outcome(fit(core, X, y, cats, adaptive_binning_sample_frac=0.3)))
    assert all(o == results[0] for o in results)
    narrow = outcome(fit(core, X32, y, cats, adaptive_binning_sample_frac=0.3))
    widened = outcome(fit(core, X32.astype(np.float64), y, cats,
                          adaptive_binning_sample_frac=0.3))
    assert narrow == widened


def test_timeout_covers_the_selection(core, threads):
    X, y, cats = table()
    for t in (1, 8):
        threads(t)
        # The deadline is fixed when the call starts, so it has passed before
        # the first column is selected.
        with pytest.raises(RuntimeError) as err:
            fit(core, X, y, cats, timeout_s=1e-9)
        assert str(err.value) == "dalmek_timeout: adaptive bin selection exceeded timeout_s"
        # A deadline that does not pass changes nothing.
        assert outcome(fit(core, X, y, cats, timeout_s=1e6)) == outcome(fit(core, X, y, cats))


def test_deadline_stops_a_column_within_its_candidates(core, threads):
    # Two columns whose thousands of candidates take seconds each: the
    # deadline is read while a column is scored, not only before it starts.
    rng = np.random.default_rng(2)
    n = 200_000
    y = rng.integers(0, 3, n)
    X = rng.normal(size=(n, 2)) + 0.3 * y[:, None]
    zeros = np.zeros(2, np.uint8)
    for t in (1, 8):
        threads(t)
        start = time.perf_counter()
        with pytest.raises(RuntimeError) as err:
            core.prepare_and_mine_l1_adaptive(X, y, None, zeros, zeros, None,
                                              list(range(2, 8000)), -np.inf, timeout_s=0.1)
        elapsed = time.perf_counter() - start
        assert str(err.value) == "dalmek_timeout: adaptive bin selection exceeded timeout_s"
        assert elapsed < 1.0, f"{elapsed:.3f} s at {t} threads"


class Unconvertible:
    def __array__(self, dtype=None):
        raise AssertionError("categorical data converted before the argument checks")


@pytest.mark.parametrize(
    "change, error, text",
    [
        (dict(X_num=[[0.0, 1.0]] * 4), TypeError, None),
        (dict(X_num=np.zeros(4)), ValueError, "X_num must be 2-D, got 1-D"),
        (dict(K=0), ValueError, "K (topK) must be > 0, got 0"),
        (dict(y=np.zeros(5, np.int64)), ValueError, "y length 5 does not match expected 4"),
        (dict(candidates=[]), ValueError, "candidates must be non-empty"),
        (dict(candidates=[0, 2]), ValueError, "candidates must be >= 1, got 0"),
        (dict(candidates=(2,)), TypeError, None),
        (dict(adaptive_binning_sample_random_state=-1), TypeError, None),
    ],
)
def test_argument_errors(core, change, error, text):
    args = dict(X_num=np.zeros((4, 2)), y=np.zeros(4, np.int64), col_names=None,
                is_cat=np.zeros(2, np.uint8), is_int=np.zeros(2, np.uint8), X_cat_raw=None,
                candidates=[2], ratio=0.05)
    if change.keys() & {"K", "y"}:
        args["is_cat"] = np.ones(2, np.uint8)
        args["X_cat_raw"] = [Unconvertible(), Unconvertible()]
    args.update(change)
    with pytest.raises(error) as info:
        core.prepare_and_mine_l1_adaptive(**args)
    if text is not None:
        assert str(info.value) == text
