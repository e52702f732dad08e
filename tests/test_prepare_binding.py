"""The prepare_transactions binding: argument checks and conversions, the
memory translation, the released interpreter lock, locale-free labels."""
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from prepare_reference import transactions_of

ZEROS3 = np.zeros(3, np.uint8)


@pytest.fixture
def table(rng):
    X = rng.normal(size=(30, 3))
    y = (X[:, 0] + 0.5 * X[:, 1] > 0).astype(np.int64)
    return X, y


def call(core, X, y, B=-1, names=None, is_cat=ZEROS3, is_int=ZEROS3, cats=None, **kwargs):
    return core.prepare_transactions(X, y, B, names, is_cat, is_int, cats, **kwargs)


def test_docstring(core):
    assert core.prepare_transactions.__doc__.splitlines()[2] == (
        "Build utility-annotated TransactionDataCpp from training data.")


@pytest.mark.parametrize("change, message", [
    (dict(X=np.zeros((2, 2, 2))), "X_num must be 2-D, got 3-D"),
    (dict(X=np.zeros((0, 3))), "X_num has 0 rows"),
    (dict(y=np.zeros((30, 1), np.int64)), "y must be 1-D, got 2-D"),
    (dict(y=np.zeros(29, np.int64)), "y length 29 does not match expected 30"),
    (dict(is_cat=np.zeros(2, np.uint8)), "is_cat length 2 does not match expected 3"),
    (dict(is_int=np.zeros(4, np.uint8)), "is_int length 4 does not match expected 3"),
    (dict(is_cat=np.zeros((3, 1), np.uint8)), "is_cat must be 1-D, got 2-D"),
    (dict(B=1), "B must be -1 (auto) or >= 2, got 1"),
    (dict(B=0), "B must be -1 (auto) or >= 2, got 0"),
    (dict(B=-2), "B must be -1 (auto) or >= 2, got -2"),
    (dict(B=101), "B must be -1 (auto) or in range [2, 100], got 101"),
    (dict(is_precoded=np.zeros(4)), "is_precoded length must equal number of columns"),
    (dict(is_precoded=np.zeros((3, 1))), "array has incorrect number of dimensions: "),
    (dict(eu_pair_left=[0, 1, 2], eu_pair_right=[1, 2]),
     "eu_pair_left and eu_pair_right must have equal length"),
    (dict(eu_pair_left=[[0]], eu_pair_right=[[1]]), "array has incorrect number of dimensions: "),
])
def test_argument_errors(core, table, change, message):
    X, y = table
    args = dict(X=X, y=y)
    args.update(change)
    with pytest.raises(ValueError) as err:
        call(core, **args)
    assert str(err.value).startswith(message)


@pytest.mark.parametrize("y, message", [
    ([0, 1, -1, 0], "y contains negative label at index 2"),
    ([0, 1, -2**63, 0], "y contains negative label at index 2"),
    # 32-bit labels: larger values are refused, not narrowed into another class.
    ([0, 1, 2**32 - 1, 0], "y contains label above 2147483647 at index 2, got 4294967295$"),
    ([0, 2**31, 1, 2**32], "y contains label above 2147483647 at index 1, got 2147483648$"),
    ([0, 1, 0, 2**32], "y contains label above 2147483647 at index 3, got 4294967296$"),
    ([0, 1, 2**63 - 1, -1], "y contains label above 2147483647 at index 2, got 9223372036854775807$"),
    ([4, 4, 4, 4], "y must contain at least 2 distinct classes, got 1"),
])
def test_label_errors(core, y, message):
    with pytest.raises(ValueError, match=message):
        call(core, np.ones((4, 3)), np.array(y, np.int64))


def test_largest_32_bit_label_is_accepted_as_a_class(core):
    X = np.repeat(np.array([[0.0], [1.0], [0.0], [1.0]]), 3, axis=1)
    big = call(core, X, np.array([0, 2**31 - 1, 0, 2**31 - 1], np.int64), B=2)
    small = call(core, X, np.array([0, 1, 0, 1], np.int64), B=2)
    assert big.transactions == small.transactions and len(big.item_twu) > 0


def test_single_row_has_one_class(core):
    with pytest.raises(ValueError, match="got 1$"):
        call(core, np.ones((1, 3)), np.array([0]))


def test_y_length_checked_before_other_conversions(core, table):
    X, _ = table
    with pytest.raises(ValueError, match="y length"):
        call(core, X, np.zeros(5, np.int64), names=object(), cats=object())


def test_wide_labels_are_refused_not_narrowed(core):
    with pytest.raises(ValueError, match="at index 2, got 4294967301$"):
        call(core, np.arange(12.0).reshape(4, 3), np.array([0, 0, 2**32 + 5, 2**32 + 5]))


