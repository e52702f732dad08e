import math

import numpy as np
import pytest

from l2_models import Record, as_dict, assert_top_k_by, column_rows, l2_eligible

BIG_K = 10**6  # no pool ever fills: thresholds stay where they start


@pytest.fixture
def quota(core, testing):
    def run(td, y, K, G, relaxed_cols, q, n_cls=2, timeout_s=0.0):
        return testing.mine_l2_quota(td, list(y), n_cls, K, G, relaxed_cols, q, timeout_s)

    return run


@pytest.fixture
def v2(core, testing):
    def run(td, y, K, G, relaxed_cols, n_cls=2, timeout_s=0.0):
        return testing.mine_l2_v2(td, list(y), n_cls, K, G, relaxed_cols, timeout_s)

    return run


@pytest.fixture(autouse=True)
def eucs_off(monkeypatch):
    monkeypatch.setenv("DALMEK_EUCS_ENABLE", "off")


def relaxed_eligible(rec, thr, G, relaxed_cols):
    """(ordinary, relaxed) {items: (utility, ig)} while no pool fills, for
    positive utilities (every non-relaxed candidate passes iutil + rutil >= thr)."""
    relaxed = {i: bool(rec.col) and rec.col[i - 1] in relaxed_cols for i in range(1, len(rec.twu) + 1)}
    order = rec.order(lambda i: rec.twu[i - 1] >= thr or relaxed[i])
    stats = {i: rec.single(i) for i in order}
    ordinary, rel = {}, {}

    def route(items, u, ig, is_relaxed):
        if is_relaxed:
            if u > 0:
                rel[items] = (u, ig)
        elif u > 0 and u >= thr and ig > G:
            ordinary[items] = (u, ig)

    for i in order:
        route((i,), *stats[i], relaxed[i])
    for ia, a in enumerate(order):
        ua, iga = stats[a]
        if not (ua > 0 and (relaxed[a] or iga > G)):
            continue
        seen = set()
        for b in order[ia + 1:]:
            if rec.same_column(a, b) or not (stats[b][1] > G or relaxed[b]):
                continue
            pr = relaxed[a] or relaxed[b]
            rows, u, ig = rec.pair(a, b)
            takes = u > 0 and (pr or u >= thr)
            if not rows or not (ig > G or pr) or not takes or tuple(rows) in seen:
                continue
            seen.add(tuple(rows))
            route((a, b), u, ig, pr)
    return ordinary, rel


def random_record(core, seed, n_rows=120, n_cols=12, n_bins=3):
    rng = np.random.default_rng(seed)
    rows, item_col = column_rows(rng, n_rows, n_cols, n_bins, copies=2)
    td = core.TransactionDataCpp(rows, 0, item_col)
    y = [int(v) for v in rng.integers(0, 3, size=n_rows)]
    return td, y, Record(td, y, 3)


def touches(patterns, rec, relaxed_cols):
    return [any(rec.col[i - 1] in relaxed_cols for i in p.items) for p in patterns]


def is_sorted_by_ig(patterns):
    igs = [p.ig for p in patterns]
    finite = [g for g in igs if not math.isnan(g)]
    return finite == sorted(finite, reverse=True) and igs[: len(finite)] == finite


