"""The recursive miner's scan of the transactions, split into row blocks and
rank chunks, against the row-by-row scan it replaced (kept in the test-only
module): every list, EUCS cell and leaf must carry the same bits, and every
leaf map must iterate in the same order, at every thread count; a deadline
or a memory budget passing during the scan must come out as the usual
errors."""
import numpy as np
import pytest

from test_recursive_fast import CODED_KINDS, coded_record

THREADS = (1, 2, 3, 8)


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.int64).tolist()


def comparable(scan):
    """The scan's results with every double as its bit pattern."""
    lists = [(item, tids, bits(iu), bits(ru), bits([iutil, rutil]))
             for item, tids, iu, ru, iutil, rutil in scan["lists"]]
    eucs = None if scan["eucs"] is None else bits(scan["eucs"])
    leaves = None if scan["leaves"] is None else [
        (end, start, bits([utility])[0], support, counts)
        for end, start, utility, support, counts in scan["leaves"]]
    return scan["order"], lists, eucs, leaves


def assert_same_scan(testing, threads, td, y, n_cls, L, eucs, threshold=0.0, **tables):
    want = comparable(testing.candidate_scan(td, y, n_cls, L, threshold, eucs, plain=True,
                                             **tables))
    for count in THREADS:
        threads(count)
        got = comparable(testing.candidate_scan(td, y, n_cls, L, threshold, eucs, **tables))
        assert got == want, count
    return want


# Building the records ---------------------------------------------------------------

UTILITIES = {
    "integer": lambda rng, n: rng.integers(1, 11, size=n).astype(float),
    "ties": lambda rng, n: rng.integers(1, 3, size=n).astype(float),
    "real": lambda rng, n: rng.random(n) * 5.0,
    "negative": lambda rng, n: rng.integers(-3, 8, size=n).astype(float),
}


def factory_rows(rng, n_rows, n_items, lo, hi, utilities):
    rows = []
    for _ in range(n_rows):
        k = int(rng.integers(lo, hi + 1))
        items = np.sort(rng.choice(n_items, size=min(k, n_items), replace=False)) + 1
        rows.append([(int(i), float(u)) for i, u in zip(items, utilities(rng, len(items)))])
    return rows


def labels(rng, n_rows, n_cls):
    y = rng.integers(0, n_cls, size=n_rows)
    y[rng.random(n_rows) < 0.1] = -1  # no class
    y[rng.random(n_rows) < 0.05] = n_cls + 3
    return y.tolist()[: n_rows - 3]  # shorter than the transactions


def prepared(core, seed, n, p, bins):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = (X[:, 0] + X[:, 1] * X[:, 2] + rng.normal(scale=0.7, size=n) > 0).astype(np.int64)
    zeros = np.zeros(p, np.uint8)
    return core.prepare_transactions(X, y, bins, None, zeros, zeros, None), y.tolist()


# Records of every kind ---------------------------------------------------------------

# Enough rows for several row blocks and rank chunks per thread at 8 threads.
@pytest.mark.parametrize("L", [-1, 2, 3, 1])
@pytest.mark.parametrize("columns", ["own", "shared"])
@pytest.mark.parametrize("utilities", list(UTILITIES))
def test_factory_records(core, testing, threads, utilities, columns, L):
    rng = np.random.default_rng(len(utilities) * 10 + len(columns) + L)
    n_items = 40
    rows = factory_rows(rng, 1500, n_items, 1, 20, UTILITIES[utilities])
    item_col = [] if columns == "own" else rng.integers(0, 12, size=n_items).tolist()
    td = core.TransactionDataCpp(rows, item_col=item_col)
    y = labels(rng, len(rows), 3)
    for eucs in (True, False):
        want = assert_same_scan(testing, threads, td, y, 3, L, eucs)
    order, lists, _, leaves = want
    assert len(order) == n_items and sum(len(entry[1]) for entry in lists) > 10_000
    assert (leaves is None) == (L == 1)
    assert leaves is None or len(leaves) >= 30


