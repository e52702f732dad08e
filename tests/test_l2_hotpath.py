import math

import numpy as np
import pytest

from l2_models import (
    SMALL_ROWS,
    SMALL_Y,
    Record,
    as_dict,
    as_list,
    assert_top_k_by,
    column_rows,
    gain,
    l2_eligible,
)

LN2 = math.log(2.0)
OOM_TEXT = "DALMEK native OOM during L=2 pattern mining hotpath"


@pytest.fixture
def mine(core, testing):
    def run(td, y, K, G, n_cls=2, **kw):
        return testing.mine_l2(td, list(y), n_cls, K, G, **kw)

    return run


@pytest.fixture
def eucs_off(monkeypatch):
    monkeypatch.setenv("DALMEK_EUCS_ENABLE", "off")


@pytest.fixture
def eucs_forced(monkeypatch):
    monkeypatch.delenv("DALMEK_EUCS_ENABLE", raising=False)
    monkeypatch.delenv("DALMEK_EUCS_ENABLED", raising=False)
    monkeypatch.setenv("DALMEK_EUCS_MIN_ITEMS", "0")
    monkeypatch.setenv("DALMEK_EUCS_MAX_DENSITY", "1")


def test_small_record_exact_heap_order(core, mine):
    td = core.TransactionDataCpp(SMALL_ROWS)
    got = as_list(mine(td, SMALL_Y, K=5, G=-1.0))
    ig1 = gain([0, 1, 3], SMALL_Y, 2)
    assert got == [
        ((3, 1), 4.0, LN2),
        ((2,), 5.0, ig1),
        ((3,), 4.0, ig1),
        ((1, 2), 7.0, 0.0),
        ((3, 2), 5.0, 0.0),
    ]


def test_no_candidate_gives_empty_list(core, mine):
    # A negative partner makes both TWUs fall below the top RIU.
    td = core.TransactionDataCpp([[(1, 5.0), (2, -10.0)]])
    assert mine(td, [0], K=1, G=0.0) == []


def test_full_support_item_pairs_but_is_never_a_single(core, mine):
    # Item 1 is in every row: NaN gain, yet it is the second item of [2, 1]
    # (in every row, it has the highest TWU).
    rows = [[(1, 1.0), (2, 5.0)], [(1, 1.0), (2, 5.0)], [(1, 1.0), (3, 0.5)], [(1, 1.0)]]
    td = core.TransactionDataCpp(rows)
    got = as_dict(mine(td, [0, 0, 1, 1], K=10, G=0.0))
    assert (1,) not in got
    assert got[(2, 1)] == (12.0, LN2)


def test_items_of_one_column_never_pair(core, mine):
    rows = [[(1, 1.0), (2, 1.0), (3, 1.0)], [(1, 1.0), (2, 1.0)], [(3, 1.0)], []]
    y = [0, 0, 1, 1]
    paired = as_dict(mine(core.TransactionDataCpp(rows), y, K=10, G=-1.0))
    assert (1, 2) in paired or (2, 1) in paired
    same_col = as_dict(mine(core.TransactionDataCpp(rows, 3, [0, 0, 1]), y, K=10, G=-1.0))
    assert all(len(items) == 1 or 3 in items for items in same_col)


def test_sibling_with_identical_rows_keeps_the_lower_ranked_second(core, mine):
    # Outer item 1 meets items 2 and 3 in the same rows 0 and 1; 2 is ranked
    # before 3, so [1, 2] is kept although [1, 3] has more utility.
    rows = [
        [(1, 0.5), (2, 1.0), (3, 2.0)],
        [(1, 0.5), (2, 1.0), (3, 2.0)],
        [(2, 1.0)],
        [(3, 1.0)],
    ]
    td = core.TransactionDataCpp(rows)
    got = as_dict(mine(td, [0, 0, 1, 1], K=20, G=-1.0))
    assert got[(1, 2)] == (3.0, LN2)
    assert (1, 3) not in got
    assert got[(2, 3)] == (6.0, LN2)


