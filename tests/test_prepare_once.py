"""prepare_transactions reads X once and codes every value once; the plain
path (every column read down X, bins by kbins_cpp and choose_nb_cpp, rows
coded from X again) is its reference: every member equal, every double bit
for bit."""
import numpy as np
import pytest

from prepare_reference import transactions_of

KINDS = ["num", "num", "num", "num", "num", "num", "num", "int", "int", "pre", "pre", "cat",
         "num"]


def seeded_table(rng, n):
    """One column of each troublesome kind, and labels {0, 2, 5} that some
    columns follow."""
    f = rng.normal(size=n)
    f[rng.random(n) < 0.03] = np.nan
    f[rng.random(n) < 0.01] = np.inf
    f[rng.random(n) < 0.01] = -np.inf
    heavy = np.exp(rng.normal(scale=4.0, size=n))
    heavy[0] = 1e12
    signed_zeros = np.where(rng.random(n) < 0.5, 0.0, -0.0) + (rng.random(n) < 0.4)
    zeros = np.where(rng.random(n) < 0.5, 0.0, -0.0)
    pre = rng.integers(0, 6, n).astype(float)
    pre[rng.random(n) < 0.05] = np.nan
    pre[:2] = [7.9, -3.0]
    wide_pre = rng.integers(0, 301, n).astype(float)  # more bins than a byte holds
    cat = rng.choice(["u", "v", "w", None], n).tolist()
    y = np.where(np.nan_to_num(f) > 0.4, 2, 0)
    y = np.where((pre == 2) | (np.asarray(cat, dtype=object) == "u"), 5, y)
    y = np.where(heavy > 20.0, 0, y)
    X = np.column_stack([
        f,
        np.round(rng.normal(size=n) + 0.3 * y, 1),        # ties
        heavy,
        signed_zeros,
        zeros,                                           # one bin starting at a zero
        np.full(n, 3.5),                                 # constant
        np.full(n, np.nan),                              # no finite value
        rng.integers(-3, 12, n) + (y == 5),              # integer
        rng.choice([-1e308, 1e308, 0.0, 5.0], n),        # integer, non-finite edges
        pre,
        wide_pre + (y == 2) * 40,
        np.zeros(n),                                     # categorical
        rng.normal(size=n) - 0.2 * y,
    ])
    return X, y, [None] * 11 + [cat, None]


def masks():
    return (np.array([k == "cat" for k in KINDS], np.uint8),
            np.array([k == "int" for k in KINDS], np.uint8), [k == "pre" for k in KINDS])


def bits(values):
    return np.asarray(values, dtype=np.float64).tobytes()


def assert_same_record(testing, got, want):
    for key in ("item_map", "item_col", "bn2id", "nb_col", "cat_categories", "bkey_stride"):
        assert getattr(got, key) == getattr(want, key), key
    assert transactions_of(got) == transactions_of(want)
    for key in ("item_iu", "item_twu", "RIU", "col_min", "col_range"):
        assert bits(getattr(got, key)) == bits(getattr(want, key)), key
    assert [bits(e) for e in got.all_edges] == [bits(e) for e in want.all_edges]
    got_hidden, want_hidden = (testing.prepare_hidden_members(td) for td in (got, want))
    assert got_hidden["col_bin_item"] == want_hidden["col_bin_item"]
    assert bits(got_hidden["col_corr"]) == bits(want_hidden["col_corr"])
    assert [bits(w) for w in got_hidden["bin_weights"]] == \
        [bits(w) for w in want_hidden["bin_weights"]]


def plain(testing, X, y, B, cats, stripe_rows=100_000, cache=None):
    is_cat, is_int, is_pre = masks()
    return testing.prepare_transactions_tuned(X, y, B, is_cat, is_int, cats, is_pre, stripe_rows,
                                              cache, plain=True)


@pytest.mark.parametrize("n", [300, 6000])
@pytest.mark.parametrize("B", [-1, 2, 10, 100])
def test_equals_the_plain_path(core, testing, threads, n, B):
    X, y, cats = seeded_table(np.random.default_rng(n + B), n)
    want = plain(testing, X, y, B, cats)
    assert len(want.item_col) > 10  # the table makes items of several kinds
    is_cat, is_int, is_pre = masks()
    for count in (1, 2, 8):
        threads(count)
        got = core.prepare_transactions(X, y, B, None, is_cat, is_int, cats, is_precoded=is_pre)
        assert_same_record(testing, got, want)


@pytest.mark.parametrize("stripe_rows, cache", [(1500, False), (5000, True), (7, None)])
def test_equals_the_plain_path_for_any_stripe_and_cache(testing, stripe_rows, cache):
    n = 5000 if stripe_rows > 7 else 200
    X, y, cats = seeded_table(np.random.default_rng(7), n)
    is_cat, is_int, is_pre = masks()
    got = testing.prepare_transactions_tuned(X, y, -1, is_cat, is_int, cats, is_pre, stripe_rows,
                                             cache)
    assert_same_record(testing, got, plain(testing, X, y, -1, cats, stripe_rows, cache))


def test_equals_the_plain_path_when_a_block_of_columns_is_categorical(testing, rng):
    # Columns are read eight at a time; the first eight here are categorical.
    n = 400
    kinds = ["cat"] * 8 + ["num", "pre", "int"]
    y = rng.integers(0, 3, n)
    cats = [rng.choice(["a", "b", "c"], n).tolist() for _ in range(8)] + [None] * 3
    cats[0] = np.where(y == 1, "a", "b").tolist()
    X = np.column_stack([np.zeros((n, 8)), rng.normal(size=n) + y, (y + rng.integers(0, 2, n)),
                         rng.integers(0, 5, n) * (y + 1)]).astype(float)
    is_cat = np.array([k == "cat" for k in kinds], np.uint8)
    is_int = np.array([k == "int" for k in kinds], np.uint8)
    is_pre = [k == "pre" for k in kinds]
    got, want = (testing.prepare_transactions_tuned(X, y, 5, is_cat, is_int, cats, is_pre, 100_000,
                                                    None, plain=plain) for plain in (False, True))
    assert set(got.item_col) >= {0, 8, 9, 10}
    assert_same_record(testing, got, want)
