"""Adaptive bin selection: the stratified, seeded row sample (against a
plain-Python MT19937-64 and shuffle), the per-column elbow choice on it, the
pre-coded matrix, the parallel regions and the binding's checks."""
import ast
import math
import os
import resource
import subprocess
import sys
import textwrap

import numpy as np
import pytest

M64 = (1 << 64) - 1
INT32_MAX = 2**31 - 1


class MT19937_64:
    """The published 64-bit Mersenne Twister, standard seeding and tempering."""

    def __init__(self, seed):
        self.mt = [seed & M64]
        for i in range(1, 312):
            prev = self.mt[-1]
            self.mt.append((6364136223846793005 * (prev ^ (prev >> 62)) + i) & M64)
        self.index = 312

    def _twist(self):
        mt = self.mt
        for i in range(312):
            x = (mt[i] & 0xFFFFFFFF80000000) | (mt[(i + 1) % 312] & 0x7FFFFFFF)
            mt[i] = mt[(i + 156) % 312] ^ (x >> 1) ^ (0xB5026F5AA96619E9 if x & 1 else 0)
        self.index = 0

    def __call__(self):
        if self.index == 312:
            self._twist()
        x = self.mt[self.index]
        self.index += 1
        x ^= (x >> 29) & 0x5555555555555555
        x ^= (x << 17) & 0x71D67FFFEDA60000
        x ^= (x << 37) & 0xFFF7EEE000000000
        x ^= x >> 43
        return x & M64


def draw(gen, d):
    r = d + 1
    mask = (1 << (r - 1).bit_length()) - 1
    while True:
        v = gen() & mask
        if v < r:
            return v


def sample_ref(labels, n_cls, frac, seed):
    f = frac if math.isfinite(frac) and frac > 0 else 1.0
    f = min(f, 1.0)
    if not labels:
        return []
    if f >= 1.0:
        return list(range(len(labels)))
    n_groups = max(n_cls, 1)
    groups = {}
    for i, label in enumerate(labels):
        groups.setdefault(label if 0 <= label < n_groups else n_groups, []).append(i)
    sample = []
    for g in sorted(groups):
        rows = groups[g]
        m = len(rows)
        k = min(max(math.ceil(m * f), 1), m)
        gen = MT19937_64((seed + 0x9E3779B97F4A7C15 + g * 0xBF58476D1CE4E5B9) & M64)
        for q in range(m - 1):  # the whole group, as written
            j = draw(gen, m - 1 - q)
            if j:
                rows[q], rows[q + j] = rows[q + j], rows[q]
        sample += rows[:k]
    return sorted(sample)


def test_reference_generator_is_mt19937_64():
    gen = MT19937_64(5489)
    for _ in range(9999):
        gen()
    assert gen() == 9981545732273789042


MIXED = [3, 0, 1, 0, -1, 2, 1, 0, 7, 0, 1, 2, 0, 0, 9, 1, 0, 2, 1, 0, -5, 1, 0, 0, 1]


@pytest.mark.parametrize(
    "labels, n_cls, frac, seed",
    [
        (MIXED, 3, 0.5, 42),
        (MIXED, 3, 0.3, 0),
        (MIXED, 3, 0.5, M64),  # seed arithmetic wraps modulo 2^64
        (MIXED, 0, 0.5, 42),  # one class group (label 0), the rest together
        (MIXED, 1, 0.7, 7),
        (MIXED, INT32_MAX, 0.5, 42),  # only the labels present get groups
        (MIXED, 3, 1e-300, 1),
        (MIXED, 3, 5e-324, 1),
        ([0] * 700 + [1] * 300, 2, 0.25, 42),  # more than one generator state block
        ([4], 2, 0.5, 3),
    ],
)
def test_sample_matches_reference(testing, labels, n_cls, frac, seed):
    assert testing.stratified_adaptive_rows(labels, n_cls, frac, seed) == sample_ref(
        list(labels), n_cls, frac, seed
    )


