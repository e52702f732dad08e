import numpy as np
import pytest

from l2_models import SMALL_ROWS, SMALL_Y, Record, as_dict, as_list, assert_top_k_by, column_rows, gain


@pytest.fixture
def mine(core, testing):
    def run(td, y, K, G, n_cls=2, timeout_s=0.0):
        return testing.mine_l1(td, list(y), n_cls, K, G, timeout_s)

    return run


def l1_eligible(rec, K, G):
    thr = rec.td.riu_thresh(K)
    out = {}
    for i in rec.order(lambda i: rec.twu[i - 1] >= thr):
        riu, rows = rec.riu[i - 1], sorted(rec.rows.get(i, {}))
        if riu < thr or riu <= 0 or len(rows) in (0, len(rec.y)):
            continue
        ig = gain(rows, rec.y, rec.n_cls)
        if ig > G:
            out[(i,)] = (riu, ig)
    return out


def test_small_record_exact_heap_order(core, mine):
    # Offered from the highest rank down: 2, 1, then 3, whose RIU ties with
    # the root of the full heap and does not replace it.
    td = core.TransactionDataCpp(SMALL_ROWS)
    ig = gain([0, 1, 3], SMALL_Y, 2)
    assert as_list(mine(td, SMALL_Y, K=2, G=0.0)) == [((1,), 4.0, ig), ((2,), 5.0, ig)]


def test_item_in_every_row_is_never_returned(core, mine):
    rows = [[(1, 9.0), (2, 1.0)], [(1, 9.0)], [(1, 9.0), (2, 1.0)], [(1, 9.0)]]
    got = as_dict(mine(core.TransactionDataCpp(rows), [0, 1, 0, 1], K=5, G=-1.0))
    assert list(got) == [(2,)]


def test_gate_failure_among_top_k_leaves_fewer_than_k(core, mine):
    # RIU 5, 4, 3 with K = 2: item 2 (RIU 4) has no gain, item 3 lies below
    # the start threshold of 4, so only item 1 comes back.
    rows = [[(1, 5.0)], [(2, 2.0), (3, 3.0)], [(2, 2.0)], []]
    got = as_dict(mine(core.TransactionDataCpp(rows, 3, [0, 1, 1]), [0, 1, 0, 1], K=2, G=0.0))
    assert list(got) == [(1,)]


def test_row_beyond_the_labels_counts_for_support_only(core, mine):
    rows = [[(1, 1.0)], [(1, 1.0)], [(2, 1.0)], [(2, 1.0)], [(1, 1.0), (2, 4.0)]]
    y = [0, 0, 1, 1]
    got = as_dict(mine(core.TransactionDataCpp(rows), y, K=10, G=-1.0))
    assert got == {(1,): (3.0, gain([0, 1, 4], y, 2)), (2,): (6.0, gain([2, 3, 4], y, 2))}


@pytest.mark.parametrize("n_rows, expect_empty", [(255, False), (256, True)])
def test_deadline_in_the_row_pass_returns_nothing(core, mine, n_rows, expect_empty):
    rows = [[(1, 1.0), (2, 1.0)] if r % 2 else [(1, 1.0)] for r in range(n_rows - 1)]
    rows.append([(-1, 0.0)])  # the placeholder counts toward the 256 rows
    td = core.TransactionDataCpp(rows)
    y = [r % 2 for r in range(n_rows)]
    full = mine(td, y, K=5, G=-1.0)
    got = mine(td, y, K=5, G=-1.0, timeout_s=1e-9)
    assert as_list(got) == ([] if expect_empty else as_list(full))


def test_huge_k_is_not_an_allocation(core, mine):
    got = mine(core.TransactionDataCpp(SMALL_ROWS), SMALL_Y, K=2**31 - 1, G=-1.0)
    assert len(got) == 3


@pytest.mark.parametrize("seed", range(4))
def test_random_records_match_brute_force(core, mine, seed):
    rng = np.random.default_rng(100 + seed)
    rows, item_col = column_rows(rng, 200, 20, 5, decimals=1 if seed % 2 else None)
    td = core.TransactionDataCpp(rows, 0, item_col)
    y = [int(v) for v in rng.integers(0, 3, size=200)]
    K, G = [(10, 0.0), (70, 0.002), (30, -0.5), (200, 0.0)][seed]
    got = mine(td, y, K=K, G=G, n_cls=3)
    assert_top_k_by(got, l1_eligible(Record(td, y, 3), K, G), K, key=lambda v: v[0])


def test_same_list_at_any_thread_count(core, testing):
    rng = np.random.default_rng(9)
    rows, item_col = column_rows(rng, 300, 20, 5, decimals=1)
    td = core.TransactionDataCpp(rows, 0, item_col)
    y = [int(v) for v in rng.integers(0, 2, size=300)]
    before = core.openmp_get_max_threads()
    try:
        results = set()
        for n in (1, 2, 8):
            core.openmp_set_num_threads(n)
            for _ in range(2):
                results.add(tuple(as_list(testing.mine_l1(td, y, 2, 40, 0.0, 0.0))))
    finally:
        core.openmp_set_num_threads(before)
    assert len(results) == 1


def test_mine_patterns_with_l1_runs_this_miner(core, mine):
    rng = np.random.default_rng(4)
    rows, item_col = column_rows(rng, 100, 10, 4)
    td = core.TransactionDataCpp(rows, 0, item_col)
    y = rng.integers(0, 2, size=100)
    want = as_list(mine(td, y.tolist(), K=12, G=0.0))
    assert as_list(core.mine_patterns(td, y, 2, 12, 1, 0.0)) == want
