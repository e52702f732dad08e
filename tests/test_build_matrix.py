import numpy as np
import pytest
import scipy.sparse as sp

SERIAL_MAX_PAIRS = 100_000


def reference_dense(transactions, patterns, n):
    """Row i has pattern j iff it holds every item >= 0 of j (items <= 0 of a
    row never count), by an incidence-matrix product."""
    rows = list(transactions[:n]) + [[]] * max(0, n - len(transactions))
    width = 1 + max([x for t in rows for x in t] + [x for p in patterns for x in p] + [0])
    row_items = [sorted({x for x in t if x > 0}) for t in rows]
    pat_items = [sorted({x for x in p if x >= 0}) for p in patterns]

    def incidence(lists):
        indptr = np.cumsum([0] + [len(l) for l in lists])
        indices = np.array([x for l in lists for x in l], dtype=np.int64)
        return sp.csr_matrix(
            (np.ones(len(indices)), indices, indptr), shape=(len(lists), width)
        )

    shared = (incidence(row_items) @ incidence(pat_items).T).toarray()
    return shared == np.array([len(p) for p in pat_items])[None, :]


def dense_from_coo(rows, cols, shape):
    dense = np.zeros(shape, dtype=int)
    np.add.at(dense, (rows, cols), 1)
    return dense


def random_case(rng, n, n_items, n_patterns):
    transactions = []
    for _ in range(n):
        if rng.random() < 0.05:
            transactions.append([-1])
        else:
            held = np.flatnonzero(rng.random(n_items) < 0.4) + 1
            transactions.append([int(x) for x in rng.permutation(held)])
    patterns = []
    for _ in range(n_patterns):
        size = int(rng.integers(1, 4))
        patterns.append([int(x) for x in rng.choice(np.arange(1, n_items + 1), size, replace=False)])
    patterns += [[], [0], [n_items + 5], [-3, 2]]
    return transactions, patterns


def test_small_case_in_serial_order(testing):
    rows, cols = testing.build_matrix([[1, 2], [2], [-1]], [[2], [1, 2], []], 3)
    assert rows.tolist() == [0, 1, 0, 0, 1, 2]
    assert cols.tolist() == [0, 0, 1, 2, 2, 2]
    assert rows.dtype == np.int32 and cols.dtype == np.int32


@pytest.mark.parametrize(
    "transactions, patterns, n",
    [([[1, 2]], [[1]], 0), ([[1, 2]], [], 1)],
    ids=["no-rows", "no-patterns"],
)
def test_nothing_to_test_is_empty_without_the_guard(testing, monkeypatch, transactions, patterns, n):
    monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", "1")
    rows, cols = testing.build_matrix(transactions, patterns, n)
    assert rows.size == 0 and cols.size == 0


@pytest.mark.parametrize(
    "pattern",
    [[0], [3], [1, 2**31 - 1], [2**31 - 1]],
    ids=["item-0", "above-rows", "pair-with-huge-id", "huge-id"],
)
def test_pattern_with_an_item_no_row_holds_matches_nothing(testing, monkeypatch, pattern):
    # Bitmaps follow the row items, so a huge pattern id costs nothing (sized
    # by it, a few rows would need gigabytes).
    monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", str(1 << 20))
    rows, cols = testing.build_matrix([[1, 2], [2], [1]], [[1], pattern], 3)
    assert rows.tolist() == [0, 2] and cols.tolist() == [0, 0]


def test_huge_ids_held_by_rows_still_match(testing):
    big = 2**31 - 1
    rows, cols = testing.build_matrix([[big, 1], [1], [7, big]], [[big], [1, big], [big - 1]], 3)
    assert rows.tolist() == [0, 2, 0] and cols.tolist() == [0, 0, 1]


def test_rows_beyond_the_list_are_empty(testing):
    rows, cols = testing.build_matrix([[1]], [[1], []], 3)
    assert rows.tolist() == [0, 0, 1, 2]
    assert cols.tolist() == [0, 1, 1, 1]


def test_guard_sees_the_request(testing, monkeypatch):
    monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", "1000")
    with pytest.raises(RuntimeError, match="build_matrix bitmap/COO buffers"):
        testing.build_matrix([[1, 2]] * 200, [[1]] * 10, 200)


@pytest.mark.parametrize(
    "n, n_items, n_patterns",
    [(300, 20, 40), (3000, 70, 200), (1500, 130, 17)],
    ids=["serial", "parallel", "parallel-few-patterns"],
)
def test_matches_reference(testing, threads, rng, n, n_items, n_patterns):
    transactions, patterns = random_case(rng, n, n_items, n_patterns)
    expected = reference_dense(transactions, patterns, n)
    for count in (1, 8):
        threads(count)
        rows, cols = testing.build_matrix(transactions, patterns, n)
        dense = dense_from_coo(rows, cols, expected.shape)
        np.testing.assert_array_equal(dense, expected.astype(int))


def pattern_blocks_ascend(rows, cols):
    """Each pattern's entries are one contiguous block with rows ascending."""
    seen = set()
    k = 0
    while k < len(cols):
        j = cols[k]
        end = k
        while end < len(cols) and cols[end] == j:
            end += 1
        if j in seen or np.any(np.diff(rows[k:end]) <= 0):
            return False
        seen.add(j)
        k = end
    return True


