import math
import time

import numpy as np
import pytest

from l2_models import entropy

NAN = math.nan


@pytest.fixture(autouse=True, params=[1, 2, 3, 8], ids=lambda n: f"threads{n}")
def thread_count(request, threads):
    """Every example here holds at every thread count."""
    threads(request.param)


# ---------------------------------------------------------------------------
# Independent model of what the recursive miner returns: every pattern that the
# search can reach through its gain, column and de-duplication gates, with
# utilities summed row by row. Pruning by the running threshold is left out:
# it is only an optimisation and must not change the result.
# ---------------------------------------------------------------------------


def gain(rows, ref_rows, y, n_cls):
    def counts(rs):
        out = [0] * n_cls
        for r in rs:
            if r < len(y) and 0 <= y[r] < n_cls:
                out[y[r]] += 1
        return out

    n_ref, n_child = len(ref_rows), len(rows)
    if n_child == 0 or n_ref == 0:
        return 0.0
    n_rest = n_ref - n_child
    if n_rest == 0:
        return NAN
    parent, child = counts(ref_rows), counts(rows)
    rest = [p - c for p, c in zip(parent, child)]
    h_rest = entropy(rest, n_rest) if n_rest > 0 else 0.0
    return entropy(parent, n_ref) - (
        (n_child / n_ref) * entropy(child, n_child) + (n_rest / n_ref) * h_rest
    )


def riu_thresh(riu, K):
    return sorted(riu, reverse=True)[min(K, len(riu)) - 1] if riu else 0.0


def reference_patterns(rows, y, n_cls, K, L, G, item_col):
    """{items: (utility, ig)} of every pattern the search may save."""
    n = max(i for row in rows for i, _ in row)
    util, twu, riu = {}, [0.0] * n, [0.0] * n
    for r, row in enumerate(rows):
        tu = sum(u for _, u in row)
        for i, u in row:
            util[r, i] = u
            twu[i - 1] += tu
            riu[i - 1] += u
    start = riu_thresh(riu, K)
    cands = sorted((i for i in range(1, n + 1) if twu[i - 1] >= start), key=lambda i: (twu[i - 1], i))
    rows_of = {i: frozenset(r for r, row in enumerate(rows) if any(j == i for j, _ in row)) for i in cands}
    all_rows = range(len(y))
    maxlen = L if L >= 1 else 99
    found = {}

    def utility(items, rs):
        return sum(util[r, i] for r in rs for i in items)

    def explore(prefix, exts, ref_rows):
        for item, rs, ig in exts:
            u = utility(prefix + (item,), rs)
            if u > 0 and u >= start and ig > G:
                found[prefix + (item,)] = (u, ig)
        if len(prefix) + 1 >= maxlen:
            return
        for i, (x, x_rows, x_ig) in enumerate(exts):
            if x_ig <= G or utility(prefix + (x,), x_rows) <= 0:
                continue
            kept = []
            for z, z_rows, z_ig in exts[i + 1 :]:
                if any(item_col[p - 1] == item_col[z - 1] for p in prefix + (x,)) or z_ig <= G:
                    continue
                common = x_rows & z_rows
                if not common:
                    continue
                ig = gain(common, ref_rows, y, n_cls)
                if ig <= G or any(k_rows == common for _, k_rows, _ in kept):
                    continue
                kept.append((z, common, ig))
            if kept:
                explore(prefix + (x,), kept, x_rows)

    explore((), [(i, rows_of[i], gain(rows_of[i], all_rows, y, n_cls)) for i in cands], all_rows)
    return found


def random_case(seed):
    rng = np.random.default_rng(seed)
    n_rows, n_items = int(rng.integers(12, 30)), 8
    item_col = rng.integers(0, int(rng.integers(4, 9)), size=n_items).tolist()
    density = float(rng.choice([0.45, 0.7]))
    rows = []
    for _ in range(n_rows):
        present = np.flatnonzero(rng.random(n_items) < density)
        rows.append([(int(i) + 1, float(rng.integers(1, 5))) for i in present])
    y = rng.integers(0, 3, size=n_rows).tolist()
    K = int(rng.choice([1, 3, 6, 15, 40]))
    G = float(rng.choice([0.0, 0.02]))
    return rows, y, item_col, K, G


