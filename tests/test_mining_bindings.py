import math
import os
import re
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

PARAMS = {
    "mine_patterns": ["td", "ytrain", "n_cls", "K", "L", "G", "timeout_s"],
    "mine_patterns_generic": ["td", "ytrain", "n_cls", "K", "L", "G", "timeout_s"],
    "mine_patterns_l2": ["td", "ytrain", "n_cls", "K", "G", "timeout_s"],
    "mine_patterns_l2_augmented_patterns": [
        "td", "ytrain", "n_cls", "K", "G", "relaxed_cols", "relaxed_quota", "timeout_s",
    ],
    "mine_patterns_l2_augmented_patterns_v2": [
        "td", "ytrain", "n_cls", "K", "G", "relaxed_cols", "timeout_s",
    ],
    "mine_patterns_relaxed": ["td", "ytrain", "n_cls", "K", "L", "G", "relaxed_cols", "timeout_s"],
}
CHECKS_K_L_G = {"mine_patterns", "mine_patterns_generic", "mine_patterns_relaxed"}
RECURSIVE_ROWS = [[(1, 2.0), (2, 3.0)], [(1, 2.0), (2, 1.0), (3, 1.0)], [(1, 1.0)], [(3, 4.0)]]
Y = np.array([0, 0, 1, 1])


def call(core, name, **overrides):
    args = dict(
        td=core.TransactionDataCpp(RECURSIVE_ROWS), ytrain=Y, n_cls=2, K=3, L=3, G=0.0,
        relaxed_cols=[], relaxed_quota=0,
    )
    args.update(overrides)
    return getattr(core, name)(**{k: v for k, v in args.items() if k in PARAMS[name]})


def as_tuples(patterns):
    return [(p.utility, p.items, p.ig) for p in patterns]


def signature_line(fn):
    return fn.__doc__.splitlines()[0]


@pytest.mark.parametrize("name", list(PARAMS))
def test_keyword_names_in_order(core, name):
    names = re.findall(r"(?:\(|, )(\w+): ", signature_line(getattr(core, name)))
    assert names == PARAMS[name]
    assert re.search(r"timeout_s: [^=]*= 0\.0\)", signature_line(getattr(core, name)))


def test_relaxed_quota_defaults_to_zero(core):
    assert re.search(r"relaxed_quota: [^=,]*= 0,", signature_line(core.mine_patterns_l2_augmented_patterns))


@pytest.mark.parametrize(
    "name, text",
    [
        (
            "mine_patterns",
            "Run top-K HUI mining; returns list of PatternEntry.\n\n"
            "timeout_s: wall-clock seconds before mining is aborted gracefully\n"
            "(0 = no limit; partial results are returned on timeout).",
        ),
        ("mine_patterns_generic",
         "Run the generic recursive top-K HUI miner; intended for regression tests/benchmarks."),
        ("mine_patterns_l2", "Run the exact L=2 top-K HUI hot path; intended for regression tests/benchmarks."),
        ("mine_patterns_l2_augmented_patterns",
         "Extended: L=2 hot path where items whose source column is in relaxed_cols bypass G-based "
         "and RIU/TWU-seed gates"),
        ("mine_patterns_l2_augmented_patterns_v2",
         "Extended v2: like mine_patterns_l2_augmented_patterns but with no relaxed_quota parameter."),
        ("mine_patterns_relaxed", "interaction_relaxed_mining for supported L values"),
    ],
)
def test_docstrings(core, name, text):
    doc = getattr(core, name).__doc__
    assert doc.split("\n\n", 1)[1].startswith(text)


def test_augmented_docstring_paragraphs(core):
    body = core.mine_patterns_l2_augmented_patterns.__doc__.split("\n\n", 1)[1]
    first, second = body.rstrip("\n").split("\n\n")
    assert first.endswith("without generating any augmented-pair operator features.")
    assert second.startswith("relaxed_quota is a CARVE-OUT of K, not an addition:")
    assert second.endswith("Returns an AugmentedPatternsResult with .patterns and .relaxed_patterns.")


