"""Module entry: version rule, registration, re-import, OpenMP controls."""
import glob
import importlib
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD_DIR

MISMATCH = (
    "Python version mismatch: module was compiled for Python 3.9, "
    "but the interpreter version is incompatible: {}."
)


@pytest.mark.parametrize(
    "version, accepted",
    [
        ("3.9", True),
        ("3.9.0", True),
        ("3.9.18+ (main, Jan 1 2024)", True),
        ("3.10.0", False),
        ("3.90", False),
        ("3.8.10", False),
        ("2.7", False),
        ("3.", False),
    ],
)
def test_version_rule(testing, version, accepted):
    assert testing.interpreter_version_accepted(version) is accepted


def _other_interpreters():
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = []
    for minor in (10, 11, 12, 13):
        found += sorted(glob.glob(f"{root}/versions/3.{minor}*/bin/python3.{minor}"))[-1:]
    return found


def test_other_interpreter_refuses_module():
    others = _other_interpreters()
    if not others:
        pytest.skip("no Python 3.10 to 3.13 on this machine")
    (module_file,) = glob.glob(os.path.join(BUILD_DIR, "_dalmek_core.*.so"))
    script = textwrap.dedent(
        f"""
        import importlib.machinery, importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        loader = importlib.machinery.ExtensionFileLoader("_dalmek_core", {module_file!r})
        spec = importlib.util.spec_from_file_location("_dalmek_core", {module_file!r}, loader=loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as e:
            print(e)
            print(sys.version)
        """
    )
    out = subprocess.run([others[0], "-c", script], capture_output=True, text=True, check=True)
    message, version = out.stdout.splitlines()[0], out.stdout.splitlines()[1]
    assert message == MISMATCH.format(version)


def test_docstring(core):
    assert core.__doc__.startswith("DALMEKClassifierNative \u2014 ")
    assert core.__doc__.endswith("(pybind11)")
    assert "\n" not in core.__doc__


def test_reimport_returns_the_registered_module(core):
    first = sys.modules.pop("_dalmek_core")
    try:
        again = importlib.import_module("_dalmek_core")
        assert again is first
        assert again.TransactionDataCpp is first.TransactionDataCpp
    finally:
        sys.modules["_dalmek_core"] = first


def test_registered_names_in_order(core):
    names = [n for n in vars(core) if not n.startswith("__")]
    assert names == [
        "TransactionDataCpp",
        "prepare_transactions",
        "PatternEntry",
        "mine_patterns",
        "mine_patterns_generic",
        "mine_patterns_l2",
        "AugmentedPatternsResult",
        "mine_patterns_l2_augmented_patterns",
        "mine_patterns_l2_augmented_patterns_v2",
        "mine_patterns_relaxed",
        "build_train_matrix",
        "build_train_matrix_csr",
        "build_test_matrix",
        "build_test_matrix_csr",
        "ColAdaptResult",
        "AdaptiveBinResult",
        "L1FitResult",
        "select_adaptive_bins",
        "prepare_and_mine_l1",
        "prepare_and_mine_l1_adaptive",
        "prepare_and_mine_l1_fixed_numeric",
        "openmp_available",
        "openmp_get_max_threads",
        "openmp_set_num_threads",
        "score_pair_candidates",
        "score_pair_candidates_bounded",
        "transform_pair_features",
        "select_interaction_information_features",
        "select_pair_aware_adaptive_bins",
        "AugmentedPairCache",
        "strict_topk_filter_dense",
        "strict_topk_filter_csc",
    ]


def test_openmp_docstrings(core):
    assert core.openmp_available.__doc__.splitlines()[-1] == (
        "Returns True if the extension was compiled with OpenMP support."
    )
    assert core.openmp_get_max_threads.__doc__.splitlines()[-1] == (
        "Return the maximum number of OpenMP threads."
    )
    assert core.openmp_set_num_threads.__doc__.splitlines()[-1] == (
        "Set the number of OpenMP threads for matrix construction."
    )


def test_openmp_controls(core):
    assert core.openmp_available() is True
    before = core.openmp_get_max_threads()
    try:
        core.openmp_set_num_threads(n=1)
        assert core.openmp_get_max_threads() == 1
        core.openmp_set_num_threads(3)
        assert core.openmp_get_max_threads() == 3
    finally:
        core.openmp_set_num_threads(before)


@pytest.mark.parametrize("n", [0, -3])
def test_openmp_set_num_threads_refuses_below_one(core, n):
    before = core.openmp_get_max_threads()
    with pytest.raises(ValueError, match=f"^Thread count must be >= 1, got {n}$"):
        core.openmp_set_num_threads(n)
    assert core.openmp_get_max_threads() == before
