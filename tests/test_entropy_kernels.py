"""The natural-log entropy with one reciprocal per total, as the miners and
the fused L = 1 paths take it, against the plain model of l2_models: equal
neighbouring counts (whose term is reused), zeros, and counts that exceed
the total agree bit for bit."""
import numpy as np
import pytest

from l2_models import entropy


def gain_ref(child, n_child, parent, n_parent):
    rest = [p - (child[c] if c < len(child) else 0) for c, p in enumerate(parent)]
    n_rest = n_parent - n_child
    h_parent = entropy(parent, n_parent)
    h_child = entropy(child, n_child)
    h_rest = entropy(rest, n_rest)
    return h_parent - ((n_child / n_parent) * h_child + (n_rest / n_parent) * h_rest)


def random_split(rng, n_classes, runs):
    """Parent and child counts; with `runs`, long stretches of equal counts."""
    if runs:
        parent = np.repeat(rng.integers(0, 4, size=n_classes // 8 + 1), 8)[:n_classes]
    else:
        parent = rng.integers(0, 50, size=n_classes)
    child = rng.binomial(parent, 0.4)
    return child.tolist(), int(child.sum()), parent.tolist(), int(parent.sum())


@pytest.mark.parametrize("n_classes", [2, 7, 300])
@pytest.mark.parametrize("runs", [False, True])
def test_gain_from_counts_matches_the_model_bit_for_bit(testing, rng, n_classes, runs):
    for _ in range(20):
        child, n_child, parent, n_parent = random_split(rng, n_classes, runs)
        # Rows outside the classes: totals above the sums of the counts.
        n_parent += int(rng.integers(0, 3))
        if not 1 <= n_child < n_parent:
            continue
        got = testing.information_gain_from_child_parent_counts(child, n_child, parent, n_parent)
        assert got == gain_ref(child, n_child, parent, n_parent)


@pytest.mark.parametrize(
    "child, n_child, parent, n_parent",
    [
        ([1] * 40, 40, [2] * 40, 80),         # one term for every class
        ([1, 1, 0, 1, 1], 4, [1, 1, 3, 1, 1], 7),  # a zero between equal counts
        ([5, 5], 3, [5, 5], 10),              # child counts above the child total
        ([3, 0], 3, [1, 4], 5),               # a negative rest count is skipped
    ],
)
def test_gain_from_counts_edge_tables(testing, child, n_child, parent, n_parent):
    got = testing.information_gain_from_child_parent_counts(child, n_child, parent, n_parent)
    assert got == gain_ref(child, n_child, parent, n_parent)