def test_strided_masks_are_read_through_their_strides(core, table):
    X, y = table
    X = X.copy()
    X[:, 2] = np.round(X[:, 2])
    cats = [None, None, None]
    contiguous = call(core, X, y, is_cat=np.array([0, 0, 0], np.uint8),
                      is_int=np.array([0, 0, 1], np.uint8), cats=cats)
    is_int = np.array([0, 9, 0, 9, 1, 9], np.uint8)[::2]
    reversed_int = np.array([1, 0, 0], np.uint8)[::-1]
    for mask in (is_int, reversed_int):
        td = call(core, X, y, is_cat=np.zeros(6, np.uint8)[::2], is_int=mask, cats=cats)
        assert td.is_int_v == [False, False, True]
        assert td.item_map == contiguous.item_map


def test_masks_of_other_dtypes_are_cast(core, table):
    X, y = table
    td = call(core, X, y, is_cat=[False, False, False], is_int=np.array([0.0, 0.0, 1.0]))
    assert td.is_int_v == [False, False, True]


@pytest.mark.parametrize("names, expected", [
    (None, ["col0", "col1", "col2"]),
    (("a", "b", "c"), ["a", "b", "c"]),
    (["a", "b"], ["col0", "col1", "col2"]),
    (["a", "", "c"], ["a", "", "c"]),
    (iter(["x", "y", "z"]), ["x", "y", "z"]),
])
def test_column_names(core, names, expected):
    X = np.array([[1.0, 1.0, 1.0], [2.0, 2.0, 2.0], [3.0, 3.0, 3.0], [4.0, 4.0, 4.0]])
    td = call(core, X, np.array([0, 0, 1, 1]), B=2, names=names)
    prefixes = {label.split("=")[0] for label in td.item_map.values()}
    assert prefixes == set(expected)


def test_non_string_name_is_a_cast_error(core, table):
    X, y = table
    with pytest.raises(RuntimeError):
        call(core, X, y, names=["a", 2, "c"])


def test_unconvertible_argument_is_a_type_error(core, table):
    X, y = table
    with pytest.raises(TypeError):
        call(core, X, y, B=2.0)
    with pytest.raises(TypeError):
        call(core, X, y.astype(float))


def test_precoded_none_marks_nothing(core, table):
    X, y = table
    assert call(core, X, y, is_precoded=None).is_precoded_v == [False] * 3


