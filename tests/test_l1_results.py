import gc
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest


@pytest.mark.parametrize("cls", ["ColAdaptResult", "AdaptiveBinResult", "L1FitResult"])
def test_result_classes_have_no_constructor(core, cls):
    with pytest.raises(TypeError) as err:
        getattr(core, cls)()
    assert str(err.value).endswith(f"{cls}: No constructor defined!")


@pytest.fixture
def abr(core, testing):
    cols = [(3, [0.0, 1.0, 2.0, 3.0], [0.1, 0.2]), (2, [5.0, 6.0, 7.0], [0.3])]
    codes = [0, 1, 2, -1, 1, 0]  # 3 rows x 2 columns
    return testing.make_adaptive_bin_result(cols, codes, 3, 2, [0, 4])


def test_adaptive_bin_result_properties_and_codes(abr):
    assert (abr.n_rows, abr.n_num_cols, abr.num_col_indices) == (3, 2, [0, 4])
    assert [c.chosen_b for c in abr.cols] == [3, 2]
    assert abr.cols[1].edges == [5.0, 6.0, 7.0] and abr.cols[0].ig_scores == [0.1, 0.2]
    codes = abr.get_X_codes()
    assert codes.dtype == np.int32
    np.testing.assert_array_equal(codes, [[0, 1], [2, -1], [1, 0]])
    np.testing.assert_array_equal(abr.get_X_codes_col(1), [1, -1, 0])
    assert abr.get_X_codes_col(0).dtype == np.int32
    for ci in (-1, 2):
        with pytest.raises(IndexError, match="^ci out of range in get_X_codes_col$"):
            abr.get_X_codes_col(ci)


def test_properties_are_new_objects(abr):
    a, b = abr.num_col_indices, abr.num_col_indices
    assert a == b and a is not b
    a.append(9)
    assert abr.num_col_indices == [0, 4]
    e = abr.cols[0].edges
    e[0] = 99.0
    assert abr.cols[0].edges[0] == 0.0
    assert abr.cols is not abr.cols


def test_elements_keep_their_owner_alive(testing):
    col = testing.make_adaptive_bin_result([(4, [1.0, 2.0], [0.5])], [], 0, 1, [3]).cols[0]
    gc.collect()
    assert (col.chosen_b, col.edges, col.ig_scores) == (4, [1.0, 2.0], [0.5])
    fit = testing.make_l1_fit_result([], [], [(2, [0.0, 1.0], [])])
    ac = fit.adaptive_cols[0]
    del fit
    gc.collect()
    assert ac.chosen_b == 2


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime cannot start under an address-space limit")
def test_referencing_properties_read_until_memory_runs_out_raise_memory_error(core):
    # Each element records the owner it keeps alive; memory that runs out
    # while it does so makes the read a MemoryError, not the end of the process.
    body = f"""
        import resource, sys
        sys.path.insert(0, {os.path.dirname(core.__file__)!r})
        import numpy as np
        import _dalmek_core as core
        rng = np.random.default_rng(0)
        X = rng.normal(size=(300, 6))
        y = rng.integers(0, 2, 300)
        z = np.zeros(6, np.uint8)
        fit = core.prepare_and_mine_l1(X, y, 8, None, z, z, None, K=40)
        mapped = int(open("/proc/self/statm").read().split()[0]) * 4096
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 16 * 2**20,) * 2)
        kept, refused = [], 0
        while refused < 200:
            try:
                kept.append((fit.patterns, fit.td))
            except MemoryError:
                refused += 1
                del kept[-8:]
        del kept
        print(len(fit.patterns))
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(body)],
                          capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout.strip()) == (0, "40"), done.stderr[-2000:]


def test_codes_without_numeric_columns(testing):
    r = testing.make_adaptive_bin_result([], [], 4, 0, [])
    assert r.get_X_codes().shape == (4, 0)
    with pytest.raises(IndexError):
        r.get_X_codes_col(0)


def test_coo_and_csr_accessors(testing):
    fit = testing.make_l1_fit_result([2, 0, 1, 0], [0, 0, 1, 1])
    rows, cols = fit.get_coo()
    assert rows.dtype == cols.dtype == np.int32
    np.testing.assert_array_equal(rows, [2, 0, 1, 0])
    np.testing.assert_array_equal(cols, [0, 0, 1, 1])
    indptr, indices = fit.get_csr(3, 2)
    np.testing.assert_array_equal(indptr, [0, 2, 3, 4])
    np.testing.assert_array_equal(indices, [0, 1, 1, 0])
    with pytest.raises(ValueError, match="^n_rows and n_cols must be non-negative$"):
        fit.get_csr(-1, 5)
    with pytest.raises(IndexError, match="^COO row out of CSR bounds$"):
        fit.get_csr(2, 2)
    with pytest.raises(IndexError, match="^COO col out of CSR bounds$"):
        fit.get_csr(3, 1)


# The row count is the caller's; its tables are weighed before they are made.
@pytest.mark.parametrize("n_rows, budget, context", [
    (2**31, "10000000", "CSR row offsets(n_rows=2147483648)"),
    (2**63 - 1, None, "overflows size_t in CSR row offsets(n_rows=9223372036854775807)"),
])
def test_csr_of_a_huge_row_count_is_weighed(testing, monkeypatch, n_rows, budget, context):
    if budget is None:
        monkeypatch.delenv("DALMEK_MAX_NATIVE_BYTES", raising=False)
    else:
        monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", budget)
    with pytest.raises(MemoryError, match=re.escape(context)):
        testing.make_l1_fit_result([2, 0], [0, 1]).get_csr(n_rows, 2)


def test_csr_of_empty_result(testing):
    indptr, indices = testing.make_l1_fit_result([], []).get_csr(0, 0)
    np.testing.assert_array_equal(indptr, [0])
    assert indices.size == 0
