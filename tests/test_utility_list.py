import math

import pytest

LN2 = math.log(2.0)


def make_list(testing, item, rows):
    ul = testing.UL(item)
    for tid, iu, ru in rows:
        ul.add(tid, iu, ru)
    ul.seal()
    return ul


def test_add_accumulates_entries_and_sums_without_sealing(testing):
    ul = testing.UL(7)
    ul.add(0, 1.5, 2.0)
    ul.add(3, 2.5, 0.5)
    assert (ul.item, ul.iutil, ul.rutil, ul.ig) == (7, 4.0, 2.5, 0.0)
    assert ul.elems == [(0, 1.5, 2.0), (3, 2.5, 0.5)]
    assert not ul.sealed and ul.tids == []


def test_seal_copies_once_and_ignores_later_adds(testing):
    ul = make_list(testing, 1, [(0, 1.0, 2.0), (2, 3.0, 4.0)])
    assert ul.sealed and (ul.tids, ul.iu, ul.ru) == ([0, 2], [1.0, 3.0], [2.0, 4.0])
    ul.add(5, 9.0, 9.0)
    ul.seal()
    assert (ul.tids, ul.iu, ul.ru) == ([0, 2], [1.0, 3.0], [2.0, 4.0])


def test_seal_from_arrays_recomputes_sums_and_entries(testing):
    ul = testing.UL(4)
    ul.add(9, 100.0, 100.0)
    ul.seal_from_arrays([1, 4], [2.0, 3.0], [0.5, 0.25])
    assert (ul.iutil, ul.rutil) == (5.0, 0.75)
    assert ul.elems == [(1, 2.0, 0.5), (4, 3.0, 0.25)]
    assert ul.sealed and ul.tids == [1, 4]


@pytest.mark.parametrize(
    "rows, y, n_cls, expected",
    [
        # No rows: 0 whatever the labels.
        ([], [0, 1], 2, 0.0),
        # Exactly one class of an even two-class split.
        ([0, 2], [0, 1, 0, 1], 2, LN2),
        # Every row of the reference set.
        ([0, 1, 2], [0, 1, 0], 2, math.nan),
        # Empty labels: no reference rows.
        ([0], [], 2, 0.0),
    ],
)
def test_compute_ig_against_all_rows(testing, rows, y, n_cls, expected):
    ul = make_list(testing, 1, [(t, 1.0, 0.0) for t in rows])
    ul.compute_ig(None, y, n_cls)
    if math.isnan(expected):
        assert math.isnan(ul.ig)
    else:
        assert ul.ig == pytest.approx(expected, abs=1e-15)


def test_compute_ig_against_a_parent_list(testing):
    y = [0, 1, 0, 1, 1, 0]
    parent = make_list(testing, 1, [(t, 1.0, 0.0) for t in (0, 1, 2, 3)])
    child = make_list(testing, 2, [(0, 1.0, 0.0), (2, 1.0, 0.0)])
    child.compute_ig(parent, y, 2)
    assert child.ig == pytest.approx(LN2, abs=1e-15)
    # A parent without rows gives 0; the child covering the parent gives NaN.
    child.compute_ig(testing.UL(3), y, 2)
    assert child.ig == 0.0
    same = make_list(testing, 3, [(t, 1.0, 0.0) for t in (0, 1, 2, 3)])
    same.compute_ig(parent, y, 2)
    assert math.isnan(same.ig)


def test_labels_outside_the_classes_count_in_totals_only(testing):
    # Rows 2 (label 2 == n_cls), 3 (label -1) and 4 (past the end of y) belong
    # to no class. Reference: 4 rows of y, counts [1, 1]; child rows 0, 2, 4.
    y = [0, 1, 2, -1]
    ul = make_list(testing, 1, [(0, 1.0, 0.0), (2, 1.0, 0.0), (4, 1.0, 0.0)])
    ul.compute_ig(None, y, 2)
    h_parent = -2 * (0.25 * math.log(0.25))
    h_child = -(1 / 3) * math.log(1 / 3)
    h_rest = 0.0  # one rest row (4 - 3), counts [0, 1] -> p = 1
    assert ul.ig == pytest.approx(h_parent - (3 / 4 * h_child + 1 / 4 * h_rest), abs=1e-15)


@pytest.mark.parametrize(
    "child, n_child, parent, n_parent, expected",
    [
        ([2, 0], 2, [2, 2], 4, LN2),
        ([1, 1], 4, [2, 2], 4, math.nan),  # n_child == n_parent
        ([1, 1], 5, [2, 2], 4, 0.0),  # more child than parent rows
        ([0, 0], 0, [2, 2], 4, 0.0),
        ([], 0, [], 0, 0.0),
        # A missing child entry counts as 0: rest [0, 2] -> H = 0.
        ([2], 2, [2, 2], 4, LN2),
    ],
)
def test_information_gain_from_counts(testing, child, n_child, parent, n_parent, expected):
    got = testing.information_gain_from_child_parent_counts(child, n_child, parent, n_parent)
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(expected, abs=1e-15)


def test_counts_and_list_gains_agree(testing, rng):
    y = rng.integers(0, 3, size=40).tolist()
    rows = sorted(rng.choice(40, size=13, replace=False).tolist())
    ul = make_list(testing, 1, [(t, 1.0, 0.0) for t in rows])
    ul.compute_ig(None, y, 3)
    child = [sum(1 for t in rows if y[t] == c) for c in range(3)]
    parent = [y.count(c) for c in range(3)]
    assert ul.ig == testing.information_gain_from_child_parent_counts(child, 13, parent, 40)
