import math
import os
import subprocess
import sys

import numpy as np
import pytest

TD_MEMBERS = ["nb_col", "all_edges", "col_min", "col_range", "is_cat_v", "is_int_v",
              "is_precoded_v", "cat_categories", "bn2id", "item_map", "item_col", "item_iu",
              "RIU", "item_twu", "bkey_stride", "transactions"]


def int_mask(p, integer=()):
    mask = np.zeros(p, np.uint8)
    mask[list(integer)] = 1
    return mask


def fixed(core, X, y, B, names=None, integer=(), **kw):
    return core.prepare_and_mine_l1_fixed_numeric(
        X, np.asarray(y), B, names, int_mask(X.shape[1], integer), **kw)


def general(core, X, y, B, names=None, integer=(), **kw):
    p = X.shape[1]
    return core.prepare_and_mine_l1(X, np.asarray(y), B, names, np.zeros(p, np.uint8),
                                    int_mask(p, integer), None, **kw)


def entropy(counts, total):
    p = np.asarray([c for c in counts if c > 0]) * (1.0 / total)
    return max(0.0, float(-(p * np.log(p)).sum()))


def item_ig(y, inside):
    """Gain of an item's rows; labels < 0 count in the row totals only."""
    y, inside = np.asarray(y), np.asarray(inside, bool)
    n, s = len(y), int(inside.sum())
    counts = lambda labels: np.bincount(labels[labels >= 0], minlength=y.max() + 1)
    return entropy(counts(y), n) - (s / n * entropy(counts(y[inside]), s)
                                    + (n - s) / n * entropy(counts(y[~inside]), n - s))


def coo(r):
    rows, cols = r.get_coo()
    return rows.tolist(), cols.tolist()


def pattern_keys(r):
    return [(p.items, p.utility, p.ig) for p in r.patterns]


def same_result(a, b):
    """Equal bit for bit: repr tells NaN from NaN alike and -0.0 from 0.0."""
    assert repr(pattern_keys(a)) == repr(pattern_keys(b))
    assert coo(a) == coo(b)
    for member in TD_MEMBERS:
        assert repr(getattr(a.td, member)) == repr(getattr(b.td, member)), member
    assert a.original_feature_names == b.original_feature_names
    assert repr(a.original_feature_scores) == repr(b.original_feature_scores)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_worked_example(core, dtype):
    X = np.array([[10.0], [20.0], [30.0], [40.0]], dtype)
    y = [0, 0, 1, 1]
    r = fixed(core, X, y, 3, ["x"])
    assert [p.items for p in r.patterns] == [[3], [2], [1]]
    assert [p.utility for p in r.patterns] == [2.0, 2 / 3, 1 / 3]
    assert r.patterns[0].ig == math.log(2)
    assert r.patterns[1].ig == pytest.approx(item_ig(y, [0, 1, 0, 0]), abs=1e-15)
    assert r.patterns[2].ig == pytest.approx(item_ig(y, [1, 0, 0, 0]), abs=1e-15)
    # Row-major; 20 equals the first inner edge and falls into the bin above.
    assert coo(r) == ([0, 1, 2, 3], [2, 1, 0, 0])
    td = r.td
    assert td.item_map == {1: "x=[10.000,20.000]", 2: "x=[20.000,30.000]", 3: "x=[30.000,40.000]"}
    assert td.all_edges == [[0.0, 1 / 3, 2 / 3, 1.0]] and td.nb_col == [3]
    assert (td.col_min, td.col_range, td.bkey_stride) == ([10.0], [30.0], 10000)
    assert td.bn2id == {10000: 1, 20000: 2, 30000: 3}
    assert td.RIU == td.item_twu == [1 / 3, 2 / 3, 2.0]
    assert td.item_iu == [1 / 3, 2 / 3, 1.0] and td.item_col == [0, 0, 0]
    assert (td.transactions, td.is_cat_v, td.is_int_v, td.is_precoded_v, td.cat_categories) == (
        [], [False], [False], [False], [[]])
    assert r.original_feature_names == [] and r.adaptive_cols == []


@pytest.mark.parametrize("B", [1, 0, -1, -5])
def test_bin_count_below_two_is_refused(core, B):
    with pytest.raises(ValueError, match=r"^B must be >= 2 for fixed-B L1 hotpath$"):
        fixed(core, np.ones((4, 1)), [0, 0, 1, 1], B)