def as_map(result):
    got = {tuple(items): (u, ig) for u, items, ig in result}
    assert len(got) == len(result), "a pattern was returned twice"
    return got


def check_admissible(got, found):
    for items, value in got.items():
        assert items in found, items
        assert value == found[items], items


@pytest.mark.parametrize("L", [1, 2])
@pytest.mark.parametrize("seed", range(25))
def test_short_patterns_equal_brute_force(core, testing, seed, L):
    rows, y, item_col, K, G = random_case(seed)
    td = core.TransactionDataCpp(rows, item_col=item_col)
    got = as_map(testing.mine_patterns_generic_cpp(td, y, 3, K, L, G))
    found = reference_patterns(rows, y, 3, K, L, G, item_col)
    check_admissible(got, found)
    best = sorted((u for u, _ in found.values()), reverse=True)[:K]
    assert sorted((u for u, _ in got.values()), reverse=True) == best
    # Ties at the K-th utility may go either way; everything above it is in.
    if best:
        assert {p for p, (u, _) in found.items() if u > best[-1]} <= set(got)


@pytest.mark.parametrize("L", [3, -1])
@pytest.mark.parametrize("seed", range(25))
def test_long_patterns_are_admissible_and_best_first(core, testing, seed, L):
    rows, y, item_col, K, G = random_case(seed)
    td = core.TransactionDataCpp(rows, item_col=item_col)
    got = as_map(testing.mine_patterns_generic_cpp(td, y, 3, K, L, G))
    found = reference_patterns(rows, y, 3, K, L, G, item_col)
    check_admissible(got, found)
    assert len(got) <= K
    # The threshold only ever rises, so every reachable pattern above the
    # smallest one returned is returned as well.
    if got:
        smallest = min(u for u, _ in got.values())
        assert {p for p, (u, _) in found.items() if u > smallest} <= set(got)


def test_out_of_range_labels_equal_brute_force(core, testing):
    for seed in range(10):
        rows, y, item_col, K, G = random_case(100 + seed)
        y = [lab if r % 4 else (-1 if r % 8 else 3) for r, lab in enumerate(y)]
        td = core.TransactionDataCpp(rows, item_col=item_col)
        got = as_map(testing.mine_patterns_generic_cpp(td, y, 3, K, 2, G))
        found = reference_patterns(rows, y, 3, K, 2, G, item_col)
        check_admissible(got, found)
        best = sorted((u for u, _ in found.values()), reverse=True)[:K]
        assert sorted((u for u, _ in got.values()), reverse=True) == best


# ---------------------------------------------------------------------------
# Hand-made records with their exact results, in heap order.
# ---------------------------------------------------------------------------

LN2 = math.log(2.0)
EVEN = [0, 0, 1, 1]


@pytest.mark.parametrize(
    "rows, expected",
    [
        # Item 1 lies in every row (gain NaN) and, tied with item 2 in TWU,
        # ranks first: never saved itself, it is still extended to (1, 2).
        (
            [[(1, 2.0), (2, 3.0)], [(1, 2.0), (2, 1.0)], [(1, 0.0)], [(1, 0.0)]],
            [(4.0, [2], LN2), (8.0, [1, 2], LN2)],
        ),
        # Item 2 lies in every row: as the extension of item 1 it passes.
        (
            [[(1, 1.0), (2, 1.0)], [(1, 1.0), (2, 1.0)], [(2, 1.0)], [(2, 1.0)]],
            [(2.0, [1], LN2), (4.0, [1, 2], LN2)],
        ),
    ],
)
def test_nan_gains_pass_the_extension_gates_but_are_never_saved(core, testing, rows, expected):
    td = core.TransactionDataCpp(rows)
    assert testing.mine_patterns_generic_cpp(td, EVEN, 2, 2, 2, 0.0) == expected


def test_a_child_with_nan_gain_is_kept_and_extended(core, testing):
    # Items 1 and 2 cover every row, so (1, 2) has gain NaN; it is kept and
    # extended to (1, 2, 3), whose gain is measured against item 1's rows.
    rows = [[(1, 1.0), (2, 1.0), (3, 1.0)]] * 2 + [[(1, 0.0), (2, 0.0)]] * 2
    got = testing.mine_patterns_generic_cpp(core.TransactionDataCpp(rows), EVEN, 2, 10, 3, 0.0)
    assert (6.0, [1, 2, 3], LN2) in got
    assert all(items != [1, 2] for _, items, _ in got)