@pytest.fixture
def paired(rng):
    # Column 2 has no correlation with y on its own, only through a product.
    n = 80
    a = rng.choice([-1.0, 1.0], n)
    b = np.tile([1.0, 2.0, 2.0, 1.0], n // 4)
    X = np.column_stack([a, rng.normal(size=n), b])
    y = np.tile([0, 0, 1, 1], n // 4)
    return X, y


@pytest.mark.parametrize("left, right", [([0], None), (None, [2]), ([], [])])
def test_pairs_given_incompletely_give_no_floors(core, paired, left, right):
    X, y = paired
    plain = call(core, X, y, B=2, is_int=np.array([0, 0, 1], np.uint8))
    td = call(core, X, y, B=2, is_int=np.array([0, 0, 1], np.uint8), eu_pair_left=left,
              eu_pair_right=right)
    assert td.item_map == plain.item_map


def test_float_pairs_are_truncated(core, paired):
    X, y = paired
    mask = np.array([0, 0, 1], np.uint8)
    ints = call(core, X, y, B=2, is_int=mask, eu_pair_left=[0], eu_pair_right=[2])
    floats = call(core, X, y, B=2, is_int=mask, eu_pair_left=np.array([0.7]),
                  eu_pair_right=np.array([2.9]))
    assert 2 in ints.item_col
    assert floats.item_map == ints.item_map and floats.item_iu == ints.item_iu


@pytest.mark.parametrize("left, right", [([2], [2]), ([3], [2]), ([-1], [2])])
def test_invalid_pairs_are_ignored(core, paired, left, right):
    X, y = paired
    mask = np.array([0, 0, 1], np.uint8)
    plain = call(core, X, y, B=2, is_int=mask)
    td = call(core, X, y, B=2, is_int=mask, eu_pair_left=left, eu_pair_right=right)
    assert td.item_map == plain.item_map


def test_many_categories_refused_by_key_range(core):
    n = 220_000
    X = np.zeros((n, 2))
    with pytest.raises(ValueError, match=r"column 1 \('k'\) has too many bins for int32 bin keys"):
        call(core, X, np.arange(n) % 2, names=["z", "k"], is_cat=np.array([0, 1], np.uint8),
             is_int=np.zeros(2, np.uint8), cats=[None, [str(i) for i in range(n)]])


@pytest.mark.parametrize("top", [1e9, 2.0**31 + 5, 1e300])
def test_huge_precoded_code_refused_by_key_range(core, top):
    X = np.array([[0.0], [1.0], [top], [2.0]])
    with pytest.raises(ValueError, match=r"column 0 \('col0'\) has too many bins"):
        call(core, X, np.array([0, 1, 0, 1]), is_cat=np.zeros(1, np.uint8),
             is_int=np.zeros(1, np.uint8), is_precoded=[1])


def test_largest_precoded_code_within_key_range(core):
    top = (2**31 - 1) // 10000 - 1  # (top + 1) * 10000 + 0 still fits in int32
    X = np.array([[0.0], [1.0], [float(top)], [2.0]])
    td = call(core, X, np.array([0, 1, 1, 0]), is_cat=np.zeros(1, np.uint8),
              is_int=np.zeros(1, np.uint8), is_precoded=[1])
    assert td.nb_col == [top + 1]


def test_memory_guard_gives_memory_error_and_process_stays_usable(core, table, monkeypatch):
    X, y = table
    monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", "1000")
    with pytest.raises(MemoryError) as err:
        call(core, X, y)
    message = str(err.value)
    assert message.startswith("DALMEK native OOM guard: refusing allocation/request of 0 MiB for "
                              "prepare_transactions_cpp(n=30, p=3) because current RSS is ")
    monkeypatch.delenv("DALMEK_MAX_NATIVE_BYTES")
    assert len(call(core, X, y).transactions) == 30


def test_interpreter_lock_is_released(core, rng):
    n = 100_000
    X = rng.normal(size=(n, 1))
    y = (X[:, 0] > 0.2).astype(np.int64)
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0.0001)  # gives the lock back, so the caller can regain it

    old_interval = sys.getswitchinterval()
    # No forced switches: the spinning thread runs only while the lock is free.
    sys.setswitchinterval(100.0)
    worker = threading.Thread(target=spin)
    try:
        worker.start()
        before = counter[0]
        core.prepare_transactions(X, y, -1, None, np.zeros(1, np.uint8), np.zeros(1, np.uint8),
                                  None)
        during = counter[0] - before
    finally:
        stop.set()
        worker.join()
        sys.setswitchinterval(old_interval)
    assert during > 0


LOCALE_SCRIPT = """
import locale, sys
import numpy as np
import _dalmek_core as core
locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
assert locale.localeconv()["decimal_point"] == ","
X = np.array([[-1.25, 0.0], [0.5, 1.0], [2.0, 2.0], [3.75, 3.0]])
td = core.prepare_transactions(X, np.array([0, 0, 1, 1]), 2, ["x", "p"],
                               np.zeros(2, np.uint8), np.zeros(2, np.uint8), None,
                               is_precoded=[0, 1])
print(sorted(td.item_map.values()))
"""


def test_labels_ignore_the_process_locale(core, tmp_path):
    locales = tmp_path / "locales"
    locales.mkdir()
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8",
                           str(locales / "de_DE.UTF-8")], capture_output=True)
    if made.returncode not in (0, 1) or not (locales / "de_DE.UTF-8").exists():
        pytest.skip("cannot build a de_DE locale here")
    env = dict(os.environ, LOCPATH=str(locales), PYTHONPATH=os.path.dirname(core.__file__))
    out = subprocess.run([sys.executable, "-c", LOCALE_SCRIPT], env=env, capture_output=True,
                         text=True, check=True).stdout
    assert out.strip() == str(["p=[0.000,1.000]", "p=[1.000,2.000]", "p=[2.000,3.000]",
                               "p=[3.000,4.000]", "x=[-1.250,1.250]", "x=[1.250,3.750]"])


def test_result_is_a_record(core, table):
    X, y = table
    td = call(core, X, y)
    assert isinstance(td, core.TransactionDataCpp)
    assert len(transactions_of(td)) == 30


OOM_SCRIPT = """
import resource, sys
import numpy as np
import _dalmek_core as core
n = 4_000_000
X = np.random.default_rng(0).normal(size=(n, 1))
y = (X[:, 0] > 0).astype(np.int64)
mask = np.zeros(1, np.uint8)
vm = [int(line.split()[1]) * 1024 for line in open("/proc/self/status")
      if line.startswith("VmSize:")][0]
resource.setrlimit(resource.RLIMIT_AS, (vm + 48 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    core.prepare_transactions(X, y, 2, None, mask, mask, None)
except MemoryError as e:
    print(e)
td = core.prepare_transactions(X[:100], y[:100], 2, None, mask, mask, None)
print(len(td.transactions))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime cannot start under an address-space limit")
def test_exhausted_allocation_gives_memory_error(core):
    # A budget far above the address-space limit lets the guard pass, so the
    # allocation itself fails.
    env = dict(os.environ, DALMEK_MAX_NATIVE_BYTES=str(10**15),
               PYTHONPATH=os.path.dirname(core.__file__))
    out = subprocess.run([sys.executable, "-c", OOM_SCRIPT], env=env, capture_output=True,
                         text=True, check=True).stdout
    assert out.splitlines() == ["DALMEK native OOM while preparing transactions", "100"]
