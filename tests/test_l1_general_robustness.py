"""Hostile inputs of the general fused L = 1 path: columns of a tiny range
train on the bins test binning gives them, tables sized by the codes and
labels of a few bytes of input stay within the memory budget, the deadline
is read per column, and categorical columns of many texts are coded in about
n log n steps with the codes and order of the reference."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from l1_models import dense, fit
from test_l1_plain_reference import outcome

BUILD_DIR = os.environ.get("DALMEK_BUILD_DIR", "build")
GUARD = "DALMEK native OOM guard: refusing allocation/request of "
# The sanitizer runtime keeps freed memory resident, so peaks say nothing there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


# Tiny ranges ---------------------------------------------------------------------

@pytest.mark.parametrize("base, step", [(1.0, 2.0**-52), (0.0, 2.0**-52), (0.0, 1e-17)])
def test_training_matrix_equals_test_binning_of_a_tiny_range(core, base, step):
    rng = np.random.default_rng(3)
    n = 600
    k = rng.integers(0, 5, n)
    X = np.column_stack([base + k * step, rng.normal(size=n)])
    y = (k + rng.integers(0, 3, n)) % 3
    r = fit(core, X, y, B=7, K=1000)
    n_pat = len(r.patterns)
    fused = dense(*r.get_coo(), n, n_pat)
    np.testing.assert_array_equal(fused, dense(*core.build_test_matrix(X, r.td, None, r.patterns),
                                               n, n_pat))
    # The column makes the items of the staged pipeline, and they hold rows.
    zeros = np.zeros(2, np.uint8)
    td = core.prepare_transactions(X, y, 7, None, zeros, zeros, None)
    staged = {i for i, c in enumerate(td.item_col, 1) if c == 0}
    fused_items = {i for i, c in enumerate(r.td.item_col, 1) if c == 0}
    assert len(fused_items) == len(staged) >= 4
    held = {p.items[0] for p, column in zip(r.patterns, fused.T) if column.any()}
    assert len(fused_items & held) >= 3


# Memory budget ---------------------------------------------------------------------

def run_child(code, budget=256 * 2**20):
    prologue = textwrap.dedent(
        f"""
        import resource, sys
        sys.path.insert(0, {os.path.abspath(BUILD_DIR)!r})
        import numpy as np
        import _dalmek_core as core

        def peak_mib():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        """
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("DALMEK_")}
    env["DALMEK_MAX_NATIVE_BYTES"] = str(budget)
    done = subprocess.run([sys.executable, "-c", prologue + textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.splitlines()


@pytest.mark.parametrize("cols", [10, 40])
def test_items_of_huge_precoded_codes_are_weighed(cols):
    lines = run_child(
        f"""
        X = np.zeros((12, {cols}))
        X[0] = 214000.0
        y = np.arange(12) % 2
        zeros = np.zeros({cols}, np.uint8)
        before = peak_mib()
        try:
            core.prepare_and_mine_l1(X, y, -1, None, zeros, zeros, None, np.ones({cols}, np.uint8))
            print("ok")
        except MemoryError as err:
            print(err)
        print(peak_mib() - before)
        """
    )
    assert lines[0].startswith(GUARD), lines
    assert " MiB for prepare_and_mine_l1 items of pre-coded and adaptive columns " in lines[0]
    assert SANITIZED or float(lines[1]) < 64


def test_a_few_precoded_codes_still_fit():
    lines = run_child(
        """
        X = np.zeros((12, 10))
        X[0] = 2000.0
        y = np.arange(12) % 2
        zeros = np.zeros(10, np.uint8)
        r = core.prepare_and_mine_l1(X, y, -1, None, zeros, zeros, None, np.ones(10, np.uint8))
        print(len(r.td.item_map))
        """
    )
    assert lines == [str(10 * 2001)]


@pytest.mark.parametrize("entry", ["general", "adaptive"])
def test_many_labels_make_no_items_by_classes_table(entry):
    # 8,000 rows of 8,000 labels: an items x classes table would take ~500 MiB.
    lines = run_child(
        f"""
        rng = np.random.default_rng(5)
        X = rng.normal(size=(8000, 2))
        y = rng.permutation(8000)
        zeros = np.zeros(2, np.uint8)
        before = peak_mib()
        if {entry!r} == "general":
            r = core.prepare_and_mine_l1(X, y, 8000, None, zeros, zeros, None, K=50)
        else:
            r = core.prepare_and_mine_l1_adaptive(X, y, None, zeros, zeros, None, [2, 4, 8000],
                                                  0.0, 50)
        print(len(r.td.item_map), len(r.patterns))
        print(peak_mib() - before)
        """
    )
    items, patterns = map(int, lines[0].split())
    assert items > 1000 and patterns > 0
    assert SANITIZED or float(lines[1]) < 128


def test_selection_by_row_lists_equals_the_class_table(testing):
    # Many labels, ties and labels outside every class: the gains found from
    # the row lists equal those of the reference's items x classes table.
    rng = np.random.default_rng(11)
    n = 3000
    y = rng.integers(-2, 400, n)
    X = np.column_stack([rng.normal(size=n) + y / 100, np.round(rng.normal(size=n), 1),
                         rng.integers(0, 50, n)])
    args = (X, y, 40, ["a", "b", "c"], np.zeros(3, np.uint8), np.zeros(3, np.uint8),
            [False, False, True], [], [])
    fast, plain = (outcome(testing, testing.l1_general_core(*args, K=k, plain=flag))
                   for k in (60,) for flag in (False, True))
    assert fast == plain and len(fast["patterns"]) > 20


# Deadline ----------------------------------------------------------------------------

def test_the_deadline_is_read_per_column(core, threads):
    # On one thread the 255 columns take several times the timeout; a check
    # once per 256 columns would let preparation run into the scan.
    threads(1)
    rng = np.random.default_rng(2)
    X = rng.normal(size=(100_000, 255)).astype(np.float32)
    y = (X[:, 0] > 0).astype(np.int64)
    zeros = np.zeros(255, np.uint8)
    with pytest.raises(RuntimeError,
                       match="^dalmek_timeout: prepare_and_mine_l1 column preparation exceeded "
                             "timeout_s$"):
        core.prepare_and_mine_l1(X, y, 32, None, zeros, zeros, None, timeout_s=0.15)


def many_texts(n, rng):
    words = np.array([f"t{v:06d}" for v in range(n)], object)
    texts = words[rng.permutation(n)]
    texts[::7] = "é"        # multi-byte text, sorted after every ASCII one
    texts[1::11] = ""       # empty text, sorted first
    texts[2::13] = "t00001"  # a prefix of others
    return list(texts)


def test_many_categories_finish_well_within_the_timeout(core):
    # A loop over rows per category took 16.7 s on 40,000 texts; coding by
    # hashing and scoring each category from its own rows takes a fraction.
    rng = np.random.default_rng(9)
    n = 40_000
    texts = many_texts(n, rng)
    y = rng.integers(0, 2, n)
    r = fit(core, np.zeros((n, 1)), y, names=["c"], cat=[0], cats=[texts], timeout_s=5.0)
    assert len(r.td.cat_categories[0]) > 25_000


@pytest.mark.parametrize("scores", [False, True])
def test_categorical_codes_equal_the_reference(testing, scores):
    rng = np.random.default_rng(4)
    n = 3000
    texts = [t[:3] for t in many_texts(n, rng)]  # a few hundred categories
    present = (rng.random(n) > 0.05).astype(np.uint8).tolist()
    y = rng.integers(-1, 4, n)
    args = (np.zeros((n, 2)), y, -1, ["c", "d"], np.array([1, 1], np.uint8),
            np.zeros(2, np.uint8), [False, False], [texts, texts[::-1]], [present, present])
    fast, plain = (outcome(testing, testing.l1_general_core(
        *args, K=500, compute_original_scores=scores, plain=flag)) for flag in (False, True))
    assert fast == plain
    assert fast["cat_categories"][0] == sorted(set(t for t, f in zip(texts, present) if f),
                                               key=lambda t: t.encode())
    assert fast["patterns"]


@pytest.mark.skipif(SANITIZED,
                    reason="the sanitizer runtime cannot start under an address-space limit")
def test_original_score_of_a_large_code_with_many_labels():
    # One code of 200,000 and 4,000 labels: a codes x classes table would
    # take 3 GiB.
    lines = run_child(
        """
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (3 * 2**30, hard))
        rng = np.random.default_rng(8)
        X = rng.integers(0, 50, (4000, 1)).astype(np.float64)
        X[7, 0] = 200000.0
        y = np.arange(4000)
        zeros = np.zeros(1, np.uint8)
        r = core.prepare_and_mine_l1(X, y, -1, ["c"], zeros, zeros, None, np.ones(1, np.uint8),
                                     compute_original_scores=True)
        print(repr(r.original_feature_scores[0]))
        _, counts = np.unique(X[:, 0], return_counts=True)
        print(repr(float(np.log(4000) - (counts / 4000 * np.log(counts)).sum())))
        """,
        budget=2**30,
    )
    assert float(lines[0]) == pytest.approx(float(lines[1]), rel=1e-12)