def seeded_table(seed, n=500):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 3, n)
    X = np.empty((n, 7))
    X[:, 0] = rng.normal(size=n) + 0.6 * y
    X[:, 1] = rng.integers(0, 12, n) + y        # integer column
    X[:, 2] = rng.normal(size=n) - y
    X[:, 3] = 7.0                                # constant: no item
    X[:, 4] = np.nan                             # no finite value
    X[:, 5] = rng.integers(0, 3, n) * 2.5 - y    # few distinct values
    X[:, 6] = rng.exponential(size=n) * (1 + y)
    X[rng.random(n) < 0.05, 0] = np.nan
    X[rng.random(n) < 0.05, 2] = np.inf
    X[rng.random(n) < 0.05, 6] = -np.inf
    return X, y


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("B", [2, 5, 40])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_equals_the_general_path(core, seed, B, dtype):
    X, y = seeded_table(seed)
    X = X.astype(dtype)
    names = list("abcdefg")
    kw = dict(names=names, integer=[1], K=1000, compute_original_scores=True)
    r = fixed(core, X, y, B, **kw)
    g = general(core, X, y, B, **kw)
    assert pattern_keys(r) == pattern_keys(g)
    for member in TD_MEMBERS:
        assert getattr(r.td, member) == getattr(g.td, member), member
    # Both store the normalised item scores in item_iu. Where they differ: a
    # column without a finite value has no original-feature entry here, and
    # the COO pair is row-major here, pattern-major in the general path.
    kept = [k for k, name in enumerate(g.original_feature_names) if name != "e"]
    assert r.original_feature_names == [g.original_feature_names[k] for k in kept]
    assert r.original_feature_scores == [g.original_feature_scores[k] for k in kept]
    rows, cols = coo(r)
    assert sorted(zip(cols, rows)) == list(zip(*coo(g)[::-1]))
    # Rows ascending, within a row the source columns ascending.
    source = [r.td.item_col[r.patterns[c].items[0] - 1] for c in cols]
    assert list(zip(rows, source)) == sorted(zip(rows, source))
    # The record serves test-row binning: the training rows give the same matrix.
    t_rows, t_cols = core.build_test_matrix(X.astype(np.float64), r.td, None, r.patterns)
    assert sorted(zip(t_rows.tolist(), t_cols.tolist())) == sorted(zip(rows, cols))


def test_column_kinds_in_the_record(core):
    X, y = seeded_table(3)
    r = fixed(core, X, y, 4, names=list("abcdefg"), integer=[1], compute_original_scores=True)
    td = r.td
    # Constant column: one degenerate bin of the scaled values, no item.
    assert (td.col_min[3], td.col_range[3], td.nb_col[3]) == (7.0, 1.0, 1)
    assert td.all_edges[3] == [0.0, 1e-9]
    # No finite value: no bins, edges {0, 1}, no item, no original-feature entry.
    assert (td.col_min[4], td.col_range[4], td.nb_col[4]) == (0.0, 1.0, 0)
    assert td.all_edges[4] == [0.0, 1.0]
    assert {td.item_col[i] for i in range(len(td.item_col))} == {0, 1, 2, 5, 6}
    assert r.original_feature_names == ["a", "b", "c", "d", "f", "g"]
    # Integer column: raw edges, unscaled, labels with 3 decimals.
    assert (td.col_min[1], td.col_range[1], td.is_int_v) == (0.0, 1.0, [False, True] + [False] * 5)
    lo, hi = td.all_edges[1][0], td.all_edges[1][1]
    assert td.item_map[td.bn2id[10000 + 1]] == f"b=[{lo:.3f},{hi:.3f}]"
    assert r.original_feature_scores[3] == 0.0  # the constant column


def test_original_feature_score(core):
    x = np.array([1.0, 2, 3, 4, 5, 6, np.nan, 8])
    y = np.array([0, 0, 1, 0, 1, 1, 1, 1])
    r = fixed(core, x[:, None], y, 2, names=["v"], compute_original_scores=True)
    # Two bins split at the median (4) of the finite values; the NaN row
    # weighs in H(Y) only.
    codes = np.array([0, 0, 0, 1, 1, 1, -1, 1])
    n = len(y)
    h_y = entropy(np.bincount(y), n)
    cond = sum((codes == c).sum() / n * entropy(np.bincount(y[codes == c]), (codes == c).sum())
               for c in (0, 1))
    assert r.original_feature_names == ["v"]
    assert r.original_feature_scores == [pytest.approx(h_y - cond, abs=1e-15)]