# Each case breaks several rules at once: the message is the first rule
# checked. (overrides, message of the K/L/G functions, message of the L = 2 ones)
REFUSALS = [
    (dict(ytrain=np.zeros((2, 2)), K=0, L=7, G=-1.0, n_cls=1, relaxed_quota=-1),
     "ytrain must be 1-D, got 2-D", "ytrain must be 1-D, got 2-D"),
    (dict(K=0, L=7, G=-1.0, n_cls=1, relaxed_quota=-1),
     "K (topK) must be > 0, got 0", "K must be > 0, got 0"),
    (dict(K=-5), "K (topK) must be > 0, got -5", "K must be > 0, got -5"),
    (dict(L=4, G=-1.0, n_cls=1, relaxed_quota=-1),
     "L must be -1, 1, 2, or 3, got 4", "n_cls must be >= 2, got 1"),
    (dict(L=0), "L must be -1, 1, 2, or 3, got 0", None),
    (dict(G=-0.5, n_cls=1, relaxed_quota=-1),
     "G must be >= 0, got -0.500000", "n_cls must be >= 2, got 1"),
    (dict(n_cls=1, relaxed_quota=-1), "n_cls must be >= 2, got 1", "n_cls must be >= 2, got 1"),
]


@pytest.mark.parametrize("name", list(PARAMS))
@pytest.mark.parametrize("overrides, k_l_g_message, l2_message", REFUSALS)
def test_refusals_in_check_order(core, name, overrides, k_l_g_message, l2_message):
    message = k_l_g_message if name in CHECKS_K_L_G else l2_message
    if message is None:
        return
    with pytest.raises(ValueError) as err:
        call(core, name, **overrides)
    assert str(err.value) == message


def test_relaxed_quota_is_checked_last(core):
    with pytest.raises(ValueError) as err:
        call(core, "mine_patterns_l2_augmented_patterns", relaxed_quota=-1)
    assert str(err.value) == "relaxed_quota must be >= 0, got -1"


@pytest.mark.parametrize("name", ["mine_patterns_l2", "mine_patterns_l2_augmented_patterns_v2"])
def test_l2_functions_do_not_check_g(core, name):
    assert isinstance(call(core, name, G=-1.0), list)


@pytest.mark.parametrize(
    "overrides",
    [dict(ytrain="abc"), dict(ytrain=[[0, 1], 1]), dict(relaxed_cols="12"), dict(n_cls=2**31), dict(K=1.5)],
)
def test_unconvertible_arguments_are_type_errors(core, overrides):
    with pytest.raises(TypeError):
        call(core, "mine_patterns_relaxed", **overrides)


@pytest.mark.parametrize("G", [math.nan, -0.0])
def test_nan_and_negative_zero_gates_pass_the_checks(core, G):
    got = call(core, "mine_patterns_generic", G=G)
    assert got == [] if math.isnan(G) else got


def test_results_are_pattern_entries(core):
    got = call(core, "mine_patterns_generic", L=-1)
    assert got and all(isinstance(p, core.PatternEntry) for p in got)


@pytest.mark.parametrize("L", [3, -1])
def test_mine_patterns_runs_the_recursive_miner_beyond_two(core, L):
    expected = as_tuples(call(core, "mine_patterns_generic", L=L))
    assert as_tuples(call(core, "mine_patterns", L=L)) == expected
    assert as_tuples(call(core, "mine_patterns_relaxed", L=L, relaxed_cols=[])) == expected


def test_relaxed_columns_reach_the_recursive_miner(core):
    # Item 3 (column 2) has gain 0 and enters only as a relaxed root; the
    # merged list is ranked by gain.
    plain = as_tuples(call(core, "mine_patterns_relaxed", L=3, K=10))
    relaxed = as_tuples(call(core, "mine_patterns_relaxed", L=3, K=10, relaxed_cols=[2]))
    assert all(3 not in items for _, items, _ in plain)
    assert (5.0, [3], 0.0) in relaxed
    gains = [ig for _, _, ig in relaxed]
    assert gains == sorted(gains, reverse=True)


