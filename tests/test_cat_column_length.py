"""Every entry that takes raw categorical columns refuses one whose length is
not the row count: the texts are paired with rows by position, so a longer
column (whole-data categories next to a training split) or a shorter one
would pair the wrong rows."""
import numpy as np
import pytest

N = 12


def table():
    rng = np.random.default_rng(3)
    X = np.column_stack([rng.normal(size=N), np.zeros(N)])
    y = np.arange(N) % 2
    cats = [None, np.where(y == 1, "a", "b").tolist()]
    return X, y, np.array([0, 1], np.uint8), np.zeros(2, np.uint8), cats


def message(m):
    return rf"^X_cat_raw column 1 has {m} values, expected {N} \(one per row\)$"


def with_length(column, m):
    return (column * 2)[:m]


FIT_ENTRIES = {
    "prepare_transactions": lambda core, X, y, is_cat, is_int, cats:
        core.prepare_transactions(X, y, 4, None, is_cat, is_int, cats),
    "prepare_and_mine_l1": lambda core, X, y, is_cat, is_int, cats:
        core.prepare_and_mine_l1(X, y, 4, None, is_cat, is_int, cats),
    "prepare_and_mine_l1_adaptive": lambda core, X, y, is_cat, is_int, cats:
        core.prepare_and_mine_l1_adaptive(X, y, None, is_cat, is_int, cats, [2, 3], 0.05),
}


@pytest.mark.parametrize("entry", sorted(FIT_ENTRIES))
@pytest.mark.parametrize("m", [N - 1, N + 1, 2 * N, 0])
def test_fit_entries_refuse_a_column_of_another_length(core, entry, m):
    X, y, is_cat, is_int, cats = table()
    FIT_ENTRIES[entry](core, X, y, is_cat, is_int, cats)  # the right length is accepted
    cats[1] = with_length(cats[1], m)
    with pytest.raises(ValueError, match=message(m)):
        FIT_ENTRIES[entry](core, X, y, is_cat, is_int, cats)


@pytest.mark.parametrize("build", ["build_test_matrix", "build_test_matrix_csr"])
@pytest.mark.parametrize("m", [N - 1, N + 1, 2 * N])
def test_test_matrices_refuse_a_column_of_another_length(core, build, m):
    X, y, is_cat, is_int, cats = table()
    td = core.prepare_transactions(X, y, 4, None, is_cat, is_int, cats)
    patterns = core.mine_patterns(td, y, 2, 5, 1, 0.0)
    assert patterns
    getattr(core, build)(X, td, cats, patterns)  # the right length is accepted
    cats[1] = with_length(cats[1], m)
    with pytest.raises(ValueError, match=message(m)):
        getattr(core, build)(X, td, cats, patterns)
