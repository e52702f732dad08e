"""The L = 2 paths give, bit for bit and in the same order, the lists of the
plain scan with row-list intersections, on records of every kind, at any
thread count and pre-filter setting."""

import numpy as np
import pytest

from conftest import EUCS_SETTINGS
from l2_models import column_rows

NAN = float("nan")


def bits(patterns):
    # repr keeps every bit of a float, and NaN equals NaN.
    return [(tuple(p.items), repr(p.utility), repr(p.ig)) for p in patterns]


def prepared(core, seed, n_cls=2, n_rows=500, n_cols=12, B=8, short_y=0):
    """One utility per item. Duplicated columns give siblings with identical
    rows; `short_y` rows at the end have no label."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, n_cols)).round(1)  # ties in the bins
    X[:, -3:] = X[:, :3]
    score = X[:, 0] * X[:, 1] + 0.5 * X[:, 2] + rng.normal(scale=0.7, size=n_rows)
    y = np.digitize(score, np.quantile(score, np.linspace(0, 1, n_cls + 1)[1:-1]))
    zeros = np.zeros(n_cols, dtype=np.uint8)
    td = core.prepare_transactions(X, y, B, None, zeros, zeros, None)
    return td, y[: n_rows - short_y], n_cls


def factory(core, seed, n_cls=3, n_rows=300, negative=0.0, nan=0.0, repeat=0.0):
    """Per-row utilities, optionally negative (the pre-filter can then drop
    pairs the heap would take), or NaN in the first entry of a few rows (a NaN
    makes its row's TWUs NaN, so only relaxed items of those rows stay
    candidates); rows that list an item twice leave only the plain
    intersections."""
    rng = np.random.default_rng(seed)
    rows, item_col = column_rows(rng, n_rows, 25, 4, copies=6, decimals=1)
    for row in rows:
        for j, (item, u) in enumerate(row):
            if rng.random() < negative:
                row[j] = (item, -u)
        if row and rng.random() < nan:
            row[0] = (row[0][0], NAN)
        if row and rng.random() < repeat:
            row.append((row[0][0], 0.5))
    y = rng.integers(0, n_cls, size=n_rows)
    y[rng.random(n_rows) < 0.05] = -1  # counts in no class
    return core.TransactionDataCpp(rows, 0, item_col), y, n_cls


def sparse(core, seed, n_rows=300, n_items=2000):
    """Two of many items per row: bitmaps would outweigh the row lists."""
    rng = np.random.default_rng(seed)
    rows = [[(int(i), float(rng.uniform(0.1, 2.0))) for i in rng.choice(n_items, 2, replace=False) + 1]
            for _ in range(n_rows)]
    rows += rows[:40]  # repeated rows give pairs of support above one
    y = rng.integers(0, 2, size=len(rows))
    return core.TransactionDataCpp(rows, n_items, [i % 50 for i in range(n_items)]), y, 2


RECORDS = {
    "prepared": lambda core: prepared(core, 1),
    "prepared_4_classes_short_y": lambda core: prepared(core, 2, n_cls=4, short_y=37),
    "factory": lambda core: factory(core, 3),
    "factory_7_classes": lambda core: factory(core, 8, n_cls=7),
    "factory_negative": lambda core: factory(core, 4, negative=0.15),
    "factory_nan": lambda core: factory(core, 5, nan=0.01),
    "factory_repeated_items": lambda core: factory(core, 6, n_cls=2, repeat=0.1),
    "sparse": lambda core: sparse(core, 7),
    # Enough rows for the row scan to run in parallel by row blocks.
    "prepared_blocks": lambda core: prepared(core, 11, n_cls=3, n_rows=1600, short_y=300),
    "factory_blocks": lambda core: factory(core, 12, n_rows=1600),
    "factory_negative_blocks": lambda core: factory(core, 13, n_rows=1600, negative=0.15),
    "factory_repeated_items_blocks": lambda core: factory(core, 14, n_rows=1600, repeat=0.003),
}


@pytest.fixture(params=sorted(RECORDS))
def record(core, request):
    td, y, n_cls = RECORDS[request.param](core)
    assert len(td.item_twu) > 64  # the pair phase runs in parallel
    return td, [int(v) for v in y], n_cls


@pytest.mark.parametrize("setting", sorted(EUCS_SETTINGS))
def test_exact_path_matches_plain_reference(testing, eucs, threads, record, setting):
    td, y, n_cls = record
    eucs(setting)
    pairs = 0
    for K in (7, 60, 10**6):  # the last is more than every candidate
        for G in (0.0, 0.01):
            want = bits(testing.mine_l2(td, y, n_cls, K, G, reference=True))
            pairs += sum(len(p[0]) == 2 for p in want)
            for n in (1, 2, 8):
                threads(n)
                assert bits(testing.mine_l2(td, y, n_cls, K, G)) == want, (K, G, n)
    assert pairs > 0


@pytest.mark.parametrize("setting", ["off", "forced"])
def test_relaxed_variants_match_plain_reference(testing, eucs, record, setting):
    td, y, n_cls = record
    eucs(setting)
    for K, q, relaxed_cols in [(9, 3, [1, 7]), (80, 20, [0]), (40, 0, [])]:
        got = testing.mine_l2_quota(td, y, n_cls, K, 0.0, relaxed_cols, q)
        want = testing.mine_l2_quota(td, y, n_cls, K, 0.0, relaxed_cols, q, reference=True)
        assert (bits(got.patterns), bits(got.relaxed_patterns)) == (
            bits(want.patterns), bits(want.relaxed_patterns))
        assert bits(testing.mine_l2_v2(td, y, n_cls, K, 0.0, relaxed_cols)) == bits(
            testing.mine_l2_v2(td, y, n_cls, K, 0.0, relaxed_cols, reference=True))


def test_hardware_bit_count_is_found(testing):
    # Every x86-64 CPU this runs on has the instruction; the portable build
    # chooses it at run time.
    assert testing.l2_popcount_in_hardware()


def test_row_listing_an_item_more_often_than_there_are_candidates(testing):
    import _dalmek_core as core

    td = core.TransactionDataCpp([[(1, 1.0)] * 5 + [(2, 1.0)], [(1, 2.0)], [(2, 3.0)]])
    for K in (1, 4):
        assert bits(testing.mine_l2(td, [0, 1, 1], 2, K, -1.0)) == bits(
            testing.mine_l2(td, [0, 1, 1], 2, K, -1.0, reference=True))
        got = testing.mine_l2_v2(td, [0, 1, 1], 2, K, -1.0, [0])
        assert bits(got) == bits(testing.mine_l2_v2(td, [0, 1, 1], 2, K, -1.0, [0], reference=True))


def test_row_bitmaps_are_weighed_by_the_memory_guard(core, monkeypatch):
    rng = np.random.default_rng(9)
    X = rng.normal(size=(20_000, 20))
    y = (X[:, 0] + rng.normal(size=20_000) > 0).astype(np.int64)
    zeros = np.zeros(20, dtype=np.uint8)
    td = core.prepare_transactions(X, y, 10, None, zeros, zeros, None)
    # About 200 candidates x 313 words: 0.5 MB of bitmaps, above a 0.4 MB budget.
    monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", str(400_000))
    with pytest.raises(MemoryError, match="L=2 pair phase row bitmaps"):
        core.mine_patterns(td, y, 2, 1000, 2, 0.0)


@pytest.mark.parametrize("rows", [12_000, 100_000])
def test_row_scan_over_several_buffer_chunks(core, testing, threads, rows):
    # More candidate entries than one chunk of the scan's buffers holds; at
    # 100,000 rows more than the most chunks at their smallest, so the chunks
    # grow (their last one short) and the blocks per thread are many.
    rng = np.random.default_rng(15)
    X = rng.normal(size=(rows, 48))
    y = (X[:, 0] * X[:, 1] + rng.normal(size=rows) > 0).astype(np.int64)
    zeros = np.zeros(48, dtype=np.uint8)
    td = core.prepare_transactions(X, y, 10, None, zeros, zeros, None)
    entries = sum(len(row) for row in td.transactions)
    assert entries > 2**19 and (rows < 100_000 or entries > 8 * 2**19)
    yl = [int(v) for v in y]
    want = bits(testing.mine_l2(td, yl, 2, 50, 0.0, reference=True))
    for n in (1, 2, 3, 8):
        threads(n)
        assert bits(testing.mine_l2(td, yl, 2, 50, 0.0)) == want, n


@pytest.mark.parametrize("n_threads", [1, 2, 8])
@pytest.mark.parametrize("make", [factory, prepared], ids=["per_row", "one_utility"])
def test_deadline_in_parallel_row_scan(core, testing, threads, n_threads, make):
    td, y, n_cls = make(core, 16, n_rows=1600)
    threads(n_threads)
    assert testing.mine_l2(td, [int(v) for v in y], n_cls, 50, 0.0, timeout_s=1e-9) == []
    got = testing.mine_l2_quota(td, [int(v) for v in y], n_cls, 50, 0.0, [0], 5, 1e-9)
    assert (got.patterns, got.relaxed_patterns) == ([], [])