@pytest.mark.parametrize("seed, relaxed_cols, G", [(0, [0], 0.0), (1, [2, 5], 0.01), (2, [], 0.0)])
def test_pools_match_brute_force_while_nothing_fills(core, quota, v2, seed, relaxed_cols, G):
    td, y, rec = random_record(core, seed)
    ordinary, rel = relaxed_eligible(rec, td.riu_thresh(BIG_K), G, relaxed_cols)
    got = quota(td, y, BIG_K, G, relaxed_cols, BIG_K // 2, n_cls=3)
    assert as_dict(got.patterns) == ordinary
    assert as_dict(got.relaxed_patterns) == rel
    assert len(got.patterns) == len(ordinary) and len(got.relaxed_patterns) == len(rel)
    assert bool(rel) == bool(relaxed_cols)
    merged = v2(td, y, BIG_K, G, relaxed_cols, n_cls=3)
    assert as_dict(merged) == {**ordinary, **rel}
    assert is_sorted_by_ig(merged)


def record_with_rare_column(core, seed, n_rows=150, n_cols=10, n_bins=3, rare_bins=4):
    """A random record plus one extra column whose items occur in few rows,
    so they have the lowest TWU and are ranked below every other item."""
    rng = np.random.default_rng(seed)
    rows, item_col = column_rows(rng, n_rows, n_cols, n_bins)
    first = len(item_col) + 1
    for row in rows:
        if rng.random() < 0.08:
            row.append((first + int(rng.integers(0, rare_bins)), float(rng.uniform(0.1, 2.0))))
    item_col += [n_cols] * rare_bins
    td = core.TransactionDataCpp(rows, 0, item_col)
    y = [int(v) for v in rng.integers(0, 3, size=n_rows)]
    return td, y, Record(td, y, 3), [n_cols]


@pytest.mark.parametrize("seed, K, q", [(3, 40, 6), (4, 200, 25), (5, 12, 11)])
def test_pools_keep_their_top_entries(core, quota, seed, K, q):
    td, y, rec, relaxed_cols = record_with_rare_column(core, seed)
    got = quota(td, y, K, 0.0, relaxed_cols, q, n_cls=3)
    assert len(got.patterns) + len(got.relaxed_patterns) <= K
    assert not any(touches(got.patterns, rec, relaxed_cols))
    assert all(touches(got.relaxed_patterns, rec, relaxed_cols))
    # Relaxed items rank lowest, so every relaxed pair has a relaxed outer
    # item and the relaxed pool does not depend on the utility threshold.
    _, rel = relaxed_eligible(rec, td.riu_thresh(K), 0.0, relaxed_cols)
    assert all(rec.col[p[0] - 1] in relaxed_cols for p in rel) and len(rel) > q
    assert_top_k_by(got.relaxed_patterns, rel, q, key=lambda v: v[1])
    ordinary_k = K - min(q, K - 1)
    assert len(got.patterns) == ordinary_k


def test_without_relaxed_columns_ordinary_pool_matches_exact_path(core, testing, quota, v2):
    td, y, rec = random_record(core, 6, n_rows=200, n_cols=25, n_bins=4)
    for K in (10, 60):
        got = quota(td, y, K, 0.0, [], 0, n_cls=3)
        assert got.relaxed_patterns == []
        assert_top_k_by(got.patterns, l2_eligible(rec, K, 0.0), K, key=lambda v: v[0])
        exact = testing.mine_l2(td, y, 3, K, 0.0)
        assert sorted(p.utility for p in got.patterns) == sorted(p.utility for p in exact)
        merged = v2(td, y, K, 0.0, [], n_cls=3)
        assert sorted(as_dict(merged).items()) == sorted(as_dict(got.patterns).items())


@pytest.mark.parametrize(
    "K, q, n_ordinary, n_relaxed",
    [(5, 0, 5, 0), (5, 2, 3, 2), (5, 4, 1, 4), (5, 50, 1, 4), (1, 3, 0, 1), (1, 0, 1, 0)],
)
def test_quota_is_carved_out_of_k(core, quota, K, q, n_ordinary, n_relaxed):
    td, y, _ = random_record(core, 8)
    got = quota(td, y, K, 0.0, [0, 3], q, n_cls=3)
    assert (len(got.patterns), len(got.relaxed_patterns)) == (n_ordinary, n_relaxed)


def test_relaxed_item_below_threshold_and_gate_is_still_a_single(core, quota, v2):
    # Item 1 (relaxed column 0) has TWU 0.2 < riu_thresh(3) = 8 and gain 0.
    rows = [[(1, 0.1)], [(1, 0.1)], [(2, 5.0)], [(3, 4.0)], [(2, 5.0)], [(3, 4.0)]]
    td = core.TransactionDataCpp(rows, 3, [0, 1, 2])
    y = [0, 1, 0, 1, 1, 0]
    got = quota(td, y, 3, 0.0, [0], 1)
    assert as_dict(got.relaxed_patterns) == {(1,): (0.2, 0.0)}
    assert got.patterns == []
    assert as_dict(v2(td, y, 3, 0.0, [0])) == {(1,): (0.2, 0.0)}


def test_relaxed_pattern_with_nan_gain_enters_while_there_is_room(core, quota, v2):
    # Item 1 (relaxed) is in every row: its gain is NaN.
    rows = [[(1, 1.0), (2, 2.0)], [(1, 1.0)], [(1, 1.0), (2, 2.0)], [(1, 1.0)]]
    td = core.TransactionDataCpp(rows)
    got = quota(td, [0, 1, 0, 1], 4, 0.0, [0], 3)
    rel = as_dict(got.relaxed_patterns)
    assert math.isnan(rel[(1,)][1]) and (2, 1) in rel
    merged = v2(td, [0, 1, 0, 1], 4, 0.0, [0])
    assert [tuple(p.items) for p in merged][-1] == (1,)  # NaN sorts last


def test_v2_is_the_top_k_by_gain_of_both_pools(core, v2):
    td, y, rec = random_record(core, 9)
    full = as_dict(v2(td, y, BIG_K, 0.0, [0, 2], n_cls=3))
    for K in (1, 7, 30):
        got = v2(td, y, K, 0.0, [0, 2], n_cls=3)
        assert len(got) == K and is_sorted_by_ig(got)
        assert all(full[tuple(p.items)] == (p.utility, p.ig) for p in got)


@pytest.mark.parametrize("n_rows, empty", [(100, False), (256, True)])
def test_deadline(core, quota, n_rows, empty):
    # One tick per row, outer item and second-item step: with 100 rows the
    # 256th falls in the pair phase and the pools found so far come back.
    td, y, _ = random_record(core, 10, n_rows=n_rows)
    full = quota(td, y, BIG_K, 0.0, [0], BIG_K // 2, n_cls=3)
    got = quota(td, y, BIG_K, 0.0, [0], BIG_K // 2, n_cls=3, timeout_s=1e-9)
    found = {**as_dict(got.patterns), **as_dict(got.relaxed_patterns)}
    if empty:
        assert found == {}
    else:
        everything = {**as_dict(full.patterns), **as_dict(full.relaxed_patterns)}
        singles = {k: v for k, v in everything.items() if len(k) == 1}
        assert singles.items() <= found.items() < everything.items()


def test_huge_k_is_not_an_allocation(core, quota, v2):
    td, y, _ = random_record(core, 11, n_rows=40, n_cols=4)
    assert quota(td, y, 2**31 - 1, 0.0, [0], 2**31 - 2, n_cls=3).patterns is not None
    assert len(v2(td, y, 2**31 - 1, 0.0, [0], n_cls=3)) > 0


class TestBinding:
    def test_functions_pass_through(self, core, quota, v2):
        # Negative G accepted, labels cut to 32 bits, float labels cast.
        td, y, _ = random_record(core, 12)
        wide = np.array(y, dtype=np.int64) + 2**32
        want = quota(td, y, 20, -0.1, [1], 5, n_cls=3)
        got = core.mine_patterns_l2_augmented_patterns(td, wide, 3, 20, -0.1, [1], 5)
        assert as_dict(got.patterns) == as_dict(want.patterns)
        assert as_dict(got.relaxed_patterns) == as_dict(want.relaxed_patterns)
        want_v2 = [(tuple(p.items), p.utility) for p in v2(td, y, 20, -0.1, [1], n_cls=3)]
        floats = np.array(y, dtype=np.float64)
        got_v2 = core.mine_patterns_l2_augmented_patterns_v2(td, floats, 3, 20, -0.1, [1])
        assert [(tuple(p.items), p.utility) for p in got_v2] == want_v2

    def test_mine_patterns_relaxed_l2_is_v2(self, core, v2):
        td, y, _ = random_record(core, 13)
        want = [(tuple(p.items), p.utility) for p in v2(td, y, 15, 0.0, [2], n_cls=3)]
        got = core.mine_patterns_relaxed(td, np.array(y), 3, 15, 2, 0.0, [2])
        assert [(tuple(p.items), p.utility) for p in got] == want
