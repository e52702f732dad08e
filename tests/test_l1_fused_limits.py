"""The fused L = 1 entry points and select_adaptive_bins at the edges of their
inputs: labels beyond the 32-bit range or not integers, columns of a range
below 1e-15, writes into X from another thread during a call, the memory
budget of the fixed-bin scan, and deadlines. Crashes and address-space limits
run in child processes."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from l1_models import masks

BUILD_DIR = os.path.abspath(os.environ.get("DALMEK_BUILD_DIR", "build"))
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_child(code, args=(), env_extra=None, timeout=300):
    prologue = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {BUILD_DIR!r})
        import numpy as np
        import _dalmek_core as core
        """
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("DALMEK_")}
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", prologue + textwrap.dedent(code), *args],
                          env=env, capture_output=True, text=True, timeout=timeout)


def fixed(core, X, y, B, **kw):
    return core.prepare_and_mine_l1_fixed_numeric(X, y, B, None, np.zeros(X.shape[1], np.uint8),
                                                  **kw)


def general(core, X, y, B, **kw):
    is_cat, is_int = masks(X.shape[1])
    return core.prepare_and_mine_l1(X, y, B, None, is_cat, is_int, None, **kw)


def adaptive(core, X, y, **kw):
    is_cat, is_int = masks(X.shape[1])
    return core.prepare_and_mine_l1_adaptive(X, y, None, is_cat, is_int, None, [2, 4], 0.05,
                                             **kw)


def select(core, X, y, **kw):
    return core.select_adaptive_bins(X, y, 2, None, np.zeros(X.shape[1], np.uint8), [2, 4], 0.05,
                                     **kw)


ENTRIES = {
    "fixed": lambda core, X, y: fixed(core, X, y, 3),
    "general": lambda core, X, y: general(core, X, y, 3),
    "adaptive": adaptive,
    "select": select,
}


def keys(r):
    if hasattr(r, "get_X_codes"):
        return [(c.chosen_b, c.edges, c.ig_scores) for c in r.cols], r.get_X_codes().tolist()
    return ([(p.items, p.utility, p.ig) for p in r.patterns], [a.tolist() for a in r.get_coo()],
            r.td.item_map)


# ---------------------------------------------------------------------------
# Labels: the cores read 32-bit labels, so anything else is refused.
# ---------------------------------------------------------------------------

def label_table():
    X = np.array([[1.0, 5.0], [2.0, 3.0], [3.0, 4.0], [4.0, 1.0], [5.0, 2.0], [6.0, 0.0]] * 3)
    return X, np.array([0, 0, 1, 1, 0, 1] * 3)


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("value, dtype, message", [
    (2**32 + 1, np.int64, "y contains label above 2147483647 at index 4, got 4294967297"),
    (2**31, np.int64, "y contains label above 2147483647 at index 4, got 2147483648"),
    (2**63 - 1, np.int64, "y contains label above 2147483647 at index 4, got 9223372036854775807"),
    (-2**32 + 1, np.int64, "y contains label below -2147483648 at index 4, got -4294967295"),
    (2**64 - 1, np.uint64, "y contains label above 2147483647 at index 4, got 18446744073709551615"),
    (0.5, np.float64, "y contains non-integer label at index 4, got 0.5"),
    (np.nan, np.float64, "y contains non-integer label at index 4, got nan"),
    (-np.inf, np.float32, "y contains non-integer label at index 4, got -inf"),
    (1e300, np.float64, "y contains label above 2147483647 at index 4, got 1e+300"),
])
def test_labels_beyond_int32_or_not_integers_are_refused(core, entry, value, dtype, message):
    X, y = label_table()
    bad = y.astype(dtype)
    bad[4] = value
    with pytest.raises(ValueError) as err:
        ENTRIES[entry](core, X, bad)
    assert str(err.value) == message
    if dtype == np.uint64:
        return  # as a list, numpy makes other values of it
    # The same labels as a list are refused alike.
    with pytest.raises(ValueError) as err:
        ENTRIES[entry](core, X, bad.tolist())
    assert str(err.value) == message


@pytest.mark.parametrize("entry", ENTRIES)
def test_integral_float_and_small_negative_labels_are_labels(core, entry):
    X, y = label_table()
    expected = keys(ENTRIES[entry](core, X, y))
    for same in (y.astype(np.float64), y.astype(np.float32), y.astype(np.uint8), y.tolist()):
        assert keys(ENTRIES[entry](core, X, same)) == expected
    # Negative labels within the range count in no class, as before.
    negative = y.copy()
    negative[[1, 7]] = [-1, -2**31]
    ENTRIES[entry](core, X, negative)


def test_shape_of_y_is_checked_before_its_values(core):
    X, _ = label_table()
    with pytest.raises(ValueError, match="^y length 2 does not match expected 18$"):
        fixed(core, X, np.array([0.5, 1.0]), 3)