def test_negative_correlation_favours_the_lowest_bin(core):
    x = np.arange(12, dtype=float)
    y = (x < 4).astype(int)
    td = fixed(core, x[:, None], y, 3, names=["v"]).td
    assert td.RIU[0] == max(td.RIU) and td.item_map[1].startswith("v=[0.000,")
    assert td.item_iu[0] == 1.0


@pytest.mark.parametrize("names, expected", [
    (None, ["col0", "col1"]),
    (["a"], ["a", "col1"]),
    (["", "b", "c"], ["col0", "b"]),
    (["", "b"], ["", "b"]),
])
def test_column_names(core, names, expected):
    X = np.array([[0.0, 3.0], [1.0, 2.0], [2.0, 1.0], [3.0, 0.0]])
    r = fixed(core, X, [0, 0, 1, 1], 2, names, compute_original_scores=True)
    assert r.original_feature_names == expected
    assert {label.split("=")[0] for label in r.td.item_map.values()} == set(expected)


def test_labels(core):
    X = np.array([[10.0], [20.0], [30.0], [40.0]])
    # A negative label counts in support and RIU but in no class count.
    r = fixed(core, X, [-1, 0, 1, 1], 3)
    by_item = {p.items[0]: p for p in r.patterns}
    assert r.td.RIU == [1 / 3, 2 / 3, 2.0]
    assert by_item[1].ig == pytest.approx(item_ig([-1, 0, 1, 1], [1, 0, 0, 0]), abs=1e-15)
    # Count tables follow the distinct labels, so a huge label costs nothing.
    huge = fixed(core, X, [0, 0, 10**9, 10**9], 3)
    assert pattern_keys(huge) == pattern_keys(fixed(core, X, [0, 0, 1, 1], 3))
    with pytest.raises(ValueError, match="2147483647"):
        fixed(core, X, [0, 0, 1, 2**31 - 1], 3)


def test_no_item_and_no_pattern(core):
    X = np.array([[1.0, np.nan], [1.0, np.inf], [1.0, np.nan], [1.0, -np.inf]])
    r = fixed(core, X, [0, 1, 0, 1], 3)
    assert r.patterns == [] and coo(r) == ([], []) and r.td.RIU == []
    # A gate above every gain keeps nothing but still fills the record.
    X = np.arange(20, dtype=float)[:, None]
    r = fixed(core, X, (X[:, 0] > 9).astype(int), 4, G=10.0)
    assert r.patterns == [] and coo(r) == ([], [])
    assert len(r.td.RIU) == 4 and r.td.item_twu == r.td.RIU and sum(r.td.RIU) > 0


def test_equal_riu_ties(core):
    rng = np.random.default_rng(0)
    y = rng.integers(0, 2, 60)
    col = rng.normal(size=60) + y
    X = np.stack([col, col], axis=1)
    one = fixed(core, X, y, 4, K=1)
    per_col = one.td.nb_col[0]
    top = int(np.argmax(one.td.RIU[:per_col])) + 1
    # Equal RIU: the higher id is tried first and takes the last slot.
    assert [p.items for p in one.patterns] == [[top + per_col]]
    # Equal utilities are listed by ascending id.
    two = fixed(core, X, y, 4, K=2)
    assert [p.items for p in two.patterns] == [[top], [top + per_col]]


def test_timeout_during_column_preparation(core):
    X = np.random.default_rng(1).normal(size=(2000, 64))
    y = (X[:, 0] > 0).astype(int)
    with pytest.raises(RuntimeError,
                       match=r"^dalmek_timeout: fixed-B L1 column preparation exceeded timeout_s$"):
        fixed(core, X, y, 5, timeout_s=1e-9)
    for timeout in (0.0, -1.0, math.inf, 1e300):
        assert fixed(core, X, y, 5, timeout_s=timeout).patterns


