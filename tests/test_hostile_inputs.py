"""Plain-Python uses that must end in a Python exception or a sound result,
never in an abort, a crash or garbage. Reproductions that used to kill the
interpreter run in a child process so the suite survives them."""
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

BUILD_DIR = os.environ.get("DALMEK_BUILD_DIR", "build")


def run_child(code, env_extra=None):
    """Runs `code` after importing the module as `core`; returns the process."""
    prologue = textwrap.dedent(
        f"""
        import pickle, sys
        sys.path.insert(0, {os.path.abspath(BUILD_DIR)!r})
        import numpy as np
        import _dalmek_core as core
        """
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("DALMEK_")}
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", prologue + textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=300)


def child_lines(code, env_extra=None):
    done = run_child(code, env_extra)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.split("\n")[:-1]


# ---------------------------------------------------------------------------
# Pickling at every protocol.
# ---------------------------------------------------------------------------

PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))


def test_pattern_entry_round_trips_at_every_protocol_in_a_child():
    lines = child_lines(
        """
        td = core.TransactionDataCpp([[(1, 2.0), (2, 3.0)], [(1, 1.0)], [(2, 1.0)]])
        entries = core.mine_patterns_generic(td, np.array([0, 1, 1]), 2, 5, 2, 0.0)
        nan_entry = core.PatternEntry.__new__(core.PatternEntry)
        nan_entry.__setstate__((1.5, [3, 1], float("nan")))
        for p in entries + [nan_entry]:
            state = repr((p.utility, p.items, p.ig))
            for proto in range(pickle.HIGHEST_PROTOCOL + 1):
                q = pickle.loads(pickle.dumps(p, protocol=proto))
                func, args, pickled = p.__reduce_ex__(proto)[:3]
                print(type(q) is type(p), repr((q.utility, q.items, q.ig)) == state,
                      args == (type(p),), type(pickled) is tuple, repr(pickled) == state)
            print(repr(p.__reduce__()[2]) == state)
        """
    )
    assert len(lines) >= 3 * (pickle.HIGHEST_PROTOCOL + 2)  # two mined entries and the NaN one
    assert all(set(line.split()) == {"True"} for line in lines), lines


def test_unpicklable_classes_raise_type_error_in_a_child():
    lines = child_lines(
        """
        td = core.TransactionDataCpp([[(1, 2.0), (2, 3.0)], [(1, 1.0)], [(2, 1.0)]])
        res = core.mine_patterns_l2_augmented_patterns(td, np.array([0, 1, 1]), 2, 4, 0.0, [0], 1)
        for obj in (td, core.TransactionDataCpp(), res):
            for proto in range(pickle.HIGHEST_PROTOCOL + 1):
                for act in (lambda: pickle.dumps(obj, protocol=proto), lambda: obj.__reduce_ex__(proto),
                            lambda: obj.__reduce__()):
                    try:
                        act()
                        print("pickled")
                    except TypeError as err:
                        print(err)
        """
    )
    assert len(lines) == 3 * 3 * len(PROTOCOLS)
    names = ["TransactionDataCpp"] * 2 + ["AugmentedPatternsResult"]
    assert lines == [f"cannot pickle '{n}' object" for n in names for _ in range(3 * len(PROTOCOLS))]


# ---------------------------------------------------------------------------
# Instances that hold no value.
# ---------------------------------------------------------------------------

RECORD_USES = [
    "u.transactions", "u.item_map", "u.RIU", "u.item_iu", "u.item_twu", "u.item_col", "u.nb_col",
    "u.all_edges", "u.col_min", "u.col_range", "u.is_cat_v", "u.is_int_v", "u.is_precoded_v",
    "u.cat_categories", "u.bn2id", "u.bkey_stride", "u.riu_thresh(1)", "u.memory_usage_bytes()",
    "core.build_test_matrix(np.zeros((2, 1)), u, None, pats)",
    "core.build_test_matrix_csr(np.zeros((2, 1)), u, None, pats)",
    "core.build_train_matrix(u, pats)", "core.build_train_matrix_csr(u, pats)",
    "core.mine_patterns(u, y, 2, 3, 2, 0.0)", "core.mine_patterns(u, y, 2, 3, -1, 0.0)",
    "core.mine_patterns_l2(u, y, 2, 3, 0.0)", "core.mine_patterns_relaxed(u, y, 2, 3, 3, 0.0, [0])",
]
ENTRY_USES = [
    "u.utility", "u.items", "u.ig", "u.__getstate__()", "pickle.dumps(u)", "pickle.dumps(u, 0)",
    "core.build_train_matrix(td, [u])", "core.build_test_matrix(np.zeros((2, 1)), td, None, [u])",
]


def uninitialised_report(setup, uses):
    return child_lines(
        f"""
        td = core.TransactionDataCpp([[(1, 2.0), (2, 3.0)], [(1, 1.0)], [(2, 1.0)]])
        y = np.array([0, 1, 1])
        pats = core.mine_patterns_generic(td, y, 2, 5, 2, 0.0)
        {setup}
        for use in {uses!r}:
            try:
                eval(use)
                print("used")
            except TypeError as err:
                print(err)
        """
    )


def test_record_made_by_new_alone_refuses_every_use():
    lines = uninitialised_report("u = core.TransactionDataCpp.__new__(core.TransactionDataCpp)",
                                 RECORD_USES)
    assert lines == ["_dalmek_core.TransactionDataCpp object is not initialised"] * len(RECORD_USES)