@pytest.mark.parametrize("L", [1, 2])
@pytest.mark.parametrize("seed", range(6))
def test_mine_patterns_short_paths_agree_with_the_recursive_miner(core, seed, L):
    rng = np.random.default_rng(seed)
    mask = rng.random((40, 10)) < 0.4
    rows = [[(j + 1, float(rng.integers(1, 5))) for j in np.flatnonzero(mask[i])] for i in range(40)]
    td = core.TransactionDataCpp(rows, item_col=rng.integers(0, 6, size=10).tolist())
    y = rng.integers(0, 2, size=40)
    fast = core.mine_patterns(td, y, 2, 8, L, 0.0)
    generic = core.mine_patterns_generic(td, y, 2, 8, L, 0.0)
    assert sorted(p.utility for p in fast) == sorted(p.utility for p in generic)
    above = min((p.utility for p in generic), default=0.0)
    assert {tuple(p.items) for p in fast if p.utility > above} == {
        tuple(p.items) for p in generic if p.utility > above
    }


@pytest.mark.parametrize(
    "ytrain",
    [np.array([0.0, 0.0, 1.0, 1.0]), [0, 0, 1, 1], np.array([2**32, 0, 2**32 + 1, 1], dtype=np.int64)],
)
def test_labels_are_the_low_32_bits_of_an_int64_cast(core, ytrain):
    expected = as_tuples(call(core, "mine_patterns_generic", L=-1))
    assert as_tuples(call(core, "mine_patterns_generic", L=-1, ytrain=ytrain)) == expected


@pytest.mark.parametrize("name", list(PARAMS))
@pytest.mark.parametrize("ytrain, message", [
    ([0.0, 0.7, 1.0, 1.0], "ytrain contains non-integer label at index 1, got 0.7"),
    (np.array([0, 0, np.nan, 1]), "ytrain contains non-integer label at index 2, got nan"),
    ([0.0, 0.0, 1.0, -np.inf], "ytrain contains non-integer label at index 3, got -inf"),
    (np.array([0, 1.5, 1, 1], np.float32), "ytrain contains non-integer label at index 1, got 1.5"),
    ([0.0, 1e300, 1.0, 1.0], "ytrain contains label outside the int64 range at index 1, got 1e+300"),
    ([0.0, 2.0**63, 1.0, 1.0],
     "ytrain contains label outside the int64 range at index 1, got 9223372036854775808"),
])
def test_float_labels_must_be_int64_integers(core, name, ytrain, message):
    with pytest.raises(ValueError) as err:
        call(core, name, ytrain=ytrain)
    assert str(err.value) == message


@pytest.mark.parametrize("name", list(PARAMS))
def test_float_labels_are_refused_after_the_other_checks(core, name):
    with pytest.raises(ValueError) as err:
        call(core, name, ytrain=[0.5, 0.0, 1.0, 1.0], n_cls=1)
    assert str(err.value) == "n_cls must be >= 2, got 1"
    with pytest.raises(ValueError, match="ytrain must be 1-D, got 2-D"):
        call(core, name, ytrain=np.full((4, 2), 0.5))


def test_integral_float_labels_equal_their_integers(core):
    expected = as_tuples(call(core, "mine_patterns_generic", L=-1))
    got = call(core, "mine_patterns_generic", L=-1, ytrain=np.array([-0.0, 0.0, 1.0, 2.0**32 + 1]))
    assert as_tuples(got) == expected


def test_a_negative_label_counts_in_no_class(core):
    expected = as_tuples(call(core, "mine_patterns_generic", ytrain=np.array([0, 2, 1, 1])))
    assert as_tuples(call(core, "mine_patterns_generic", ytrain=np.array([0, -1, 1, 1]))) == expected


def test_timeout_returns_a_partial_list_without_raising(core):
    rng = np.random.default_rng(1)
    mask = rng.random((4000, 40)) < 0.5
    rows = [[(j + 1, float(1 + (i * j) % 9)) for j in np.flatnonzero(mask[i])] for i in range(4000)]
    td = core.TransactionDataCpp(rows)
    y = rng.integers(0, 2, size=4000)
    for name in ("mine_patterns", "mine_patterns_generic"):
        start = time.monotonic()
        got = getattr(core, name)(td, y, 2, 1000, -1, 0.0, timeout_s=0.005)
        assert time.monotonic() - start < 1.0
        assert isinstance(got, list) and len(got) <= 1000
    got = core.mine_patterns_relaxed(td, y, 2, 1000, -1, 0.0, [0, 1], timeout_s=0.005)
    assert isinstance(got, list) and len(got) <= 1000