def large_table(n=9000, p=9, seed=5):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 4, n)
    X = rng.normal(size=(n, p)) + 0.3 * y[:, None] * rng.normal(size=p)
    X[:, 2] = rng.integers(0, 50, n)
    X[rng.random((n, p)) < 0.01] = np.nan
    return X, y


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_identical_at_any_thread_count(core, dtype):
    X, y = large_table()
    X = X.astype(dtype)
    before = core.openmp_get_max_threads()
    try:
        results = []
        for threads in (1, 2, 8, 8):
            core.openmp_set_num_threads(threads)
            results.append(fixed(core, X, y, 7, integer=[2], K=25, compute_original_scores=True))
    finally:
        core.openmp_set_num_threads(before)
    for other in results[1:]:
        same_result(results[0], other)
    # Above 4096 rows the scan runs in blocks; the serial general path agrees.
    g = general(core, X, y, 7, integer=[2], K=25)
    assert pattern_keys(results[0]) == pattern_keys(g)
    assert results[0].td.RIU == g.td.RIU
    rows, cols = coo(results[0])
    assert sorted(zip(cols, rows)) == list(zip(*coo(g)[::-1]))


def test_float32_and_float64_agree_on_float32_data(core):
    X, y = large_table(n=3000)
    X32 = X.astype(np.float32)
    same_result(fixed(core, X32, y, 6, K=30), fixed(core, X32.astype(np.float64), y, 6, K=30))


def awkward_table(seed, dtype=np.float64, n=700):
    """Columns that bin differently: ties, signed zeros, subnormals, a range
    beyond the type (beyond the doubles in float64), a range below 1e-15,
    many distinct values."""
    rng = np.random.default_rng(seed)
    info = np.finfo(dtype)
    y = rng.integers(-1, 3, n)
    X = np.empty((n, 9))
    X[:, 0] = np.round(rng.normal(size=n) + 0.5 * y, 1)      # heavy ties
    X[:, 1] = rng.choice([0.0, -0.0, 1.0], n)                 # signed zeros
    X[:, 2] = rng.integers(0, 40, n) * info.smallest_subnormal * (1 + y)
    X[:, 3] = rng.choice([-info.max, 0.0, info.max], n)
    X[:, 4] = 1.0 + np.clip(y + rng.integers(0, 2, n), 0, 3) * 2.0**-52  # range < 1e-15
    X[:, 5] = rng.normal(size=n) * (1 + y)                    # all distinct
    X[:, 6] = -0.0                                            # constant -0.0
    X[:, 7] = np.inf                                          # no finite value
    X[:, 8] = rng.integers(-3, 30, n) + y                     # integer column
    X[rng.random(n) < 0.03, 5] = np.nan
    X[rng.random(n) < 0.03, 0] = -np.inf
    return X.astype(dtype), y


@pytest.mark.parametrize("table", [seeded_table, awkward_table])
@pytest.mark.parametrize("B", [2, 7, 40, 300])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_column_preparation_equals_the_plain_rules(core, testing, table, B, dtype):
    X, y = table(B, dtype) if table is awkward_table else table(B)
    X = X.astype(dtype)
    integer = [1] if table is seeded_table else [8]
    mask = int_mask(X.shape[1], integer)
    for scores in (False, True):
        r = fixed(core, X, y, B, integer=integer, K=1000, compute_original_scores=scores)
        p = testing.l1_fixed_plain(X, np.asarray(y), B, [], mask, K=1000,
                                   compute_original_scores=scores)
        same_result(r, p)
        assert r.patterns


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_plain_rules_agree_at_any_thread_count(core, testing, dtype):
    X, y = large_table()
    X = X.astype(dtype)
    mask = int_mask(X.shape[1], [2])
    plain = testing.l1_fixed_plain(X, y, 7, [], mask, K=25, compute_original_scores=True)
    before = core.openmp_get_max_threads()
    try:
        for threads in (1, 2, 8):
            core.openmp_set_num_threads(threads)
            r = fixed(core, X, y, 7, integer=[2], K=25, compute_original_scores=True)
            same_result(r, plain)
    finally:
        core.openmp_set_num_threads(before)


def test_repeated_sum_is_the_row_loop_sum(testing):
    rng = np.random.default_rng(3)
    count = 300_000
    # 1 + 2^-35 and 0.75 + 2^-37 reach, within the count, the sums at which
    # every addition is a tie (rounded to even).
    qs = [1.0, 0.5, 0.1, 1 / 3, 0.7, 1e-5, 2.0**-40 * 3, 1 + 2.0**-30, 1 + 2.0**-35,
          0.75 + 2.0**-37, 1e-300, *rng.random(6)]
    for q in qs:
        prefix = np.cumsum(np.full(count, q))  # one addition after the other
        for k in [0, 1, 2, 3, 7, 1000, 4097, 65536, 123457, 131073, 262145, 270001, count]:
            expected = prefix[k - 1] if k else 0.0
            assert testing.l1_repeated_sum(q, k) == expected, (q, k)


