"""The general fused L = 1 path prepares and scans its columns in parallel:
every member of its result carries the same bits at any thread count as the
plain reference, which runs every column on the calling thread, and a
failure is that of the lowest failing column."""
import numpy as np
import pytest

from test_l1_plain_reference import outcome, seeded_table

THREAD_COUNTS = (1, 2, 3, 8)


def wide_table(copies, n):
    """Several seeded tables side by side (every column kind, NaN, ties,
    integer, categorical and pre-coded columns), so each thread gets several
    columns and the copy of the numeric columns several row blocks."""
    parts = [seeded_table(seed, n) for seed in range(1, copies + 1)]
    X = np.hstack([part[0] for part in parts])
    y = parts[0][1]
    names = [f"{name}{k}" for k, part in enumerate(parts) for name in part[2]]
    is_cat = np.concatenate([part[3] for part in parts])
    is_int = np.concatenate([part[4] for part in parts])
    pre = [flag for part in parts for flag in part[5]]
    texts = [column for part in parts for column in part[6][0]]
    present = [column for part in parts for column in part[6][1]]
    return X, y, names, is_cat, is_int, pre, texts, present


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("B, K", [(-1, 1000), (10, 1000), (300, 1000), (10, 7), (-1, 40)])
def test_every_thread_count_equals_the_plain_path(testing, threads, B, K, dtype):
    X, y, names, is_cat, is_int, pre, texts, present = wide_table(copies=4, n=5000)
    with np.errstate(over="ignore"):
        X = X.astype(dtype)
    call = testing.l1_general_core_f32 if dtype == np.float32 else testing.l1_general_core
    args = (X, y, B, names, is_cat, is_int, pre, texts, present)
    plain = outcome(testing, call(*args, K=K, compute_original_scores=True, plain=True))
    assert plain["patterns"] and len(plain["names"]) > X.shape[1]
    for count in THREAD_COUNTS:
        threads(count)
        got = outcome(testing, call(*args, K=K, compute_original_scores=True))
        assert got == plain, f"{count} threads"


def test_adaptive_columns_at_every_thread_count(testing, threads):
    X, y, names, is_cat, is_int, pre, texts, present = wide_table(copies=3, n=3000)
    adaptive = [(j, list(np.linspace(-2.0, 2.0, 3 + j % 7))) for j in range(0, X.shape[1], 3)
                if not is_cat[j]]
    args = (X, y, 4, names, is_cat, is_int, pre, texts, present)
    plain = outcome(testing, testing.l1_general_core(*args, K=1000, adaptive=adaptive,
                                                     compute_original_scores=True, plain=True))
    for count in THREAD_COUNTS:
        threads(count)
        assert outcome(testing, testing.l1_general_core(
            *args, K=1000, adaptive=adaptive, compute_original_scores=True)) == plain


def test_the_lowest_failing_column_is_reported(core, threads):
    # Columns 5 and 40 hold codes whose bin keys do not fit in int32.
    rng = np.random.default_rng(7)
    n, p = 2000, 48
    X = rng.normal(size=(n, p))
    X[0, 5] = 1e9
    X[0, 40] = 1e12
    pre = np.zeros(p, np.uint8)
    pre[[5, 40]] = 1
    zeros = np.zeros(p, np.uint8)
    y = rng.integers(0, 2, n)
    for count in THREAD_COUNTS:
        threads(count)
        with pytest.raises(ValueError, match=r"^column 5 \('col5'\) has too many bins"):
            core.prepare_and_mine_l1(X, y, 8, None, zeros, zeros, None, pre)
