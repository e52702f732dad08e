"""The recursive miner's search (row projections, the cheap gain gate with its
error margin, speculative sub-trees replayed in serial order) against the
plain search it replaced, kept in the test-only module: every pattern,
utility, gain and the heap order must carry the same bits, on records of
every kind, at 1, 2, 3 and 8 threads and with every sub-tree speculated
before any is replayed."""
import math
import struct
import time

import numpy as np
import pytest


def bits(x):
    return struct.unpack("<q", struct.pack("<d", x))[0]


def key(heap):
    return [(tuple(items), bits(u), bits(ig)) for u, items, ig in heap]


# Thread counts, and None: every sub-tree speculated first, then replayed.
SEARCHES = (1, 2, 3, 8, None)


@pytest.fixture
def same_search(core, testing, threads):
    """same_search(td, y, n_cls, K, L, G, relaxed=()) asserts every search
    equal to the plain one and returns the plain one's state."""
    def check(td, y, n_cls, K, L, G, relaxed=()):
        want = testing.plain_generic(td, y, n_cls, K, L, G, list(relaxed))
        for count in SEARCHES:
            threads(count or 1)
            got = testing.run_thuisl(td, y, n_cls, K, L, G, relaxed_cols=list(relaxed),
                                     speculate_first=count is None)
            assert key(got["heap"]) == key(want["heap"]), count
            assert key(got["ig_heap"]) == key(want["ig_heap"]), count
            assert bits(got["threshold"]) == bits(want["threshold"]), count
        return want

    return check


# Building the records ---------------------------------------------------------------

def factory_rows(rng, n_rows, n_items, lo, hi, utilities):
    rows = []
    for _ in range(n_rows):
        k = int(rng.integers(lo, hi + 1))
        items = np.sort(rng.choice(n_items, size=min(k, n_items), replace=False)) + 1
        rows.append([(int(i), float(utilities(rng))) for i in items])
    return rows


UTILITIES = {
    "integer": lambda rng: rng.integers(1, 11),
    "ties": lambda rng: rng.integers(1, 3),
    "real": lambda rng: rng.random() * 5.0,
    "negative": lambda rng: rng.integers(-3, 8),
    "non-finite": lambda rng: rng.choice([1.0, 2.5, 4.0, 7.0, math.inf, math.nan]),
}


def labels(rng, n_rows, kind):
    if kind == "own":
        return list(range(n_rows)), n_rows
    if kind == "own_outside":  # a class per row, where the row has a valid label
        y = np.arange(n_rows)
        y[rng.random(n_rows) < 0.15] = -1
        y[rng.random(n_rows) < 0.1] = n_rows
        return y.tolist()[: n_rows - 2], n_rows
    if kind == "outside":
        y = rng.integers(0, 3, size=n_rows)
        y[rng.random(n_rows) < 0.15] = -1
        y[rng.random(n_rows) < 0.1] = 7
        return y.tolist()[: n_rows - 2], 3  # shorter than the transactions
    return rng.integers(0, 2 if kind == "two" else 5, size=n_rows).tolist(), 2 if kind == "two" else 5