@pytest.mark.parametrize("setup", [
    "u = core.PatternEntry.__new__(core.PatternEntry)",
    # __setstate__ that raised half way (element 1 is no list of ints).
    """u = core.PatternEntry.__new__(core.PatternEntry)
        try:
            u.__setstate__((1.0, "x", 2.0))
        except RuntimeError:
            pass""",
    """u = core.PatternEntry.__new__(core.PatternEntry)
        try:
            u.__setstate__((1.0, [1]))
        except RuntimeError:
            pass""",
])
def test_pattern_entry_without_state_refuses_every_use(setup):
    lines = uninitialised_report(setup, ENTRY_USES)
    assert lines == ["_dalmek_core.PatternEntry object is not initialised"] * len(ENTRY_USES)


def test_augmented_result_made_by_new_alone_refuses_its_properties():
    lines = uninitialised_report("u = core.AugmentedPatternsResult.__new__(core.AugmentedPatternsResult)",
                                 ["u.patterns", "u.relaxed_patterns"])
    assert lines == ["_dalmek_core.AugmentedPatternsResult object is not initialised"] * 2


def test_set_state_on_a_fresh_instance_makes_it_usable(core):
    u = core.PatternEntry.__new__(core.PatternEntry)
    u.__setstate__((2.5, [4, 2], 0.25))
    assert (u.utility, u.items, u.ig) == (2.5, [4, 2], 0.25)


# ---------------------------------------------------------------------------
# Result classes of the adaptive-binning and fused L = 1 paths.
# ---------------------------------------------------------------------------

L1_SETUP = """
rng = np.random.default_rng(0)
X = rng.normal(size=(30, 3))
y = rng.integers(0, 2, size=30)
masks = np.zeros(3, np.uint8)
adaptive = core.select_adaptive_bins(X, y, 2, None, masks, [2, 4], 0.1)
fit = core.prepare_and_mine_l1_adaptive(X, y, None, masks, masks, None, [2, 4], 0.1)
"""
L1_USES = {
    "ColAdaptResult": ["u.chosen_b", "u.edges", "u.ig_scores"],
    "AdaptiveBinResult": ["u.cols", "u.n_rows", "u.n_num_cols", "u.num_col_indices",
                          "u.get_X_codes()", "u.get_X_codes_col(0)"],
    "L1FitResult": ["u.td", "u.patterns", "u.adaptive_cols", "u.adaptive_num_col_indices",
                    "u.original_feature_names", "u.original_feature_scores", "u.get_coo()",
                    "u.get_csr(1, 1)"],
}


def test_l1_result_classes_refuse_pickling_at_every_protocol_in_a_child():
    lines = child_lines(
        L1_SETUP + """
import copy
made = [adaptive.cols[0], adaptive, fit, fit.adaptive_cols[0]]
fresh = [cls.__new__(cls) for cls in (core.ColAdaptResult, core.AdaptiveBinResult, core.L1FitResult)]
for obj in made + fresh:
    acts = [lambda: obj.__reduce__(), lambda: copy.copy(obj), lambda: copy.deepcopy(obj)]
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        acts += [lambda: pickle.dumps(obj, protocol=proto), lambda: obj.__reduce_ex__(proto)]
    for act in acts:
        try:
            act()
            print("pickled")
        except TypeError as err:
            print(err)
"""
    )
    names = ["ColAdaptResult", "AdaptiveBinResult", "L1FitResult", "ColAdaptResult",
             "ColAdaptResult", "AdaptiveBinResult", "L1FitResult"]
    per_object = 3 + 2 * len(PROTOCOLS)
    assert lines == [f"cannot pickle '{n}' object" for n in names for _ in range(per_object)]


@pytest.mark.parametrize("name", sorted(L1_USES))
def test_l1_result_made_by_new_alone_refuses_every_use(name):
    uses = L1_USES[name]
    lines = uninitialised_report(L1_SETUP.replace("\n", "\n        ")
                                 + f"u = core.{name}.__new__(core.{name})", uses)
    assert lines == [f"_dalmek_core.{name} object is not initialised"] * len(uses)



CACHE_USES = ["u.stats()", "u.clear()", "u.score_pair_candidates(X, y, ['a', 'b'])",
              "u.select_interaction_information_features(X, y, ['a', 'b'], 2)"]


def test_pair_cache_refuses_pickling_and_use_without_init_in_a_child():
    lines = child_lines(
        """
        import copy
        cls = core.AugmentedPairCache
        X, y = np.arange(20.0).reshape(10, 2), np.array([0, 1] * 5)
        used = cls()
        used.score_pair_candidates(X, y, ["a", "b"])
        for obj in (used, cls.__new__(cls)):
            acts = [lambda: obj.__reduce__(), lambda: copy.copy(obj)]
            acts += [lambda: pickle.dumps(obj, protocol=p) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
            for act in acts:
                try:
                    act()
                    print("pickled")
                except TypeError as err:
                    print(err)
        u = cls.__new__(cls)
        for use in %r:
            try:
                eval(use)
                print("used")
            except TypeError as err:
                print(err)
        u.__init__()
        print(u.stats()["score_requests"], used.stats()["score_requests"])
        """ % CACHE_USES
    )
    refusals = 2 * (2 + len(PROTOCOLS))
    assert lines[:refusals] == ["cannot pickle 'AugmentedPairCache' object"] * refusals
    assert lines[refusals:] == (["_dalmek_core.AugmentedPairCache object is not initialised"]
                                * len(CACHE_USES) + ["0 1"])