def test_siblings_with_the_same_rows_keep_the_first(core, testing):
    # Candidate order 3, 1, 2; (3, 1) and (3, 2) cover rows {0, 1}: only
    # (3, 1) is kept. Items 1 and 2 cover every row (NaN) and are not saved.
    td = core.TransactionDataCpp(
        [[(1, 1.0), (2, 1.0), (3, 2.0)]] * 2 + [[(1, 1.0), (2, 1.0)]] * 2
    )
    expected = [(4.0, [3], LN2), (6.0, [3, 1], LN2)]
    for L in (2, 3):
        assert testing.mine_patterns_generic_cpp(td, EVEN, 2, 3, L, 0.0) == expected
    # L = -1 raises the threshold from leaf utilities without looking at G:
    # the leaves {1, 2} and {3, 1, 2} (8 each) and {3, 1} (6) lift it to 6.
    assert testing.mine_patterns_generic_cpp(td, EVEN, 2, 3, -1, 0.0) == [(6.0, [3, 1], LN2)]


def single_item_rows(utilities):
    """One row per item, so each item's TWU, RIU and utility are equal."""
    return [[(i + 1, u)] for i, u in enumerate(utilities)]


def test_equal_utilities_keep_the_first_saved(core, testing):
    # Equal TWU: candidate order by id; the save phase runs from the highest
    # rank down, so 4, 3, 2 fill the heap and 1 does not replace the root.
    td = core.TransactionDataCpp(single_item_rows([2.0] * 4))
    got = testing.mine_patterns_generic_cpp(td, [0, 1, 0, 1], 2, 3, 1, 0.0)
    assert [items for _, items, _ in got] == [[4], [3], [2]]


def test_result_is_the_heap_array_not_a_sorted_list(core, testing):
    td = core.TransactionDataCpp(single_item_rows([1.0, 2.0, 3.0, 4.0, 5.0]))
    y = [0, 1, 0, 1, 1]
    got = testing.mine_patterns_generic_cpp(td, y, 2, 3, 3, 0.0)
    # Saved 5, 4, 3 (highest rank first): each sifts to the root.
    assert [u for u, _, _ in got] == [3.0, 5.0, 4.0]


def test_k_one_keeps_the_best_and_its_utility_as_threshold(core, testing):
    rows, y, item_col, _, G = random_case(3)
    td = core.TransactionDataCpp(rows, item_col=item_col)
    state = testing.run_thuisl(td, y, 3, 1, 3, G)
    found = reference_patterns(rows, y, 3, 1, 3, G, item_col)
    assert len(state["heap"]) == 1
    utility = state["heap"][0][0]
    assert utility == max(u for u, _ in found.values())
    assert state["threshold"] == utility


@pytest.mark.parametrize("L, longest", [(1, 1), (2, 2), (3, 3), (-1, 5)])
def test_maximum_length(core, testing, L, longest):
    # Five items of five columns; every subset has its own row set.
    rows = [[(i + 1, 1.0) for i in range(5) if i != skip] for skip in range(5)]
    rows += [[(i + 1, 1.0) for i in range(5)]] * 3
    y = [0, 1, 0, 1, 0, 0, 1, 1]
    got = testing.mine_patterns_generic_cpp(core.TransactionDataCpp(rows), y, 2, 500, L, -1.0)
    assert max(len(items) for _, items, _ in got) == longest


def test_no_candidate_gives_empty_heaps(core, testing):
    td = core.TransactionDataCpp(single_item_rows([1.0, 2.0]))
    state = testing.run_thuisl(td, [0, 1], 2, 1, 3, 0.0, threshold=100.0)
    assert state["heap"] == [] and state["ig_heap"] == [] and state["eucs_n"] == 0