@pytest.mark.parametrize("utilities", list(UTILITIES))
@pytest.mark.parametrize("label_kind", ["own", "two", "five", "outside"])
@pytest.mark.parametrize("seed", range(4))
def test_factory_records_match_the_plain_search(core, same_search, seed, utilities, label_kind):
    rng = np.random.default_rng(1000 * seed + len(utilities) + len(label_kind))
    n_rows = int(rng.integers(40, 160))
    n_items = int(rng.integers(8, 30))
    rows = factory_rows(rng, n_rows, n_items, 1, min(12, n_items), UTILITIES[utilities])
    with_columns = seed % 2 == 1
    item_col = rng.integers(0, max(2, n_items // 2), size=n_items).tolist() if with_columns else []
    td = core.TransactionDataCpp(rows, item_col=item_col)
    y, n_cls = labels(rng, n_rows, label_kind)
    for K in (1, 7, 60):
        for L in (-1, 3):
            for G in (0.0, 0.01):
                same_search(td, y, n_cls, K, L, G)


@pytest.mark.parametrize("seed", range(6))
def test_dense_rows_and_relaxed_roots_match_the_plain_search(core, same_search, seed):
    rng = np.random.default_rng(seed)
    n_items = 14
    rows = factory_rows(rng, 90, n_items, 6, 12, UTILITIES["ties" if seed % 2 else "integer"])
    item_col = [i // 2 for i in range(n_items)]
    td = core.TransactionDataCpp(rows, item_col=item_col)
    y = list(range(90)) if seed < 3 else rng.integers(0, 3, size=90).tolist()
    n_cls = 90 if seed < 3 else 3
    for K in (5, 40, 300):
        same_search(td, y, n_cls, K, -1, 0.0)
        same_search(td, y, n_cls, K, 3, 0.0, relaxed=[1, 4])


def test_repeated_items_in_a_row_match_the_plain_search(core, same_search):
    # Repeated rows within a list pair up by position in the merge join; the
    # search must keep that where it cannot project.
    rng = np.random.default_rng(5)
    rows = factory_rows(rng, 60, 10, 2, 6, UTILITIES["integer"])
    for r in range(0, 60, 7):
        rows[r] = rows[r] + rows[r][:1]
    td = core.TransactionDataCpp(rows)
    y = rng.integers(0, 2, size=60).tolist()
    for K in (3, 50):
        same_search(td, y, 2, K, -1, 0.0)
    # A list repeating a row more often than there are rows counts its class
    # beyond every row total.
    td = core.TransactionDataCpp([[(1, 1.0)] * 5 + [(2, 1.0), (3, 2.0)], [(2, 1.0), (3, 1.0)],
                                  [(1, 1.0), (3, 1.0)]])
    for y in ([0, 1, 2], [0, 1, 1]):
        for K in (1, 4, 20):
            same_search(td, y, 3, K, -1, 0.0)


def prepared(core, seed, n=300, p=6, bins=-1):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = (X[:, 0] + X[:, 1] * X[:, 2] + rng.normal(scale=0.7, size=n) > 0).astype(np.int64)
    zeros = np.zeros(p, np.uint8)
    return core.prepare_transactions(X, y, bins, None, zeros, zeros, None), y


@pytest.mark.parametrize("bins", [-1, 3, 8])
@pytest.mark.parametrize("seed", range(3))
def test_prepared_tables_match_the_plain_search(core, same_search, seed, bins):
    td, y = prepared(core, seed, bins=bins)
    n = len(td.transactions)
    for K in (10, 200):
        for L in (-1, 3):
            same_search(td, y.tolist(), 2, K, L, 0.0)
            same_search(td, list(range(n)), n, K, L, 0.0)
        same_search(td, y.tolist(), 2, K, 3, 0.0, relaxed=[0])


def test_large_prepared_table_at_length_three_matches_the_plain_search(core, same_search):
    # 100,000 rows: the roots' children are counted in one pass over the
    # rows and written only where the search extends them (triples at K = 300).
    td, y = prepared(core, 11, n=100_000, p=8, bins=5)
    for K in (20, 300):
        want = same_search(td, y.tolist(), 2, K, 3, 0.0)
        assert max(len(items) for _, items, _ in want["heap"]) == (2 if K == 20 else 3)


def test_prepared_and_uniform_tables_search_compact_roots(core, testing):
    # The tests above meet the compact roots where every item has one
    # utility in all its rows; per-row utilities, or one pattern length,
    # keep the full lists.
    rng = np.random.default_rng(2)
    td, y = prepared(core, 3, n=2000, p=6, bins=5)
    per_row = coded_record(core, rng, 2000, CODED_KINDS["per-row"], "per-row")
    for table, L, compact in ((td, 3, True), (td, -1, True), (td, 1, False), (per_row, 3, False)):
        assert testing.run_thuisl(table, y.tolist(), 2, 50, L, 0.0)["compact_roots"] == compact


def test_eucs_cells_first_read_below_another_root_match_the_plain_search(core, same_search, eucs):
    # Items 1 and 2 share every row, so 2 follows 1 (equal TWU, by id). At
    # K = 3 the pair {1, 2} is extended while root 2, of little utility, is
    # not: the cells of 2 with later items are first read below root 1.
    eucs("forced")
    rows = ([[(1, 10.0), (2, 0.01), (3, 0.01)]] * 50 + [[(1, 10.0), (2, 0.01)]] * 10 +
            [[(3, 0.01), (4, 1.0)]] * 200)
    td = core.TransactionDataCpp(rows)
    for K in (1, 2, 3, 4):
        same_search(td, [1] * 60 + [0] * 200, 2, K, 3, 0.0)


@pytest.mark.parametrize("label_kind", ["own", "own_outside", "two"])
def test_dense_factory_records_match_the_plain_search(core, same_search, label_kind):
    rng = np.random.default_rng(5)
    td = core.TransactionDataCpp(factory_rows(rng, 60, 30, 12, 22, UTILITIES["integer"]))
    y, n_cls = labels(rng, 60, label_kind)
    for K in (10, 100):
        same_search(td, y, n_cls, K, -1, 0.0)


def test_uniform_item_utilities_match_the_plain_search(core, same_search):
    # One utility per item in every row, as in a prepared table, with
    # items that always occur together (children of equal rows).
    rng = np.random.default_rng(8)
    utility = rng.integers(1, 6, size=24).astype(float)
    rows = []
    for _ in range(400):
        items = set(rng.choice(20, size=int(rng.integers(3, 12)), replace=False).tolist())
        if 3 in items:
            items |= {20, 21}  # 21 and 22 follow 4 everywhere
        rows.append([(i + 1, float(utility[i])) for i in sorted(items)])
    item_col = [i // 3 for i in range(22)]
    for columns in ([], item_col):
        td = core.TransactionDataCpp(rows, item_col=columns)
        y = rng.integers(0, 3, size=400).tolist()
        for K in (5, 60, 400):
            for L in (-1, 3):
                same_search(td, y, 3, K, L, 0.0)
        same_search(td, y, 3, 60, 3, 0.0, relaxed=[1])


def test_reference_tables_in_small_at_every_thread_count(core, testing, threads):
    # Small versions of the benchmark tables: sparse integer transactions and
    # a dense table, every row its own class; the breast-cancer-like prepared
    # table with its labels and with one class per row.
    rng = np.random.default_rng(77)
    sparse = core.TransactionDataCpp(factory_rows(rng, 1500, 60, 5, 30, UTILITIES["integer"]))
    dense = core.TransactionDataCpp(factory_rows(rng, 60, 20, 8, 16, UTILITIES["integer"]))
    table, labels_of_table = prepared(core, 9, n=426, p=10)
    cases = [(sparse, None, (10, 100)), (dense, None, (10, 100)),
             (table, labels_of_table, (10, 100, 1000)), (table, None, (10, 1000))]
    for td, y, ks in cases:
        n = len(td.transactions)
        y = list(range(n)) if y is None else y.tolist()
        n_cls = n if len(set(y)) == n else 2
        for K in ks:
            want = key(testing.plain_generic(td, y, n_cls, K, -1, 0.0)["heap"])
            for count in (1, 2, 3, 8):
                threads(count)
                got = core.mine_patterns_generic(td, np.array(y), n_cls, K, -1, 0.0)
                assert [(tuple(p.items), bits(p.utility), bits(p.ig)) for p in got] == want


@pytest.mark.parametrize("count", [1, 2, 8])
def test_a_deadline_never_reached_changes_nothing(core, testing, threads, count):
    rng = np.random.default_rng(3)
    td = core.TransactionDataCpp(factory_rows(rng, 400, 30, 3, 15, UTILITIES["integer"]))
    y = list(range(400))
    want = testing.plain_generic(td, y, 400, 50, -1, 0.0, [], 1e6)
    threads(count)
    got = testing.mine_patterns_generic_cpp(td, y, 400, 50, -1, 0.0, 1e6)
    assert not want["timed_out"]
    assert key(got) == key(want["heap"])


def test_logs_the_replay_cannot_decide_are_searched_live(core, testing, threads):
    # With negative utilities a join's bound is no bound, so children the
    # speculative search found to be duplicates of a child the serial search
    # drops come back: the replay hands those sub-trees to the live search,
    # split ones too.
    counts = {"replayed": 0, "undecided": 0, "split": 0}
    for seed in (203, 255):
        rng = np.random.default_rng(seed)
        n, n_items = int(rng.integers(30, 400)), int(rng.integers(6, 60))
        rows = factory_rows(rng, n, n_items, 1, min(n_items, int(rng.integers(3, 25))),
                            UTILITIES["negative"])
        td = core.TransactionDataCpp(rows)
        y = rng.integers(0, 2 if seed % 3 == 1 else 5, size=n).tolist()
        n_cls = 2 if seed % 3 == 1 else 5
        for K in (5, 100, 500):
            want = testing.plain_generic(td, y, n_cls, K, -1, 0.0)
            got = testing.run_thuisl(td, y, n_cls, K, -1, 0.0, speculate_first=True)
            assert key(got["heap"]) == key(want["heap"])
            for name in ("replayed", "undecided"):
                counts[name] += got["extensions"][name]
            counts["split"] += got["split_tasks"]
            for count in (2, 8):
                threads(count)
                got = testing.run_thuisl(td, y, n_cls, K, -1, 0.0)
                assert key(got["heap"]) == key(want["heap"]), count
            threads(1)
    assert counts["replayed"] > 0 and counts["undecided"] > 0 and counts["split"] > 0


# Split sub-trees ---------------------------------------------------------------------
# With several threads a root whose first levels hold many lists hands their
# extensions to tasks of their own, each with its own log; with every sub-tree
# speculated first, every level of two or more lists is split.

def dense_factory_record(core, seed, n_rows, n_items, lo, hi, utilities="integer"):
    rng = np.random.default_rng(seed)
    return core.TransactionDataCpp(factory_rows(rng, n_rows, n_items, lo, hi,
                                                UTILITIES[utilities])), rng


@pytest.mark.parametrize("n_rows, n_items, lo, hi, utilities, label_kind, K", [
    (80, 24, 10, 18, "integer", "own", 10),
    (80, 24, 10, 18, "ties", "own", 50),
    (120, 20, 8, 16, "real", "two", 10),
    (60, 30, 14, 24, "integer", "five", 25),
])
def test_split_sub_trees_match_the_plain_search(core, testing, same_search, n_rows, n_items,
                                                lo, hi, utilities, label_kind, K):
    td, rng = dense_factory_record(core, n_rows + n_items, n_rows, n_items, lo, hi, utilities)
    y, n_cls = labels(rng, n_rows, label_kind)
    same_search(td, y, n_cls, K, -1, 0.0)
    assert testing.run_thuisl(td, y, n_cls, K, -1, 0.0, speculate_first=True)["split_tasks"] > 0


def test_tasks_split_once_a_log_is_large(core, testing, threads):
    # Small sub-trees, as on sparse rows, stay whole: their logs would cost
    # more than they share out. A dense record's large logs turn splitting on.
    rng = np.random.default_rng(7)
    sparse = core.TransactionDataCpp(factory_rows(rng, 4000, 60, 5, 25, UTILITIES["real"]))
    sparse_y = rng.integers(0, 3, size=4000).tolist()
    dense, rng = dense_factory_record(core, 90, 60, 30, 14, 24, "integer")
    dense_y, n_cls = labels(rng, 60, "five")
    threads(8)
    assert testing.run_thuisl(sparse, sparse_y, 3, 100, -1, 0.0)["split_tasks"] == 0
    threads(2)
    assert testing.run_thuisl(dense, dense_y, n_cls, 25, -1, 0.0)["split_tasks"] > 0


def itemset_utility(td, items):
    total = 0.0
    for row in td.transactions:
        have = dict(row)
        if all(i in have for i in items):
            total += sum(have[i] for i in items)
    return total


@pytest.mark.parametrize("count", [1, 3, 8])
def test_a_deadline_ends_a_split_search_with_true_patterns(core, testing, threads, count):
    # Dense rows whose search takes seconds: the deadline ends every task and
    # the replay soon after it passes, and what the heap holds by then are
    # patterns with their true utilities.
    td, _ = dense_factory_record(core, 4, 150, 40, 16, 30)
    y = list(range(150))
    threads(count)
    start = time.monotonic()
    got = testing.run_thuisl(td, y, 150, 10, -1, 0.0, timeout_s=0.05)
    assert time.monotonic() - start < 1.0
    assert got["timed_out"]
    for utility, items, _ in got["heap"]:
        assert utility == itemset_utility(td, items)


# The gain gate on its own ------------------------------------------------------------

@pytest.mark.parametrize("n_cls", [2, 5, 300])
@pytest.mark.parametrize("seed", range(5))
def test_gain_gate_never_decides_against_the_exact_gain(testing, seed, n_cls):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(20, 400))
    y = rng.integers(-1, n_cls + 1, size=n).tolist()  # some labels outside the classes
    parent = np.sort(rng.choice(n, size=int(rng.integers(2, n)), replace=False))
    for _ in range(20):
        child = np.sort(rng.choice(parent, size=int(rng.integers(1, len(parent))), replace=False))
        exact = testing.exact_child_gain(parent.tolist(), child.tolist(), y, n_cls)
        if math.isnan(exact):
            continue
        for G in (exact, np.nextafter(exact, -1.0), np.nextafter(exact, 2.0),
                  exact - 1e-9, exact + 1e-9, 0.0, exact / 2):
            verdict = testing.gain_gate_verdict(parent.tolist(), child.tolist(), y, n_cls, float(G))
            if verdict == "passes":
                assert exact > G
            elif verdict == "fails":
                assert not exact > G
        # Far from G the gate decides by itself.
        assert testing.gain_gate_verdict(parent.tolist(), child.tolist(), y, n_cls,
                                         exact - 0.01) == "passes"
        assert testing.gain_gate_verdict(parent.tolist(), child.tolist(), y, n_cls,
                                         exact + 0.01) == "fails"


def test_logs_beyond_the_budget_are_searched_live(core, testing, threads, monkeypatch):
    # Dense rows give sub-trees whose logs outgrow a 3 MB budget; the
    # speculative search drops those logs and the replay searches them live.
    rng = np.random.default_rng(1)
    td = core.TransactionDataCpp(factory_rows(rng, 100, 30, 12, 24, UTILITIES["integer"]))
    y = list(range(100))
    want = key(testing.plain_generic(td, y, 100, 10, -1, 0.0)["heap"])
    monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", "3000000")
    got = testing.run_thuisl(td, y, 100, 10, -1, 0.0, speculate_first=True)
    assert key(got["heap"]) == want
    assert got["extensions"]["incomplete"] > 0 and got["split_tasks"] > 0
    for count in (2, 8):
        threads(count)
        assert key(testing.run_thuisl(td, y, 100, 10, -1, 0.0)["heap"]) == want


# Tables whose rows hold at most one item of each column, as prepared tables
# do, are scanned by column codes, and the scan indexes the root rows for the
# search: with one utility per item or per-row utilities, rows missing
# columns, empty and placeholder rows; and the tables that leave the column
# codes again (a row repeating a column, a column too wide for a code).
def coded_record(core, rng, n_rows, widths, kind):
    first = np.concatenate([[1], 1 + np.cumsum(widths)])
    item_utility = rng.integers(1, 9, size=int(first[-1])).astype(float) * 0.25
    rows = []
    for r in range(n_rows):
        row = []
        for c, width in enumerate(widths):
            if rng.random() < 0.1:
                continue
            item = int(first[c] + rng.integers(0, width))
            u = float(item_utility[item])
            if kind == "per-row":
                u *= 0.5 + float(rng.random())
            row.append((item, u))
        if r % 97 == 5:
            row = []
        elif r % 89 == 7:
            row = [(-1, 1.0)]
        rows.append(row)
    if kind == "repeats a column":
        rows[n_rows - 5] = rows[n_rows - 5] + [(int(first[0]), 1.0), (int(first[0]) + 1, 2.0)]
    item_col = np.repeat(np.arange(len(widths)), widths).tolist()
    return core.TransactionDataCpp(rows, item_col=item_col)


CODED_KINDS = {
    "uniform": [4, 6, 3, 5, 7, 4, 5, 6],
    "per-row": [4, 6, 3, 5, 7, 4, 5, 6],
    "repeats a column": [4, 6, 3, 5, 7, 4, 5, 6],
    "wide column": [300, 3, 4, 3, 5, 4],
}


@pytest.mark.parametrize("kind", list(CODED_KINDS))
def test_column_coded_records_match_the_plain_search(core, same_search, kind):
    rng = np.random.default_rng(len(kind))
    td = coded_record(core, rng, 3000, CODED_KINDS[kind], kind)
    y = rng.integers(0, 2, size=3000).tolist()
    for K in (10, 150):
        for L in (-1, 3):
            same_search(td, y, 2, K, L, 0.0)
    same_search(td, y, 2, 40, 3, 0.0, relaxed=[1])


def test_large_coded_record_with_per_row_utilities_matches_the_plain_search(core, same_search):
    # The root rows from the scan, read by the children's counts and rows
    # where the roots carry utilities of their own in every row.
    rng = np.random.default_rng(23)
    td = coded_record(core, rng, 100_000, [5, 4, 6, 5, 3, 4, 5, 6], "per-row")
    y = rng.integers(0, 2, size=100_000).tolist()
    want = same_search(td, y, 2, 2000, 3, 0.0)
    assert max(len(items) for _, items, _ in want["heap"]) == 3


@pytest.mark.parametrize("count", [1, 8])
def test_root_rows_the_budget_cannot_hold_are_left_to_the_search(core, testing, threads,
                                                                 monkeypatch, count):
    # The scan's index of the root rows (2 MiB) does not fit beside the
    # rest; no root passes its gate at K = 10, so the search never builds
    # it either, and the call succeeds as it did without the index.
    rng = np.random.default_rng(3)
    td = coded_record(core, rng, 20_000, CODED_KINDS["uniform"], "uniform")
    y = rng.integers(0, 2, size=20_000).tolist()
    want = testing.plain_generic(td, y, 2, 10, 3, 0.0, [])
    threads(count)
    monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", str(4_000_000))
    got = testing.run_thuisl(td, y, 2, 10, 3, 0.0)
    assert key(got["heap"]) == key(want["heap"])