@pytest.mark.parametrize("bins", [-1, 3, 8])
@pytest.mark.parametrize("L", [-1, 2, 3])
def test_prepared_tables(core, testing, threads, bins, L):
    td, y = prepared(core, bins + 10, 1200, 8, bins)
    n = len(td.transactions)
    for eucs in (True, False):
        assert_same_scan(testing, threads, td, y, 2, L, eucs)
    # Every row its own class, and a start threshold that leaves out the
    # rarer items.
    threshold = sorted(td.item_twu)[len(td.item_twu) // 3]
    want = assert_same_scan(testing, threads, td, list(range(n)), n, L, True, threshold)
    assert 0 < len(want[0]) < len(td.item_twu)


# Rows with at most one item of each column are summed by column codes; a
# row repeating a column, or a column too wide for a code, leaves them.
@pytest.mark.parametrize("kind", list(CODED_KINDS))
@pytest.mark.parametrize("L", [-1, 3])
def test_column_coded_records(core, testing, threads, kind, L):
    rng = np.random.default_rng(len(kind) + L)
    td = coded_record(core, rng, 2500, CODED_KINDS[kind], kind)
    y = labels(rng, 2500, 3)
    want = assert_same_scan(testing, threads, td, y, 3, L, True)
    assert sum(cell != 0 for cell in want[2]) > 500


# Where every candidate has one utility in all its rows, finite and not
# negative, and no row repeats one (as in a prepared table), the lists may
# keep only their rows: written out from the compact rows they must equal
# the plain scan's, with the same leaves, and each list's bound terms must
# be its entries' sums in row order. Rows beyond a window of the compact sums
# (about 17,000 at 8 threads) come in the largest table.
def uniform_record(core, rng, n_rows, n_items):
    utility = rng.integers(1, 9, size=n_items) * 0.375
    rows = []
    for _ in range(n_rows):
        items = np.sort(rng.choice(n_items, size=int(rng.integers(0, 14)), replace=False))
        rows.append([(int(i) + 1, float(utility[i])) for i in items])
    return core.TransactionDataCpp(rows)


def bound_terms(entry):
    _, _, iu, ru, _, _ = entry
    total, magnitude, non_negative, integral = 0.0, 0.0, True, True
    for u, r in zip(iu, ru):
        non_negative = non_negative and u + r >= 0.0
        total += u + r
        if integral:
            integral = float(u).is_integer() and float(r).is_integer()
            magnitude += abs(u) + abs(r)
    return bits([total, magnitude]), non_negative, integral


def compact_case(core, kind):
    rng = np.random.default_rng(len(kind))
    if kind == "prepared":
        td, y = prepared(core, 4, 3000, 8, 5)
        return td, y, 2, True
    if kind == "prepared, many rows":
        td, y = prepared(core, 5, 40_000, 6, 4)
        return td, y, 2, True
    if kind == "uniform":
        return uniform_record(core, rng, 2000, 30), labels(rng, 2000, 3), 3, True
    if kind == "uniform, coded":
        return coded_record(core, rng, 2500, CODED_KINDS["uniform"], "uniform"), labels(rng, 2500, 3), 3, True
    if kind == "per-row":
        return coded_record(core, rng, 2500, CODED_KINDS["per-row"], "per-row"), labels(rng, 2500, 3), 3, False
    rows = factory_rows(rng, 1500, 30, 1, 12, UTILITIES["negative"])
    return core.TransactionDataCpp(rows), labels(rng, 1500, 3), 3, False


@pytest.mark.parametrize("L", [-1, 3])
@pytest.mark.parametrize("kind", ["prepared", "prepared, many rows", "uniform", "uniform, coded",
                                  "per-row", "negative"])
def test_compact_lists_write_out_as_the_plain_scan(core, testing, threads, kind, L):
    td, y, n_cls, compact = compact_case(core, kind)
    want = testing.candidate_scan(td, y, n_cls, L, 0.0, True, plain=True)
    order, lists, _, leaves = comparable(want)
    for count in THREADS:
        threads(count)
        got = testing.candidate_scan(td, y, n_cls, L, 0.0, True, compact=True)
        assert got["compact"] == compact, count
        got_order, got_lists, got_eucs, got_leaves = comparable(got)
        assert (got_order, got_lists, got_leaves) == (order, lists, leaves), count
        assert (got_eucs is None) == compact, count
        if compact:
            assert [(bits(t[:2]), t[2], t[3]) for t in got["terms"]] == \
                [bound_terms(entry) for entry in want["lists"]], count


# Transactions as a hand-built record may hold them: ids that are not items,
# repeated items, placeholder rows, and per-row utilities missing or short.
@pytest.mark.parametrize("L", [-1, 3])
@pytest.mark.parametrize("row_utils", ["own", "none", "short"])
@pytest.mark.parametrize("seed", range(3))
def test_malformed_transactions(core, testing, threads, seed, row_utils, L):
    rng = np.random.default_rng(100 + seed)
    n_items = 30
    rows = factory_rows(rng, 1200, n_items, 1, 16, UTILITIES["integer"])
    td = core.TransactionDataCpp(rows, item_col=[i // 3 for i in range(n_items)])
    transactions = [[item for item, _ in row] for row in rows]
    utils = [[u for _, u in row] for row in rows]
    for r in range(len(transactions)):
        tx, u = transactions[r], utils[r]
        kind = r % 7
        if kind == 0:  # an item repeated, at once or later
            k = int(rng.integers(len(tx)))
            at = int(rng.integers(k, len(tx) + 1))
            tx.insert(at, tx[k])
            u.insert(at, float(rng.integers(1, 5)))
        elif kind == 1:  # ids that are no items
            for bad in (0, -5, n_items + 1, 10**6):
                at = int(rng.integers(len(tx) + 1))
                tx.insert(at, bad)
                u.insert(at, 7.0)
        elif kind == 2 and r % 3 == 0:
            transactions[r], utils[r] = [-1], [0.0]
        elif kind == 3:  # a row without candidates
            transactions[r], utils[r] = [0, n_items + 2], [1.0, 2.0]
    if row_utils == "none":
        utils = []  # every utility from item_iu
    elif row_utils == "short":
        utils = [u[: len(u) // 2] for u in utils[: len(utils) - 40]]
    y = labels(rng, len(transactions), 4)
    tables = {"transactions": transactions, "transaction_utils": utils}
    for eucs in (True, False):
        want = assert_same_scan(testing, threads, td, y, 4, L, eucs, **tables)
    # Repeated items give a list two entries for one row.
    assert any(len(set(entry[1])) < len(entry[1]) for entry in want[1])


def test_dense_rows_long_runs(core, testing, threads):
    # Rows holding most items make long runs of consecutive ranks (many
    # leaves per row) and rows longer than the deadline's test interval.
    rng = np.random.default_rng(7)
    rows = factory_rows(rng, 120, 300, 200, 300, UTILITIES["ties"])
    td = core.TransactionDataCpp(rows, item_col=[i // 4 for i in range(300)])
    y = labels(rng, 120, 2)
    for L in (-1, 3):
        want = assert_same_scan(testing, threads, td, y, 2, L, True)
        assert len(want[3]) > (2000 if L == -1 else 500)


def test_tiny_and_empty_inputs(core, testing, threads):
    td = core.TransactionDataCpp([[(1, 2.0), (2, 3.0)], [(-1, 0.0)], [(2, 1.0)]])
    for L in (-1, 2, 1):
        assert_same_scan(testing, threads, td, [0, 1, 0], 2, L, True)
        # No candidates at all, and no rows at all.
        assert_same_scan(testing, threads, td, [0, 1, 0], 2, L, True, threshold=1e9)
        assert_same_scan(testing, threads, td, [], 2, L, True, transactions=[],
                         transaction_utils=[])


# Deadline and memory budget ----------------------------------------------------------

@pytest.fixture(scope="module")
def sparse():
    """20,000 rows of 5 to 30 of 200 items."""
    import _dalmek_core

    rng = np.random.default_rng(11)
    return _dalmek_core.TransactionDataCpp(
        factory_rows(rng, 20_000, 200, 5, 30, UTILITIES["integer"]))


@pytest.mark.parametrize("count", [1, 8])
@pytest.mark.parametrize("found_by", ["rows", "updates"])
def test_a_deadline_passing_during_the_scan_raises_the_timeout(core, testing, threads, sparse,
                                                                found_by, count):
    # Many rows: the row blocks find the deadline. Fewer rows than a block's
    # test interval, each holding most items: only the EUCS and leaf work
    # of the rank chunks is long enough to find it.
    if found_by == "rows":
        td = sparse
    else:
        td = core.TransactionDataCpp([[(j, 1.0 + j % 3) for j in range(1, 301)]] * 200)
    y = list(range(len(td.transactions)))
    threads(count)
    for plain in (False, True):
        with pytest.raises(RuntimeError, match="^mining_timeout$"):
            testing.candidate_scan(td, y, len(y), -1, 0.0, True, plain, timeout_s=1e-6)
    # A deadline never reached changes nothing.
    rng = np.random.default_rng(13)
    small = core.TransactionDataCpp(factory_rows(rng, 2000, 50, 2, 20, UTILITIES["integer"]))
    y = list(range(2000))
    assert comparable(testing.candidate_scan(small, y, 2000, -1, 0.0, True, timeout_s=1e6)) == \
        comparable(testing.candidate_scan(small, y, 2000, -1, 0.0, True, plain=True))


GUARD = "DALMEK native OOM guard: refusing allocation/request of "


@pytest.mark.parametrize("count", [1, 8])
def test_a_tight_budget_gives_memory_error(core, testing, threads, monkeypatch, sparse, count):
    # Identical rows of 400 items: one run of every rank in each row, so
    # 400 * 399 / 2 leaves of some 100 bytes.
    dense = core.TransactionDataCpp([[(j, 1.0) for j in range(1, 401)]] * 40)
    threads(count)
    monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", str(4 * 2**20))
    with pytest.raises(MemoryError, match=f"^{GUARD}.* for mining leaf statistics"):
        testing.candidate_scan(dense, [0] * 40, 2, -1, 0.0, False)
    with pytest.raises(MemoryError, match=f"^{GUARD}.* for mining leaf statistics"):
        testing.candidate_scan(dense, [0] * 40, 2, -1, 0.0, False, plain=True)
    # The sorted rows of 20,000 rows of 5 to 30 items need more than 1 MiB.
    monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", str(2**20))
    with pytest.raises(MemoryError, match=f"^{GUARD}.* for mining scan"):
        testing.candidate_scan(sparse, [0] * 20_000, 2, 3, 0.0, False)
    monkeypatch.delenv("DALMEK_MAX_NATIVE_BYTES")
    y = [0] * 40
    assert comparable(testing.candidate_scan(dense, y, 2, -1, 0.0, True)) == \
        comparable(testing.candidate_scan(dense, y, 2, -1, 0.0, True, plain=True))


@pytest.mark.parametrize("n", [0, 1, 255, 256, 257, 1000, 5000])
@pytest.mark.parametrize("ascending", [False, True])
def test_the_candidate_order_in_steps_is_the_sorted_order(testing, n, ascending):
    # The set-up orders the candidates in steps of 256 ids, reading the
    # deadline after each: many equal TWUs (0 and -0.0 are equal), NaN last,
    # ties by id; in ascending id order with a few larger TWUs, as the ids
    # absent from every row come.
    rng = np.random.default_rng(n)
    twu = rng.choice([0.0, -0.0, 1.5, 2.0, np.nan, np.inf], size=n + 5)
    if ascending:
        twu[:] = 0.0
        twu[rng.integers(0, n + 5, size=3)] = rng.normal(size=3)
    ids = sorted(rng.permutation(n + 5)[:n] + 1) if ascending else rng.permutation(n + 5)[:n] + 1
    ids = [int(i) for i in ids]
    plain, stepped, steps = testing.candidate_orders(ids, twu.tolist())
    by_key = sorted(ids, key=lambda i: (bool(np.isnan(twu[i - 1])),
                                        0.0 if np.isnan(twu[i - 1]) else twu[i - 1], i))
    assert plain == by_key
    assert stepped == by_key
    assert steps >= -(-n // 256)
