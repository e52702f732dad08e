"""The fused L = 1 paths against their plain reference, bit for bit.

The default path bins columns from order statistics found once and scans
the codes column preparation kept; the plain path bins by the percentile
rules and codes every value again in the scan. Every member of the results
must carry the same bits.
"""
import numpy as np
import pytest

TD_MEMBERS = ["item_map", "bn2id", "item_col", "nb_col", "all_edges", "col_min",
              "col_range", "RIU", "item_twu", "item_iu",
              "is_cat_v", "is_int_v", "is_precoded_v", "cat_categories"]


def bits(value):
    """Floats as their bit patterns (so -0.0 differs from 0.0 and NaN equals NaN)."""
    if isinstance(value, float):
        return np.float64(value).view(np.int64).item()
    if isinstance(value, (list, tuple)):
        return [bits(v) for v in value]
    if isinstance(value, dict):
        return {k: bits(v) for k, v in value.items()}
    return value


def outcome(testing, r):
    rows, cols = r.get_coo()
    return {
        "patterns": [(p.items, bits(p.utility), bits(p.ig)) for p in r.patterns],
        "coo": (rows.tolist(), cols.tolist()),
        "names": r.original_feature_names,
        "scores": bits(r.original_feature_scores),
        **{m: bits(getattr(r.td, m)) for m in TD_MEMBERS},
        **bits(testing.prepare_hidden_members(r.td)),
    }


def seeded_table(seed, n=700):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 3, n)
    if seed % 2:
        y[rng.random(n) < 0.05] = -1  # outside every class
    cols = {
        "nan": rng.normal(size=n) + 0.5 * y,
        "inf": rng.normal(size=n) - 0.4 * y,
        "ties": np.round(rng.normal(size=n) + 0.3 * y, 1),
        "int": rng.integers(0, 30, n) + 2 * y,
        "pre": rng.integers(-1, 7, n) + y,
        "pre_wide": rng.integers(0, 400, n) + 20 * y,
        "tiny": 1.0 + (rng.integers(0, 4, n) + (y > 0)) * 2.0**-52,
        "huge": rng.choice([-1e308, 0.0, 1e308], n) / 3 * (1 + y),  # range beyond doubles
        "zeros": np.where(y == 2, 1.0, np.where(rng.random(n) < 0.5, 0.0, -0.0)),
        "const": np.full(n, 3.0),
        "cat": np.zeros(n),
    }
    X = np.column_stack(list(cols.values()))
    X[rng.random(n) < 0.05, 0] = np.nan
    X[rng.random(n) < 0.04, 1] = np.inf
    X[rng.random(n) < 0.04, 1] = -np.inf
    X[rng.random(n) < 0.05, 4] = np.nan
    texts = np.array(["a", "b", "c", "d"], object)[(y + rng.integers(0, 2, n)) % 4]
    present = rng.random(n) > 0.1
    p = X.shape[1]
    is_cat = np.zeros(p, np.uint8)
    is_cat[p - 1] = 1
    is_int = np.zeros(p, np.uint8)
    is_int[3] = 1
    pre = [False] * p
    pre[4] = pre[5] = True
    cats = ([[]] * (p - 1) + [list(texts)], [[]] * (p - 1) + [present.astype(np.uint8).tolist()])
    return X, y, list(cols), is_cat, is_int, pre, cats


def both_paths(testing, X, y, B, args, **kw):
    call = testing.l1_general_core_f32 if X.dtype == np.float32 else testing.l1_general_core
    return [outcome(testing, call(X, y, B, *args, compute_original_scores=True, plain=plain, **kw))
            for plain in (False, True)]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("B", [-1, 2, 10, 300])
@pytest.mark.parametrize("seed", [1, 2])
def test_every_column_kind_equals_the_plain_path(core, testing, seed, B, dtype):
    X, y, names, is_cat, is_int, pre, (texts, present) = seeded_table(seed)
    with np.errstate(over="ignore"):
        X = X.astype(dtype)
    fast, plain = both_paths(testing, X, y, B,
                             args=(names, is_cat, is_int, pre, texts, present), K=1000)
    assert fast == plain
    assert fast["patterns"]


def test_adaptive_columns_equal_the_plain_path(core, testing):
    X, y, names, is_cat, is_int, pre, (texts, present) = seeded_table(3)
    adaptive = [(0, [-2.0, -0.5, 0.0, 0.5, 2.0]),
                (1, [-np.inf, -1.0, 0.0, 1.0, np.inf]),  # infinite outer edges
                (2, list(np.linspace(-3, 3, 301))),      # more codes than a byte holds
                (6, [1.0, 1.0 + 2.0**-51, 1.0 + 2.0**-50])]
    fast, plain = both_paths(testing, X, y, 2, args=(names, is_cat, is_int, pre, texts, present),
                             K=1000, adaptive=adaptive)
    assert fast == plain
    assert {p[0][0] for p in fast["patterns"]} & set(fast["bn2id"].values())


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_adaptive_path_equals_the_plain_path_at_any_thread_count(core, testing, threads, dtype):
    X, y, names, is_cat, is_int, pre, (texts, present) = seeded_table(4)
    with np.errstate(over="ignore"):
        X = X[:, :-1].astype(dtype)  # every column adaptive
    p = X.shape[1]
    no_cat = np.zeros(p, np.uint8)
    for t in (1, 2, 8):
        threads(t)
        r = core.prepare_and_mine_l1_adaptive(X, y, names[:p], no_cat, is_int, None,
                                              [2, 3, 4, 6, 8, 12], 0.05, 1000,
                                              compute_original_scores=True,
                                              adaptive_binning_sample_frac=0.5)
        adaptive = list(zip(r.adaptive_num_col_indices, [c.edges for c in r.adaptive_cols]))
        call = testing.l1_general_core_f32 if dtype == np.float32 else testing.l1_general_core
        plain = call(X, y, 2, names[:p], no_cat, is_int, [], [], [], K=1000,
                     compute_original_scores=True, adaptive=adaptive, plain=True)
        assert outcome(testing, r) == outcome(testing, plain)
        assert r.patterns