# ---------------------------------------------------------------------------
# Memory: child processes under an address-space limit.
# ---------------------------------------------------------------------------


def run_limited(testing, body, env_extra):
    code = textwrap.dedent(
        f"""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (3 * 2**30, resource.getrlimit(resource.RLIMIT_AS)[1]))
        sys.path.insert(0, {os.path.dirname(testing.__file__)!r})
        import numpy as np
        import _dalmek_core as core
        """
    ) + textwrap.dedent(body)
    env = {k: v for k, v in os.environ.items() if not k.startswith("DALMEK_")}
    env.update(env_extra)
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


limited_address_space = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer runtime cannot start under an address-space limit",
)


@limited_address_space
def test_exhausted_memory_is_a_memory_error_with_the_function_text(testing):
    # 30000 candidates under forced EUCS: a 3.6 GB table in a 3 GB space, with
    # a budget so large that the guard lets the request through to the
    # allocator.
    body = """
        td = core.TransactionDataCpp([[(i, 1.0)] for i in range(1, 30001)])
        y = np.zeros(30000, dtype=np.int64)
        calls = [
            lambda: core.mine_patterns(td, y, 2, 1, 3, 0.0),
            lambda: core.mine_patterns_generic(td, y, 2, 1, 3, 0.0),
            lambda: core.mine_patterns_relaxed(td, y, 2, 1, 3, 0.0, []),
        ]
        for fn in calls:
            try:
                fn()
                print("no error")
            except MemoryError as err:
                print(err)
    """
    out = run_limited(
        testing, body,
        {"DALMEK_EUCS_MIN_ITEMS": "0", "DALMEK_EUCS_MAX_CELLS": "1000000000000",
         "DALMEK_EUCS_MAX_DENSITY": "1", "DALMEK_MAX_NATIVE_BYTES": str(2**50)},
    )
    assert out.splitlines() == [
        "DALMEK native OOM during pattern mining",
        "DALMEK native OOM during generic pattern mining",
        "DALMEK native OOM during relaxed pattern mining",
    ]


@limited_address_space
def test_a_huge_class_count_needs_no_huge_tables(testing, core):
    # Tables sized by n_cls would need 8 GB per list.
    body = """
        rows = [[(1, 2.0), (2, 3.0)], [(1, 2.0), (2, 1.0), (3, 1.0)], [(1, 1.0)], [(3, 4.0)]]
        td = core.TransactionDataCpp(rows)
        y = np.array([0, 0, 1, 1])
        calls = [
            lambda n_cls: core.mine_patterns_generic(td, y, n_cls, 3, 3, 0.0),
            lambda n_cls: core.mine_patterns_generic(td, y, n_cls, 3, -1, 0.0),
            lambda n_cls: core.mine_patterns(td, y, n_cls, 3, 1, 0.0),
            lambda n_cls: core.mine_patterns_l2(td, y, n_cls, 3, 0.0),
            lambda n_cls: core.mine_patterns_l2_augmented_patterns(td, y, n_cls, 3, 0.0, [0], 1).patterns,
            lambda n_cls: core.mine_patterns_l2_augmented_patterns_v2(td, y, n_cls, 3, 0.0, [0]),
            lambda n_cls: core.mine_patterns_relaxed(td, y, n_cls, 3, 2, 0.0, [0]),
        ]
        for fn in calls:
            a, b = fn(2**31 - 1), fn(2)
            print([(p.utility, p.items, p.ig) for p in a] == [(p.utility, p.items, p.ig) for p in b], len(a))
    """
    out = run_limited(testing, body, {})
    assert [line.split()[0] for line in out.splitlines()] == ["True"] * 7
    assert all(int(line.split()[1]) > 0 for line in out.splitlines())