def test_items_of_one_column_are_never_combined(core, testing):
    rows = [[(1, 1.0), (2, 1.0), (3, 1.0)], [(1, 1.0), (3, 1.0)], [(2, 1.0)], [(3, 1.0)]]
    td = core.TransactionDataCpp(rows, item_col=[0, 0, 1])
    got = testing.mine_patterns_generic_cpp(td, [0, 1, 0, 1], 2, 50, -1, -1.0)
    assert got and all(not {1, 2} <= set(items) for _, items, _ in got)
    assert any({1, 3} <= set(items) for _, items, _ in got)


# ---------------------------------------------------------------------------
# Threshold raising from leaves (observed with a gate no pattern passes).
# ---------------------------------------------------------------------------


def raised_threshold(core, testing, utilities, K, L=-1):
    td = core.TransactionDataCpp([[(i + 1, u) for i, u in enumerate(utilities)]])
    return testing.run_thuisl(td, [0], 2, K, L, 1e9, threshold=0.0)["threshold"]


@pytest.mark.parametrize(
    "utilities, K, expected",
    [
        # Offers: leaves 15, 14, 12, 7, 6, 3; 15 - u1 = 13; lists 8, 4, 2, 1.
        ([1.0, 2.0, 4.0, 8.0], 3, 13.0),
        ([1.0, 2.0, 4.0, 8.0], 5, 8.0),
        # Length 5 adds 31-2, 31-4, 31-2-4 and, for the two leaves of length
        # 4, 15-2 and 30-4; the rank before the end is never removed.
        ([1.0, 2.0, 4.0, 8.0, 16.0], 5, 27.0),
        ([1.0, 2.0, 4.0, 8.0, 16.0], 7, 25.0),
        ([1.0, 2.0, 4.0, 8.0, 16.0], 9, 16.0),
        # Three interior items are removed only from leaves of length 7 or
        # more: 127 - 2 - 4 - 8 = 113 is the 15th largest offer there, while
        # a leaf of length 6 offers no 63 - 2 - 4 - 8 = 49.
        ([1.0, 2.0, 4.0, 8.0, 16.0, 32.0], 15, 48.0),
        ([1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0], 15, 113.0),
        # Fewer offers than K: no raise.
        ([1.0, 2.0], 4, 0.0),
    ],
)
def test_any_length_threshold_from_leaves(core, testing, utilities, K, expected):
    assert raised_threshold(core, testing, utilities, K) == expected


def test_short_lengths_raise_only_from_gated_leaves(core, testing):
    # Candidate order 3, 1, 2; the leaf {1, 2} (utility 11) passes every gate.
    td = core.TransactionDataCpp([[(1, 10.0), (2, 1.0)], [(2, 1.0)], [(3, 1.0)]])
    y = [0, 1, 1]
    state = testing.run_thuisl(td, y, 2, 1, 2, 0.0, threshold=0.0)
    assert state["threshold"] == 11.0
    assert [p[1] for p in state["heap"]] == [[1, 2]]
    # With item 1's column relaxed that leaf is not offered, so the ordinary
    # single item 2 still makes it; item 1's patterns go to the gain heap.
    state = testing.run_thuisl(td, y, 2, 1, 2, 0.0, threshold=0.0, relaxed_cols=[0])
    assert state["threshold"] == 2.0
    assert [p[1] for p in state["heap"]] == [[2]]
    assert [p[1] for p in state["ig_heap"]] == [[1]]
    assert state["ig_threshold"] == state["ig_heap"][0][2]


# ---------------------------------------------------------------------------
# The shared bounded heap against the heap operations written out in Python.
# ---------------------------------------------------------------------------