def test_sample_worked_example(testing):
    # Groups 0: 10 rows -> 5, 1: 7 -> 4, 2: 3 -> 2, remainder (3, -1, 7, 9, -5): 5 -> 3.
    sample = testing.stratified_adaptive_rows(MIXED, 3, 0.5, 42)
    assert sample == [1, 2, 4, 5, 8, 10, 13, 14, 15, 16, 17, 18, 19, 23]
    counts = {}
    for r in sample:
        g = MIXED[r] if 0 <= MIXED[r] < 3 else 3
        counts[g] = counts.get(g, 0) + 1
    assert counts == {0: 5, 1: 4, 2: 2, 3: 3}


@pytest.mark.parametrize("frac", [1.0, 1.5, 0.0, -0.5, math.nan, math.inf, -math.inf])
def test_fraction_outside_open_unit_interval_takes_every_row(testing, frac):
    assert testing.stratified_adaptive_rows(MIXED, 3, frac, 42) == list(range(len(MIXED)))


def test_tiny_fraction_takes_one_row_per_group_and_seed_moves_rows_not_counts(testing):
    labels = [0] * 5 + [1] * 3 + [7] * 2
    one_each = testing.stratified_adaptive_rows(labels, 2, 1e-9, 42)
    assert [labels[r] for r in one_each] == [0, 1, 7]
    by_seed = {seed: testing.stratified_adaptive_rows(labels, 2, 0.5, seed) for seed in range(6)}
    for sample in by_seed.values():
        assert [sum(labels[r] == g for r in sample) for g in (0, 1, 7)] == [3, 2, 1]
    assert len({tuple(s) for s in by_seed.values()}) > 1
    assert testing.stratified_adaptive_rows([], 2, 0.5, 42) == []


