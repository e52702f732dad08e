import copy
import math
import pickle

import numpy as np
import pytest


@pytest.fixture
def patterns(core):
    td = core.TransactionDataCpp(
        [[(1, 2.0), (2, 3.0)], [(1, 2.0), (2, 1.0)], [(1, 0.0)], [(1, 0.0)]]
    )
    return core.mine_patterns_generic(td, np.array([0, 0, 1, 1]), 2, 2, 2, 0.0)


def blank(core):
    return core.PatternEntry.__new__(core.PatternEntry)


def test_mined_entries_expose_utility_items_and_gain(core, patterns):
    assert all(isinstance(p, core.PatternEntry) for p in patterns)
    assert [(p.utility, p.items, p.ig) for p in patterns] == [
        (4.0, [2], math.log(2.0)),
        (8.0, [1, 2], math.log(2.0)),
    ]
    assert core.PatternEntry.__doc__ == "One mined QUD pattern: utility, item IDs, and information gain."


@pytest.mark.parametrize("cls", ["PatternEntry", "AugmentedPatternsResult"])
def test_classes_have_no_constructor(core, cls):
    with pytest.raises(TypeError) as err:
        getattr(core, cls)()
    assert str(err.value).endswith(f"{cls}: No constructor defined!")


@pytest.mark.parametrize("name", ["utility", "items", "ig"])
def test_properties_are_read_only(patterns, name):
    with pytest.raises(AttributeError):
        setattr(patterns[1], name, 1)


def test_items_is_a_new_list_on_every_access(patterns):
    first, second = patterns[1].items, patterns[1].items
    assert first == second and first is not second
    first.append(99)
    assert patterns[1].items == [1, 2]


def test_pickled_form_is_the_three_tuple(patterns):
    state = patterns[1].__getstate__()
    assert state == (8.0, [1, 2], math.log(2.0))
    assert type(state) is tuple and type(state[1]) is list


@pytest.mark.parametrize("clone", [lambda p: pickle.loads(pickle.dumps(p)), copy.copy, copy.deepcopy])
def test_round_trips_through_pickle_and_copy(patterns, clone):
    for p in patterns:
        q = clone(p)
        assert q is not p and (q.utility, q.items, q.ig) == (p.utility, p.items, p.ig)


def test_nan_gain_survives_pickling(core):
    p = blank(core)
    p.__setstate__((1.5, [3, 4], math.nan))
    q = pickle.loads(pickle.dumps(p))
    assert (q.utility, q.items) == (1.5, [3, 4]) and math.isnan(q.ig)


@pytest.mark.parametrize("state", [(1.0, [1, 2]), (), (1.0, [1], 0.0, 0.0)])
def test_setstate_needs_exactly_three_elements(core, state):
    with pytest.raises(RuntimeError) as err:
        blank(core).__setstate__(state)
    assert str(err.value) == f"PatternEntry.__setstate__: expected 3-tuple, got {len(state)}"


def test_setstate_needs_a_tuple_of_convertible_elements(core):
    with pytest.raises(TypeError):
        blank(core).__setstate__([1.0, [1], 0.0])
    with pytest.raises(RuntimeError):
        blank(core).__setstate__(("x", [1], 0.0))
    with pytest.raises(RuntimeError):
        blank(core).__setstate__((1.0, [2**40], 0.0))