# ---------------------------------------------------------------------------
# Columns of a range below 1e-15: the training matrix is what the record
# gives the training rows at test time.
# ---------------------------------------------------------------------------

def tiny_columns():
    rng = np.random.default_rng(3)
    n = 400
    k = rng.integers(0, 5, n)
    y = (k + rng.integers(0, 2, n) > 2).astype(np.int64)
    X = np.stack([1.0 + k * 2.0**-52, k * 1e-17, rng.normal(size=n) + y], axis=1)
    return X, y


@pytest.mark.parametrize("B", [7, 8, 300])
@pytest.mark.parametrize("column", [0, 1])
def test_tiny_range_trains_on_the_bins_of_its_record(core, threads, B, column):
    X, y = tiny_columns()
    X = X[:, [column, 2]]
    for t in (1, 8):
        threads(t)
        r = fixed(core, X, y, B, K=1000)
        assert r.td.col_range[0] < 1e-15
        used = {r.td.item_col[p.items[0] - 1] for p in r.patterns}
        assert 0 in used  # the column's bins hold rows
        rows, cols = core.build_test_matrix(X, r.td, None, r.patterns)
        train = sorted(zip(*[a.tolist() for a in r.get_coo()]))
        assert train == sorted(zip(rows.tolist(), cols.tolist()))


# ---------------------------------------------------------------------------
# Another Python thread writing into X while the call runs without the
# interpreter lock: the result may be garbage, the process must survive.
# ---------------------------------------------------------------------------

CONCURRENT_WRITES = """
import threading
core.openmp_set_num_threads(int(sys.argv[1]))
n, B = 200_000, int(sys.argv[2])
y = np.random.default_rng(0).integers(0, 2, n)
base = (np.arange(n) % 1000) + 300.0 * y if sys.argv[3] == "wide" else (np.arange(n) % 7) * 1e-17
holey = base.copy()
holey[::2] = np.nan
X = base[:, None].copy()
stop = threading.Event()

def toggle():
    while not stop.is_set():
        X[:, 0] = holey
        X[:, 0] = base

writer = threading.Thread(target=toggle)
writer.start()
try:
    for _ in range(10):
        r = core.prepare_and_mine_l1_fixed_numeric(X, y, B, None, np.zeros(1, np.uint8), K=1000)
        rows, cols = r.get_coo()
        assert len(rows) == len(cols)
        assert ((0 <= rows) & (rows < n)).all() and ((0 <= cols) & (cols < len(r.patterns))).all()
finally:
    stop.set()
    writer.join()
print("survived")
"""


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("B, column", [(300, "wide"), (8, "tiny")])
def test_writes_into_x_during_the_call_never_overrun_a_buffer(threads, B, column):
    done = run_child(CONCURRENT_WRITES, (str(threads), str(B), column), timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "survived\n"


# ---------------------------------------------------------------------------
# The fixed-bin scan's counters (blocks x items x classes) under the budget.
# ---------------------------------------------------------------------------

def many_classes(n):
    """Two columns of n distinct values and a label per row: about 2n items
    and n classes."""
    X = np.stack([np.arange(n, dtype=float), np.arange(n, dtype=float)[::-1] ** 1.5], axis=1)
    return X, np.arange(n)


SCAN_COUNTERS = """
import resource
core.openmp_set_num_threads(8)
n = int(sys.argv[1])
X = np.stack([np.arange(n, dtype=float), np.arange(n, dtype=float)[::-1] ** 1.5], axis=1)
y = np.arange(n)
mask = np.zeros(2, np.uint8)
core.prepare_and_mine_l1_fixed_numeric(X[:5000], y[:5000] % 2, 8, None, mask)  # starts the threads
vm = [int(line.split()[1]) * 1024 for line in open("/proc/self/status")
      if line.startswith("VmSize:")][0]
resource.setrlimit(resource.RLIMIT_AS, (vm + (768 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    r = core.prepare_and_mine_l1_fixed_numeric(X, y, 8000, None, mask, K=50)
    print(len(r.patterns), len(r.td.item_col))
except MemoryError as e:
    print(str(e)[:56], "|", str(e).split(" MiB for ")[1].split(" because")[0])
"""


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer runtime cannot start under an address-space limit")
@pytest.mark.parametrize("n, expected", [
    # One block's counters fit in the budget: the scan uses fewer blocks.
    (5000, "50 9998"),
    # Not even one block's fit: the guard refuses them before they are made.
    (8000, "DALMEK native OOM guard: refusing allocation/request of  | "
           "fixed-B L1 scan counters(items=15998, classes=8000)"),
])
def test_scan_counters_are_sized_by_the_budget(n, expected):
    done = run_child(SCAN_COUNTERS, (str(n),), {"DALMEK_MAX_NATIVE_BYTES": str(256 << 20)})
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == expected + "\n"


def test_scan_block_count_changes_no_result(core, threads, monkeypatch):
    X, y = many_classes(6000)
    threads(8)
    expected = fixed(core, X, y % 97, 300, K=400)
    # Room for the counters of two or three blocks of the eight threads.
    per_block = (len(expected.td.item_col) * 98) * 4
    monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", str(int(per_block * 3 / 0.9)))
    capped = fixed(core, X, y % 97, 300, K=400)
    assert keys(capped) == keys(expected)
    assert repr(capped.td.RIU) == repr(expected.td.RIU)


# ---------------------------------------------------------------------------
# Bin-count candidates whose edges the budget cannot hold are refused before
# any column is scored (a chosen count c makes c + 1 edges).
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("entry", ["select", "adaptive"])
def test_huge_candidate_is_refused_before_the_selection(core, monkeypatch, entry):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 2))
    y = (X[:, 0] > 0).astype(np.int64)
    zeros = np.zeros(2, np.uint8)
    monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", str(256 << 20))
    # A huge stop ratio keeps the first count: the huge one would only be
    # scored, never chosen.
    candidates = [2, 2**31 - 1]
    with pytest.raises(MemoryError) as err:
        if entry == "select":
            core.select_adaptive_bins(X, y, 2, None, zeros, candidates, 1e9)
        else:
            core.prepare_and_mine_l1_adaptive(X, y, None, zeros, zeros, None, candidates, 1e9)
    assert "elbow_stop_nb_cpp edges(nb=2147483647)" in str(err.value)