@pytest.mark.parametrize("n_patterns, parallel", [(100, False), (101, True)])
def test_serial_parallel_threshold(testing, threads, n_patterns, parallel):
    # 1000 rows x 100 patterns is the last serial size.
    n = 1000
    transactions = [[1 + (i % 7), 8 + (i % 3)] for i in range(n)]
    patterns = [[1 + (j % 7)] if j % 2 else [1 + (j % 7), 8 + (j % 3)] for j in range(n_patterns)]
    assert (n * n_patterns > SERIAL_MAX_PAIRS) == parallel
    threads(8)
    rows, cols = testing.build_matrix(transactions, patterns, n)
    expected = reference_dense(transactions, patterns, n)
    np.testing.assert_array_equal(dense_from_coo(rows, cols, expected.shape), expected.astype(int))
    # Serial order on both sides of the threshold: pattern-major, rows ascending.
    order = np.lexsort((rows, cols))
    np.testing.assert_array_equal(order, np.arange(len(rows)))


def test_thread_counts_give_the_serial_coo(testing, threads, rng):
    transactions, patterns = random_case(rng, 2500, 60, 300)
    expected = reference_dense(transactions, patterns, 2500)
    exp_cols, exp_rows = np.nonzero(expected.T)  # pattern-major, rows ascending
    for count in (1, 2, 8):
        threads(count)
        rows, cols = testing.build_matrix(transactions, patterns, 2500)
        np.testing.assert_array_equal(cols, exp_cols)
        np.testing.assert_array_equal(rows, exp_rows)


def test_thread_counts_give_one_csr(testing, threads, rng):
    transactions, patterns = random_case(rng, 2500, 60, 300)
    csr = []
    for count in (1, 2, 8):
        threads(count)
        rows, cols = testing.build_matrix(transactions, patterns, 2500)
        assert pattern_blocks_ascend(rows, cols)
        csr.append(testing.coo_to_csr_tuple(rows.tolist(), cols.tolist(), 2500, len(patterns)))
    for indptr, indices in csr[1:]:
        np.testing.assert_array_equal(indptr, csr[0][0])
        np.testing.assert_array_equal(indices, csr[0][1])


@pytest.mark.parametrize("csr", [False, True], ids=["coo", "csr"])
@pytest.mark.parametrize("fail_at", [0, 3, -1], ids=["first", "one", "every"])
def test_failure_inside_the_region_reaches_the_caller(testing, threads, fail_at, csr):
    # Five row blocks of 4,096 rows.
    n = 5 * 4096 - 100
    transactions = [[1, 2, 3]] * n
    patterns = [[1 + (j % 3)] for j in range(30)]
    threads(8)
    with pytest.raises(MemoryError):
        testing.build_matrix_failing(transactions, patterns, n, fail_at, csr)
    # The pool is still usable afterwards.
    rows, _ = testing.build_matrix(transactions, patterns, n)
    assert rows.size == n * 30


# Row blocks against the plain builder --------------------------------------------

BLOCK_ROWS = 4096


def assert_matches_plain(testing, threads, transactions, patterns, n):
    for csr in (False, True):
        expected = testing.reference_build_matrix(transactions, patterns, n, csr)
        for count in (1, 2, 3, 8):
            threads(count)
            got = testing.build_matrix(transactions, patterns, n, csr)
            for a, b in zip(got, expected):
                assert a.dtype == b.dtype == np.int32
                np.testing.assert_array_equal(a, b)


def raw_rows(rng, n, ids, per_row):
    """Unsorted rows over the given ids, some with a repeated item, an item
    <= 0 or the placeholder alone."""
    rows = []
    for i in range(n):
        r = rng.random()
        if r < 0.03:
            rows.append([-1])
            continue
        row = [int(x) for x in rng.choice(ids, per_row, replace=False)]
        if r < 0.1:
            row.append(row[0])
        elif r < 0.15:
            row.insert(1, int(rng.choice([0, -4])))
        rows.append(row)
    return rows


@pytest.mark.parametrize(
    "n_stored, n, ids, per_row, n_patterns",
    [
        # Few items per row, many named ones: the block bitmaps take more room
        # than the rows, so the writing pass builds them again.
        (7 * BLOCK_ROWS + 5, 7 * BLOCK_ROWS + 5, np.arange(1, 2501), 2, 1200),
        # Ids beyond the dense slot table.
        (5 * BLOCK_ROWS, 5 * BLOCK_ROWS, np.arange(1, 41) * 300_007, 6, 60),
        # Rows beyond the list are empty; rows beyond n are not read.
        (3 * BLOCK_ROWS, 6 * BLOCK_ROWS + 17, np.arange(1, 31), 5, 40),
        (6 * BLOCK_ROWS, 2 * BLOCK_ROWS + 9, np.arange(1, 31), 5, 40),
    ],
    ids=["bitmaps-rebuilt", "sparse-ids", "n-beyond-rows", "n-within-rows"],
)
def test_raw_rows_match_the_plain_builder(testing, threads, rng, n_stored, n, ids, per_row,
                                          n_patterns):
    transactions = raw_rows(rng, n_stored, ids, per_row)
    patterns = [[int(x) for x in rng.choice(ids, int(rng.integers(1, 4)), replace=False)]
                for _ in range(n_patterns)]
    patterns += [[int(ids[0]), int(ids[0])], [int(ids[-1]) + 1], [0], [-3, int(ids[1])], []]
    assert_matches_plain(testing, threads, transactions, patterns, n)
