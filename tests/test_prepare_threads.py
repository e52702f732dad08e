"""prepare_transactions at any thread count: columns are worked out in
parallel blocks and rows coded in parallel row blocks, yet every member comes
out bit for bit as the plain one-thread reference gives it, and a failing
column raises the error of the first failing column by column order."""
import numpy as np
import pytest

from test_prepare_once import KINDS, assert_same_record, seeded_table

THREAD_COUNTS = (1, 2, 3, 8)


def wide_table(rng, n, copies):
    """`copies` side-by-side seeded tables (every kind of column: NaN, ties,
    heavy tails, signed zeros, constants, integers, pre-coded, categorical),
    so that the column blocks outnumber the threads several times."""
    parts = [seeded_table(rng, n) for _ in range(copies)]
    y = parts[0][1]
    X = np.column_stack([X for X, _, _ in parts])
    cats = [c for _, _, cols in parts for c in cols]
    kinds = KINDS * copies
    return (X, y, cats, np.array([k == "cat" for k in kinds], np.uint8),
            np.array([k == "int" for k in kinds], np.uint8), [k == "pre" for k in kinds])


@pytest.mark.parametrize("B", [-1, 10])
def test_every_thread_count_gives_the_plain_record(core, testing, threads, B):
    # 52 columns (26 blocks of two) and 40,000 rows (20 row blocks).
    X, y, cats, is_cat, is_int, is_pre = wide_table(np.random.default_rng(11 + B), 40_000, 4)
    want = testing.prepare_transactions_tuned(X, y, B, is_cat, is_int, cats, is_pre, 100_000,
                                              None, plain=True)
    assert len(set(want.item_col)) > 30
    for count in THREAD_COUNTS:
        threads(count)
        got = core.prepare_transactions(X, y, B, None, is_cat, is_int, cats, is_precoded=is_pre)
        assert_same_record(testing, got, want)


@pytest.mark.parametrize("stripe_rows, cache", [(3000, True), (1000, False)])
def test_stripes_and_cache_at_every_thread_count(testing, threads, stripe_rows, cache):
    # Row blocks never exceed a stripe; without the cache categorical rows are
    # looked up again by text.
    X, y, cats, is_cat, is_int, is_pre = wide_table(np.random.default_rng(5), 9000, 2)
    want = testing.prepare_transactions_tuned(X, y, 6, is_cat, is_int, cats, is_pre, stripe_rows,
                                              cache, plain=True)
    for count in THREAD_COUNTS:
        threads(count)
        got = testing.prepare_transactions_tuned(X, y, 6, is_cat, is_int, cats, is_pre,
                                                 stripe_rows, cache)
        assert_same_record(testing, got, want)


def test_the_first_failing_column_by_order_is_reported(core, threads):
    # Column 1 has more categories than int32 bin keys hold, which it finds
    # out only after sorting them; column 6, a pre-coded column with a huge
    # code, fails at once, on another thread, before column 1 does.
    n = 220_000
    rng = np.random.default_rng(2)
    X = rng.normal(size=(n, 8))
    X[3, 6] = 1e9
    y = np.arange(n) % 2
    is_cat = np.array([0, 1, 0, 0, 0, 0, 0, 0], np.uint8)
    is_pre = [j == 6 for j in range(8)]
    cats = [None, [str(i) for i in range(n)]] + [None] * 6
    for count in THREAD_COUNTS:
        threads(count)
        with pytest.raises(ValueError, match=r"^column 1 \('col1'\) has too many bins"):
            core.prepare_transactions(X, y, 10, None, is_cat, np.zeros(8, np.uint8), cats,
                                      is_precoded=is_pre)