def make_data(n, p, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = (X[:, 0] + 0.5 * X[:, 1] + rng.normal(scale=0.7, size=n) > 0).astype(np.int64)
    y[::17] = 2
    X[::11, 1] = np.nan
    X[::13, 2] = np.inf
    return X, y


def expected_codes(X, cols, num_col_indices):
    out = np.full((X.shape[0], len(cols)), -1, dtype=np.int32)
    for c, (col, j) in enumerate(zip(cols, num_col_indices)):
        v = X[:, j]
        finite = np.isfinite(v)
        t = np.searchsorted(np.asarray(col.edges[1:-1]), v[finite], side="right")
        out[finite, c] = np.maximum(np.minimum(t, col.chosen_b - 1), 0)
    return out


CANDIDATES = [2, 3, 5, 8, 13]


def test_columns_follow_the_elbow_rule_on_the_sample(core, testing):
    X, y = make_data(300, 5)
    is_cat = np.array([0, 0, 1], dtype=np.uint8)  # shorter than p: columns 3, 4 numeric
    r = core.select_adaptive_bins(X, y, 3, None, is_cat, CANDIDATES, 0.05, 0.4, 42)
    assert (r.n_rows, r.n_num_cols, r.num_col_indices) == (300, 4, [0, 1, 3, 4])
    rows = testing.stratified_adaptive_rows(y.tolist(), 3, 0.4, 42)
    for col, j in zip(r.cols, r.num_col_indices):
        chosen, edges, gains = testing.elbow_stop_nb_cpp(
            X[rows, j].tolist(), y[rows].tolist(), 3, CANDIDATES, 0.05
        )
        assert (col.chosen_b, col.edges, col.ig_scores) == (chosen, edges, gains)
    assert len({c.chosen_b for c in r.cols}) > 1
    assert np.array_equal(r.get_X_codes(), expected_codes(X, r.cols, r.num_col_indices))
    assert np.array_equal(r.get_X_codes_col(1), r.get_X_codes()[:, 1])


def test_worked_example_with_fraction_half_and_seed_42(core):
    # Each class gives 5 of its 10 rows: 0, 5, 6, 7, 9 and 11, 13, 14, 17, 18.
    x = np.arange(20.0) ** 2
    y = np.array([0] * 10 + [1] * 10)
    r = core.select_adaptive_bins(x[:, None], y, 2, None, np.zeros(1, np.uint8), [2, 4], 0.05,
                                  0.5, 42)
    col = r.cols[0]
    # Linear-interpolation edges of the sampled 0, 25, 36, 49, 81, 121, 169,
    # 196, 289, 324 for 4 bins, e.g. 36 + 0.25 * (49 - 36).
    assert (col.chosen_b, col.edges) == (4, [0.0, 39.25, 101.0, 189.25, 324.0])
    # 2 bins by nearest rank cut at 81: four 0s below, one 0 and five 1s above.
    h = -(1 / 6 * math.log2(1 / 6) + 5 / 6 * math.log2(5 / 6))
    assert col.ig_scores[0] == pytest.approx(1 - 0.6 * h, abs=1e-11)
    assert len(col.ig_scores) == 2 and col.ig_scores[1] > 1.05 * col.ig_scores[0]


def test_code_boundaries(core):
    # 21 finite values give the edges 0, 5, 10, 15, 20 for 4 bins: values on
    # an inner edge go up, the maximum stays in the last bin, non-finite -1.
    x = np.concatenate([np.arange(21.0), [np.nan, np.inf, -np.inf]])
    y = (np.arange(24) >= 10).astype(np.int64)
    r = core.select_adaptive_bins(x[:, None], y, 2, None, np.zeros(1, np.uint8), [4], 0.0)
    assert (r.cols[0].chosen_b, r.cols[0].edges) == (4, [0.0, 5.0, 10.0, 15.0, 20.0])
    assert r.get_X_codes_col(0).tolist() == [0] * 5 + [1] * 5 + [2] * 5 + [3] * 6 + [-1] * 3


def test_single_bin_and_no_numeric_column(core):
    X, y = make_data(50, 3)
    one = core.select_adaptive_bins(X, y, 3, None, np.zeros(3, np.uint8), [1], 0.05)
    codes = one.get_X_codes()
    assert [c.chosen_b for c in one.cols] == [1, 1, 1]
    assert set(codes[np.isfinite(X)].tolist()) == {0}
    assert set(codes[~np.isfinite(X)].tolist()) == {-1}
    none = core.select_adaptive_bins(X, y, 3, ["a", "b", "c"], np.ones(3, np.uint8), [2], 0.05)
    assert (none.cols, none.num_col_indices, none.n_num_cols) == ([], [], 0)
    assert none.get_X_codes().shape == (50, 0)


def result_key(r):
    return (
        [(c.chosen_b, c.edges, c.ig_scores) for c in r.cols],
        r.num_col_indices,
        r.get_X_codes().tobytes(),
    )


def test_same_result_for_any_thread_count_and_run(core, threads):
    X, y = make_data(5000, 6)  # above 4096 rows: the coding loop runs in parallel
    keys = []
    for t in (1, 2, 8):
        threads(t)
        for _ in range(2):
            keys.append(result_key(core.select_adaptive_bins(X, y, 3, None, np.zeros(0, np.uint8),
                                                             CANDIDATES, 0.05, 0.3, 9)))
    assert all(k == keys[0] for k in keys)
    r = core.select_adaptive_bins(X, y, 3, None, np.zeros(0, np.uint8), CANDIDATES, 0.05, 0.3, 9)
    assert np.array_equal(r.get_X_codes(), expected_codes(X, r.cols, r.num_col_indices))


def test_huge_class_count_costs_nothing(core):
    X, y = make_data(200, 3)
    y = (y == 1).astype(np.int64)
    small = core.select_adaptive_bins(X, y, 2, None, np.zeros(3, np.uint8), CANDIDATES, 0.05, 0.5)
    huge = core.select_adaptive_bins(X, y, INT32_MAX, None, np.zeros(3, np.uint8), CANDIDATES,
                                     0.05, 0.5)
    assert result_key(small) == result_key(huge)


@pytest.mark.parametrize(
    "change, error, text",
    [
        (dict(X_num=np.zeros(4)), ValueError, "X_num must be 2-D, got 1-D"),
        (dict(X_num=np.zeros((0, 2))), ValueError, "X_num has 0 rows"),
        (dict(y=np.zeros(3, np.int64)), ValueError, "y length 3 does not match expected 4"),
        (dict(y=np.zeros((4, 1), np.int64)), ValueError, "y must be 1-D, got 2-D"),
        (dict(candidates=[]), ValueError, "candidates must be non-empty"),
        (dict(candidates=[2, 0]), ValueError, "candidates must be >= 1, got 0"),
        (dict(candidates=(2, 4)), TypeError, None),
        (dict(candidates=[2.5]), RuntimeError, None),
        (dict(col_names=["a", 3]), RuntimeError, None),
        (dict(n_cls=0), ValueError, "n_cls must be >= 1, got 0"),
        (dict(adaptive_binning_sample_random_state=-1), TypeError, None),
    ],
)
def test_argument_errors(core, change, error, text):
    args = dict(X_num=np.zeros((4, 2)), y=np.zeros(4, np.int64), n_cls=2, col_names=None,
                is_cat=np.zeros(2, np.uint8), candidates=[2, 4], ratio=0.05)
    args.update(change)
    with pytest.raises(error) as info:
        core.select_adaptive_bins(**args)
    if text is not None:
        assert str(info.value) == text


def test_code_matrix_is_weighed_against_the_budget(core, monkeypatch):
    X, y = make_data(100, 3)
    monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", "1000")
    with pytest.raises(MemoryError) as info:
        core.select_adaptive_bins(X, y, 3, None, np.zeros(3, np.uint8), [2], 0.05)
    message = str(info.value)
    assert message.startswith("DALMEK native OOM guard: refusing allocation/request of ")
    assert "select_adaptive_bins_cpp X_codes_flat_int32(n=100, n_num_cols=3)" in message
    # No numeric column asks for 0 bytes, which always passes.
    core.select_adaptive_bins(X, y, 3, None, np.ones(3, np.uint8), [2], 0.05)



# A candidate count far beyond the rows asks for as many edges; they are
# weighed before they are made (both the elbow rule and its small-sample rule).
@pytest.mark.parametrize("rows", [5, 40])
@pytest.mark.parametrize("fused", [False, True])
def test_edges_of_a_huge_candidate_are_weighed_against_the_budget(core, monkeypatch, rows, fused):
    X, y = make_data(rows, 3)
    zeros = np.zeros(3, np.uint8)
    monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", "10000000")
    with pytest.raises(MemoryError) as info:
        if fused:
            core.prepare_and_mine_l1_adaptive(X, y, None, zeros, zeros, None, [2**22], 0.05)
        else:
            core.select_adaptive_bins(X, y, 3, None, zeros, [2**22], 0.05)
    assert "elbow_stop_nb_cpp edges(nb=4194304)" in str(info.value)


HUGE_CANDIDATE = textwrap.dedent(
    """
    import os, resource, sys
    import numpy as np
    import _dalmek_core as core

    # The guard reads the address-space limit, not this one: no budget, yet a
    # run that made the huge count's edges would fail rather than fill memory.
    # (The sanitizer's shadow mappings alone exceed it.)
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_DATA, (4 << 30, resource.RLIM_INFINITY))
    core.openmp_set_num_threads(1)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 6))
    y = (X.sum(axis=1) > 0).astype(np.int64)
    zeros = np.zeros(6, np.uint8)
    # Every column's two bins gain something, so a huge stop ratio keeps them
    # after scoring the huge count (a zero gain would take it, edges and all).
    candidates = [2, int(sys.argv[2])]
    if sys.argv[1] == "select":
        cols = core.select_adaptive_bins(X, y, 2, None, zeros, candidates, 1e9).cols
    else:
        cols = core.prepare_and_mine_l1_adaptive(X, y, None, zeros, zeros, None, candidates,
                                                 1e9).adaptive_cols
    print(repr([(c.chosen_b, c.edges, c.ig_scores) for c in cols]))
    """
)


def run_huge_candidate(entry, candidate, timeout):
    env = {k: v for k, v in os.environ.items() if k != "DALMEK_MAX_NATIVE_BYTES"}
    env["PYTHONPATH"] = os.pathsep.join([p for p in sys.path if p] + [env.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, "-c", HUGE_CANDIDATE, entry, str(candidate)], env=env,
                         capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout


# Without a budget nothing refuses a candidate of 2**31 - 1 on 200 rows; it is
# scored as every count from 199 rows up is (one bin per distinct value), in
# steps of the rows: six columns on one thread took 40 s when a candidate c
# took c + 1 steps.
@pytest.mark.skipif(resource.getrlimit(resource.RLIMIT_AS)[0] != resource.RLIM_INFINITY,
                    reason="an address-space limit is a budget")
@pytest.mark.parametrize("entry", ["select", "fused"])
def test_huge_candidate_without_a_budget_scores_in_steps_of_the_rows(entry):
    huge = run_huge_candidate(entry, INT32_MAX, timeout=20)
    assert huge == run_huge_candidate(entry, 199, timeout=20)
    cols = ast.literal_eval(huge)
    assert [c[0] for c in cols] == [2] * 6 and all(len(c[2]) == 2 for c in cols)
    assert all(c[2][1] > c[2][0] > 0 for c in cols)


FAILING_COLUMN = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    import _dalmek_core as core

    def select(X, y, candidates, ratio):
        return core.select_adaptive_bins(X, y, 2, None, np.zeros(6, np.uint8), candidates, ratio)

    def fused(X, y, candidates, ratio):
        zeros = np.zeros(6, np.uint8)
        return core.prepare_and_mine_l1_adaptive(X, y, None, zeros, zeros, None, candidates, ratio)

    run = {"select": select, "fused": fused}[sys.argv[1]]
    core.openmp_set_num_threads(8)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(400, 6))
    y = (X.sum(axis=1) > 0).astype(np.int64)
    X[5:, 3] = np.nan  # 5 finite values: the small-sample rule takes the middle candidate
    # The middle candidate's percentile edges would need 16 GiB; the other
    # columns stop after the first two candidates.
    candidates = [2, 3, 2**31 - 1, 4, 5]
    with open("/proc/self/status") as status:
        vm = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + (2 << 30), resource.RLIM_INFINITY))
    try:
        run(X, y, candidates, 1e9)
    except MemoryError as e:
        print("MemoryError:", e)
    r = run(X, y, [2], 0.05)
    print("after:", [c.chosen_b for c in (r.cols if hasattr(r, "cols") else r.adaptive_cols)])
    """
)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator aborts rather than throw std::bad_alloc")
@pytest.mark.parametrize("call, text", [
    ("select", "DALMEK native OOM during adaptive bin selection"),
    ("fused", "DALMEK native OOM during fused adaptive prepare_and_mine_l1"),
])
def test_a_failing_column_fails_the_call_and_the_process_stays_usable(call, text):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([p for p in sys.path if p] + [env.get("PYTHONPATH", "")])
    # A budget above the address-space limit passes the guard, so the
    # allocation itself fails.
    env["DALMEK_MAX_NATIVE_BYTES"] = str(2**50)
    out = subprocess.run([sys.executable, "-c", FAILING_COLUMN, call], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["MemoryError: " + text, "after: [2, 2, 2, 2, 2, 2]"]