def test_tie_with_the_root_of_a_full_heap_does_not_replace_it(core, mine):
    # Items 1 and 2 have equal utility; 2 has the higher TWU rank, is offered
    # first and stays. Items 2 and 3 share a column, so there are no pairs.
    rows = [[(1, 2.0)], [(2, 2.0), (3, 0.5)], [(3, 5.0)], []]
    td = core.TransactionDataCpp(rows, 3, [0, 1, 1])
    got = as_list(mine(td, [0, 1, 0, 1], K=2, G=-1.0))
    assert sorted(items for items, _, _ in got) == [(2,), (3,)]


@pytest.mark.parametrize(
    "G, expect",
    [
        (-0.5, {(1,), (2,), (1, 2)}),  # ig 0 lies above a negative gate
        (0.0, {(1,), (2,)}),
        (float("nan"), set()),
    ],
)
def test_gate_g(core, mine, G, expect):
    rows = [[(1, 1.0), (2, 1.0)], [(1, 1.0)], [(1, 1.0), (2, 1.0)], [(2, 1.0)]]
    td = core.TransactionDataCpp(rows)
    # Item 1 in rows 0-2, item 2 in rows 0, 2, 3; the pair holds rows 0 and 2.
    assert set(as_dict(mine(td, [0, 1, 1, 0], K=10, G=G))) == expect


def test_row_beyond_the_labels_counts_for_support_not_for_a_class(core, mine):
    rows = [[(1, 1.0)], [(1, 1.0)], [(2, 1.0)], [(2, 1.0)], [(1, 1.0), (2, 4.0)]]
    td = core.TransactionDataCpp(rows)
    y = [0, 0, 1, 1]  # row 4 has no label
    got = as_dict(mine(td, y, K=10, G=-1.0))
    assert got[(1,)] == (3.0, gain([0, 1, 4], y, 2))
    assert got[(2,)] == (6.0, gain([2, 3, 4], y, 2))


@pytest.mark.parametrize("n_rows, expect_singles", [(255, True), (256, False)])
def test_deadline_in_scan_or_pair_phase(core, mine, n_rows, expect_singles):
    # The scan reads the clock at its 256th row (the placeholder counts), the
    # pair phase at every outer item: a passed deadline there leaves the
    # single items only.
    rows = [[(1, 1.0), (2, 1.0), (3, 1.0)] if r % 2 else [(1, 1.0)] for r in range(n_rows - 1)]
    rows.append([(-1, 0.0)])
    td = core.TransactionDataCpp(rows)
    y = [r % 2 for r in range(n_rows)]
    full = mine(td, y, K=10, G=-1.0)
    assert any(len(p.items) == 2 for p in full)
    got = mine(td, y, K=10, G=-1.0, timeout_s=1e-9)
    if expect_singles:
        assert got and all(len(p.items) == 1 for p in got)
        assert as_dict(got) == {k: v for k, v in as_dict(full).items() if len(k) == 1}
    else:
        assert got == []


def test_huge_k_is_not_an_allocation(core, mine):
    td = core.TransactionDataCpp(SMALL_ROWS)
    got = mine(td, SMALL_Y, K=2**31 - 1, G=-1.0)
    assert len(got) == 6  # three items, three pairs


def random_record(core, seed, n_cols=25, n_bins=4, copies=6, n_rows=300, decimals=None):
    rng = np.random.default_rng(seed)
    rows, item_col = column_rows(rng, n_rows, n_cols, n_bins, copies=copies, decimals=decimals)
    td = core.TransactionDataCpp(rows, 0, item_col)
    y = [int(v) for v in rng.integers(0, 3, size=n_rows)]
    return td, y


@pytest.mark.parametrize("seed", range(6))
def test_random_records_match_brute_force(core, mine, eucs_off, seed):
    # Integer-ish utilities for some seeds so that ties at the K-th key occur.
    td, y = random_record(core, seed, decimals=1 if seed % 2 else None)
    K = [5, 40, 200][seed % 3]
    G = [0.0, 0.005, -0.01][seed % 3]
    rec = Record(td, y, 3)
    got = mine(td, y, K=K, G=G, n_cls=3)
    assert_top_k_by(got, l2_eligible(rec, K, G), K, key=lambda v: v[0])