# ---------------------------------------------------------------------------
# Budgets: the outcome of a call does not depend on the thread count. Teams
# whose per-thread tables do not fit are made smaller, down to one thread;
# a refusal is one that a single thread meets as well.
# ---------------------------------------------------------------------------

BUDGET_OUTCOMES = """
import hashlib, json, os
entry = sys.argv[1]
rng = np.random.default_rng(11)
n = 300_000
y = rng.integers(0, 2000, n) if entry == "fixed" else rng.integers(0, 3, n)
X = rng.normal(size=(n, 3)) + (y % 3)[:, None] * 0.4
X[::7, 1] = np.nan
zeros = np.zeros(3, np.uint8)

def call():
    if entry == "fixed":
        return core.prepare_and_mine_l1_fixed_numeric(X, y, 300, None, zeros, K=50)
    if entry == "general":
        return core.prepare_and_mine_l1(X, y, 10, None, zeros, zeros, None, K=50,
                                        compute_original_scores=True)
    return core.prepare_and_mine_l1_adaptive(X, y, None, zeros, zeros, None, [2, 4, 8], 0.01,
                                             K=50, compute_original_scores=True)

def outcome():
    try:
        r = call()
    except MemoryError as e:
        return str(e).split(" because ")[0]
    rows, cols = r.get_coo()
    key = repr(([(p.items, p.utility, p.ig) for p in r.patterns], r.td.RIU,
                r.original_feature_scores)).encode() + rows.tobytes() + cols.tobytes()
    return "ok " + hashlib.sha256(key).hexdigest()

found = {}
for mib in sys.argv[2:]:
    os.environ["DALMEK_MAX_NATIVE_BYTES"] = str(int(float(mib) * 2**20))
    for t in (1, 2, 3, 8):
        core.openmp_set_num_threads(t)
        found.setdefault(mib, []).append(outcome())
print(json.dumps(found))
"""

BUDGETS_MIB = ["4", "8", "12", "16", "24", "48", "100", "400", "1600"]


@pytest.mark.parametrize("entry, refused, context", [
    # First guard: 8 n p + 16 n bytes = 11.4 MiB for the input, then one
    # column's buffers (20 n bytes = 5.7 MiB) at the least.
    ("general", ["4", "8", "12"], "prepare_and_mine_l1_cpp(n=300000, p=3)"),
    ("adaptive", ["4", "8", "12"], "prepare_and_mine_l1_cpp(n=300000, p=3)"),
    # One block's scan counters: items x (2000 classes + 1) x 4 bytes.
    ("fixed", ["4"], "fixed-B L1 scan counters(items="),
])
def test_budgets_give_one_outcome_at_every_thread_count(entry, refused, context):
    import json
    done = run_child(BUDGET_OUTCOMES, (entry, *BUDGETS_MIB), timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    found = json.loads(done.stdout)
    for mib, outcomes in found.items():
        assert len(set(outcomes)) == 1, (mib, outcomes)
    assert [mib for mib in BUDGETS_MIB if not found[mib][0].startswith("ok ")] == refused
    assert all(context in found[mib][0] for mib in refused)
    # Every budget that holds the call gives the result of no budget.
    assert len({found[mib][0] for mib in BUDGETS_MIB if mib not in refused}) == 1