def test_binding_checks(core):
    X = np.array([[10.0], [20.0], [30.0], [40.0]])
    y = np.array([0, 0, 1, 1])
    mask = np.zeros(1, np.uint8)
    call = core.prepare_and_mine_l1_fixed_numeric
    assert call.__doc__.splitlines()[-1] == "Fast fixed-B dense numeric L=1 hot path."
    cases = [
        ((X[:, 0], y, 3, None, mask), "X_num must be 2-D, got 1-D"),
        ((X[:0], y[:0], 3, None, mask), "X_num has 0 rows"),
        ((X, y[:3], 3, None, mask), "y length 3 does not match expected 4"),
        ((X, y[:, None], 3, None, mask), "y must be 1-D, got 2-D"),
        ((X, y, 3, None, np.zeros((1, 1), np.uint8)), "is_int must be 1-D, got 2-D"),
        ((X, y, 3, None, np.uint8(0)), "is_int must be 1-D, got 0-D"),
        ((X, y, 3, [b"\xff"], mask), "not valid UTF-8"),
    ]
    for args, text in cases:
        with pytest.raises(ValueError, match=text):
            call(*args)
    with pytest.raises(ValueError, match=r"^K \(topK\) must be > 0, got 0$"):
        call(X, y, 3, None, mask, K=0)
    with pytest.raises(ValueError, match=r"^G must be >= 0, got "):
        call(X, y, 3, None, mask, G=-1.0)
    with pytest.raises(TypeError):
        call(X.tolist(), y, 3, None, mask)
    # Integer input runs the float64 variant; a non-contiguous array is copied.
    assert pattern_keys(call(X.astype(np.int64), y, 3, None, mask)) == pattern_keys(
        call(X, y, 3, None, mask))
    wide = np.asfortranarray(np.hstack([X, X[::-1]]).astype(np.float32))
    assert pattern_keys(call(wide, y, 3, None, mask)) == pattern_keys(
        call(np.ascontiguousarray(wide), y, 3, None, mask))


def test_integer_mask_is_read_through_its_stride(core):
    x = np.array([3.0, 3.0, 7.0, 7.0, 7.0, 11.0])
    X = np.stack([x, x], axis=1)
    y = [0, 0, 0, 1, 1, 1]
    strided = np.array([0, 9, 1, 9], np.uint8)[::2]  # [0, 1]
    r = core.prepare_and_mine_l1_fixed_numeric(X, np.asarray(y), 2, ["a", "b"], strided)
    assert r.td.is_int_v == [False, True]
    assert r.td.all_edges[1] == [3.0, 7.0, 11.0]
    assert "b=[3.000,7.000]" in r.td.item_map.values()
    # A mask shorter than the columns counts as 0 beyond its end.
    short = core.prepare_and_mine_l1_fixed_numeric(X, np.asarray(y), 2, None, np.ones(1, np.uint8))
    assert short.td.is_int_v == [True, False]


def test_bin_keys_that_would_not_fit_are_refused(core):
    n = 300_001
    X = np.arange(n, dtype=float)[:, None]
    with pytest.raises(ValueError, match=r"column 0 \('big'\) has too many bins"):
        fixed(core, X, np.arange(n) % 2, 300_000, names=["big"])


OOM_SCRIPT = """
import resource
import numpy as np
import _dalmek_core as core
core.openmp_set_num_threads(1)  # no thread stacks under the limit
n = 4_000_000
X = np.random.default_rng(0).normal(size=(n, 1))
y = (X[:, 0] > 0).astype(np.int64)
mask = np.zeros(1, np.uint8)
vm = [int(line.split()[1]) * 1024 for line in open("/proc/self/status")
      if line.startswith("VmSize:")][0]
resource.setrlimit(resource.RLIMIT_AS, (vm + 48 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    core.prepare_and_mine_l1_fixed_numeric(X, y, 4, None, mask)
except MemoryError as e:
    print(e)
print(len(core.prepare_and_mine_l1_fixed_numeric(X[:100], y[:100], 4, None, mask).patterns))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime cannot start under an address-space limit")
def test_exhausted_allocation_gives_memory_error(core):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(core.__file__))
    out = subprocess.run([sys.executable, "-c", OOM_SCRIPT], env=env, capture_output=True,
                         text=True, check=True).stdout
    assert out.splitlines() == ["DALMEK native OOM during fixed numeric prepare_and_mine_l1", "4"]