def model_offer(heap, threshold, K, entry, key):
    def gt(a, b):  # False whenever NaN is involved
        return key(a) > key(b)

    def sift_up(h, pos):
        e = h[pos]
        while pos > 0 and gt(h[(pos - 1) // 2], e):
            h[pos] = h[(pos - 1) // 2]
            pos = (pos - 1) // 2
        h[pos] = e

    if len(heap) < K:
        heap.append(entry)
        sift_up(heap, len(heap) - 1)
        return key(heap[0]) if len(heap) == K else threshold
    if not key(entry) > threshold:
        return threshold
    s, root, hole = len(heap), heap[0], 0
    if s >= 2:
        while True:
            child = 2 * hole + 1
            if child + 1 < s and gt(heap[child], heap[child + 1]):
                child += 1
            heap[hole] = heap[child]
            hole = child
            if hole > (s - 2) // 2:
                break
        if hole != s - 1:
            heap[hole] = heap[s - 1]
            sub = heap[: s - 1]
            sift_up(sub, hole)
            heap[: s - 1] = sub
        heap[s - 1] = root
    heap[-1] = entry
    sift_up(heap, s - 1)
    return key(heap[0])


@pytest.mark.parametrize("by_ig", [False, True])
@pytest.mark.parametrize("seed", range(12))
def test_bounded_heap_follows_the_written_operations(testing, seed, by_ig):
    rng = np.random.default_rng(seed)
    K = int(rng.choice([1, 2, 3, 5, 8]))
    values = rng.integers(0, 6, size=40).astype(float)
    values[rng.random(40) < 0.1] = NAN
    offers = [(float(v), float(v)) for v in values]
    heap, threshold = [], -math.inf
    for i, (u, g) in enumerate(offers):
        threshold = model_offer(heap, threshold, K, (u, g, i), key=lambda e: e[1] if by_ig else e[0])
    got, got_threshold = testing.heap_after_offers(offers, K, by_ig)
    assert [e[2] for e in got] == [e[2] for e in heap]
    assert got_threshold == threshold or (math.isnan(got_threshold) and math.isnan(threshold))


# ---------------------------------------------------------------------------
# Relaxed roots and the relaxed driver's merge.
# ---------------------------------------------------------------------------


def test_relaxed_item_below_every_gate_is_saved_by_gain(core, testing):
    # Item 3 (column 2): TWU 2 below riu_thresh(2) = 12 and gain 0 (one row
    # per class), so only its relaxed column lets it in.
    rows = [[(1, 6.0)], [(2, 6.0)], [(1, 6.0)], [(2, 6.0)], [(3, 1.0)], [(3, 1.0)]]
    td = core.TransactionDataCpp(rows)
    state = testing.run_thuisl(td, [0, 1, 1, 0, 0, 1], 2, 2, 2, 0.1, relaxed_cols=[2])
    assert state["heap"] == []
    assert [p[:2] for p in state["ig_heap"]] == [(2.0, [3])]
    assert state["ig_heap"][0][2] == pytest.approx(0.0, abs=1e-15)


def test_relaxed_driver_merges_both_heaps_by_gain(core, testing):
    rows, y, item_col, _, G = random_case(11)
    td = core.TransactionDataCpp(rows, item_col=item_col)
    K, relaxed = 4, [item_col[0], item_col[1]]
    state = testing.run_thuisl(td, y, 3, K, 3, G, relaxed_cols=relaxed)
    assert len(state["heap"]) == K and len(state["ig_heap"]) == K
    merged = testing.mine_patterns_generic_relaxed_cpp(td, y, 3, K, 3, G, relaxed)
    pool = state["heap"] + state["ig_heap"]
    assert len(merged) == K
    gains = [p[2] for p in merged]
    assert gains == sorted(gains, reverse=True)
    assert gains == sorted((p[2] for p in pool), reverse=True)[:K]
    assert all(p in pool for p in merged)


def test_relaxed_driver_without_relaxed_columns_is_the_generic_driver(core, testing):
    rows, y, item_col, K, G = random_case(5)
    td = core.TransactionDataCpp(rows, item_col=item_col)
    for L in (3, -1):
        expected = testing.mine_patterns_generic_cpp(td, y, 3, K, L, G)
        assert testing.mine_patterns_generic_relaxed_cpp(td, y, 3, K, L, G, []) == expected


def test_nan_gain_in_the_gain_heap_stops_it_and_sorts_last(core, testing):
    # Relaxed item 2 lies in every row: saved first (highest rank) with gain
    # NaN, which becomes the heap's threshold once it is full.
    rows = [[(1, 1.0), (2, 1.0)], [(2, 1.0)], [(3, 5.0), (2, 1.0)], [(2, 1.0)]]
    td = core.TransactionDataCpp(rows)
    y = [0, 1, 0, 1]
    state = testing.run_thuisl(td, y, 2, 2, 2, 0.0, relaxed_cols=[1])
    assert [p[1] for p in state["ig_heap"]] == [[2]]
    state = testing.run_thuisl(td, y, 2, 1, 2, 0.0, relaxed_cols=[1, 0])
    assert math.isnan(state["ig_threshold"]) and len(state["ig_heap"]) == 1
    merged = testing.mine_patterns_generic_relaxed_cpp(td, y, 2, 10, 2, 0.0, [1])
    assert len(merged) > 1
    assert math.isnan(merged[-1][2]) and not any(math.isnan(p[2]) for p in merged[:-1])


# ---------------------------------------------------------------------------
# Deadlines.
# ---------------------------------------------------------------------------


def dense_record(core, n_rows, n_items, seed=1):
    rng = np.random.default_rng(seed)
    mask = rng.random((n_rows, n_items)) < 0.5
    utils = rng.integers(1, 10, size=(n_rows, n_items))
    rows = [[(j + 1, float(utils[i, j])) for j in np.flatnonzero(mask[i])] for i in range(n_rows)]
    return core.TransactionDataCpp(rows), rng.integers(0, 2, size=n_rows).tolist()


def test_short_timeout_returns_partial_result_quickly(core, testing):
    td, y = dense_record(core, 4000, 40)
    start = time.monotonic()
    got = testing.mine_patterns_generic_cpp(td, y, 2, 1000, -1, 0.0, 0.005)
    assert time.monotonic() - start < 1.0
    assert len(got) <= 1000
    state = testing.run_thuisl(td, y, 2, 1000, -1, 0.0, timeout_s=0.005)
    assert state["timed_out"]


def test_timeout_also_bounds_the_threshold_raising_of_dense_rows(core, testing):
    # 120 candidates in every row: one leaf per run, each with O(120^3) offers.
    rows = [[(j + 1, float(1 + (i + j) % 5)) for j in range(120)] for i in range(300)]
    td = core.TransactionDataCpp(rows)
    start = time.monotonic()
    state = testing.run_thuisl(td, [i % 2 for i in range(300)], 2, 100, -1, 0.0, timeout_s=0.01)
    assert time.monotonic() - start < 1.0
    assert state["timed_out"]


@pytest.mark.parametrize("timeout_s", [0.0, -1.0, NAN, math.inf, 1e10, 1e300])
def test_no_deadline_without_a_usable_timeout(core, testing, timeout_s):
    td, y = dense_record(core, 600, 14)
    complete = testing.mine_patterns_generic_cpp(td, y, 2, 200, 3, 0.0)
    assert complete
    assert testing.mine_patterns_generic_cpp(td, y, 2, 200, 3, 0.0, timeout_s) == complete


# ---------------------------------------------------------------------------
# EUCS pruning changes nothing but the work done.
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("L", [2, 3, -1])
def test_eucs_off_gives_the_same_patterns(core, testing, monkeypatch, L):
    for name in ("DALMEK_EUCS_ENABLE", "DALMEK_EUCS_ENABLED", "DALMEK_EUCS_MIN_ITEMS",
                 "DALMEK_EUCS_MAX_CELLS", "DALMEK_EUCS_MAX_DENSITY"):
        monkeypatch.delenv(name, raising=False)
    rng = np.random.default_rng(21)
    mask = rng.random((300, 40)) < 0.12
    utils = rng.integers(1, 9, size=(300, 40))
    rows = [[(j + 1, float(utils[i, j])) for j in np.flatnonzero(mask[i])] for i in range(300)]
    rows.append([(41, 1.0)])  # an RIU of 1 puts the start threshold at 1
    td = core.TransactionDataCpp(rows, item_col=[j // 2 for j in range(41)])
    y = rng.integers(0, 2, size=301).tolist()
    assert testing.run_thuisl(td, y, 2, 200, L, 0.0)["eucs_on"]
    with_eucs = testing.mine_patterns_generic_cpp(td, y, 2, 200, L, 0.0)
    monkeypatch.setenv("DALMEK_EUCS_ENABLE", "off")
    assert not testing.run_thuisl(td, y, 2, 200, L, 0.0)["eucs_on"]
    assert testing.mine_patterns_generic_cpp(td, y, 2, 200, L, 0.0) == with_eucs
    assert sum(len(items) > 1 for _, items, _ in with_eucs) > 100