@pytest.mark.parametrize("eucs", ["eucs_off", "eucs_forced"])
@pytest.mark.parametrize("shape", [(25, 4, 6), (70, 4, 20)])  # > 64 and > 256 candidates
def test_same_list_as_serial_reference_at_any_thread_count(core, mine, threads, request, eucs,
                                                           shape):
    request.getfixturevalue(eucs)
    n_cols, n_bins, copies = shape
    td, y = random_record(core, 7, n_cols, n_bins, copies, n_rows=200, decimals=1)
    assert len(td.item_twu) > 64
    for K, G in [(15, 0.0), (300, 0.0), (60, -1.0)]:
        reference = as_list(mine(td, y, K=K, G=G, n_cls=3, reference=True))
        assert any(len(items) == 2 for items, _, _ in reference)
        for n in (1, 2, 8):
            threads(n)
            for _ in range(3):
                assert as_list(mine(td, y, K=K, G=G, n_cls=3)) == reference


def test_forced_eucs_keeps_valid_patterns(core, mine, eucs_forced):
    td, y = random_record(core, 11)
    rec = Record(td, y, 3)
    got = mine(td, y, K=30, G=0.0, n_cls=3)
    assert len(got) == 30
    for items, (u, ig) in as_dict(got).items():
        if len(items) == 1:
            assert (u, ig) == rec.single(items[0])
        else:
            rows, pu, pig = rec.pair(*items)
            assert (u, ig) == (pu, pig) and not rec.same_column(*items)


@pytest.mark.parametrize("n_threads, fail_at", [(4, 40), (4, 0), (1, 40)])
def test_allocation_failure_in_pair_phase_is_memory_error(core, testing, threads, n_threads,
                                                          fail_at):
    td, y = random_record(core, 3)
    assert len(td.item_twu) > 64
    threads(n_threads)
    with pytest.raises(MemoryError, match=OOM_TEXT):
        testing.mine_l2_failing_at(td, y, 3, 20, 0.0, fail_at)
    # A rank never visited leaves the call intact.
    ok = testing.mine_l2_failing_at(td, y, 3, 20, 0.0, -5)
    assert as_list(ok) == as_list(testing.mine_l2(td, y, 3, 20, 0.0))


class TestBinding:
    """What mine_patterns_l2 and mine_patterns(L=2) pass on to the hot path."""

    def test_matches_core(self, core, mine):
        td, y = random_record(core, 5)
        want = as_list(mine(td, y, K=25, G=0.0, n_cls=3))
        y_np = np.array(y)
        assert as_list(core.mine_patterns_l2(td, y_np, 3, 25, 0.0)) == want
        assert as_list(core.mine_patterns(td, y_np, 3, 25, 2, 0.0)) == want

    def test_negative_g_accepted(self, core, mine):
        td = core.TransactionDataCpp(SMALL_ROWS)
        got = core.mine_patterns_l2(td, np.array(SMALL_Y), 2, 5, -1.0)
        assert as_list(got) == as_list(mine(td, SMALL_Y, K=5, G=-1.0))

    def test_labels_truncated_to_32_bits_and_floats_cast(self, core, mine):
        td = core.TransactionDataCpp(SMALL_ROWS)
        want = as_list(mine(td, SMALL_Y, K=5, G=-1.0))
        wide = np.array([0, 2**32 + 1, 2**32, 1], dtype=np.int64)
        assert as_list(core.mine_patterns_l2(td, wide, 2, 5, -1.0)) == want
        floats = np.array(SMALL_Y, dtype=np.float64)
        assert as_list(core.mine_patterns_l2(td, floats, 2, 5, -1.0)) == want

    def test_negative_label_counts_in_no_class(self, core, mine):
        td = core.TransactionDataCpp(SMALL_ROWS)
        y = [0, -1, 0, 1]
        got = core.mine_patterns_l2(td, np.array(y), 2, 5, -1.0)
        assert as_list(got) == as_list(mine(td, y, K=5, G=-1.0))
        rec = Record(td, y, 2)
        for items, (u, ig) in as_dict(got).items():
            want = rec.single(items[0]) if len(items) == 1 else rec.pair(*items)[1:]
            assert (u, ig) == want

    def test_huge_k(self, core):
        td = core.TransactionDataCpp(SMALL_ROWS)
        assert len(core.mine_patterns_l2(td, np.array(SMALL_Y), 2, 2**31 - 1, -1.0)) == 6
