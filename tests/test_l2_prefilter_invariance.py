"""The EUCS pre-filter only drops pairs the heap could not take, so every L = 2
result is the same with it off, on by default and forced on."""

import numpy as np
import pytest

from conftest import EUCS_SETTINGS
from l2_models import as_list, column_rows


def l2_results(core, td, y, n_cls, K, G):
    """Every L = 2 entry point, relaxed ones without relaxed columns."""
    y = np.asarray(y, dtype=np.int64)
    quota = core.mine_patterns_l2_augmented_patterns(td, y, n_cls, K, G, [], 0)
    return {
        "mine_patterns": as_list(core.mine_patterns(td, y, n_cls, K, 2, G)),
        "mine_patterns_l2": as_list(core.mine_patterns_l2(td, y, n_cls, K, G)),
        "quota": (as_list(quota.patterns), as_list(quota.relaxed_patterns)),
        "v2": as_list(core.mine_patterns_l2_augmented_patterns_v2(td, y, n_cls, K, G, [])),
    }


@pytest.mark.parametrize("name", sorted(EUCS_SETTINGS))
def test_low_utility_sibling_does_not_claim_the_rows(core, eucs, name):
    # Outer item 2 meets 3 and 1 in row 1 only; [2, 3] (utility 4) is below
    # the threshold 5 and must not shadow [2, 1] (utility 7).
    eucs(name)
    td = core.TransactionDataCpp([[(4, 1.0)], [(1, 4.0), (2, 3.0), (3, 1.0)], [(1, 1.0)]])
    got = l2_results(core, td, [0, 1, 1], 2, 1, 0.0)
    pair = [((2, 1), 7.0, got["mine_patterns"][0][2])]
    assert got["mine_patterns"] == got["mine_patterns_l2"] == got["v2"] == pair
    assert got["quota"] == (pair, [])


def prepared_record(core, seed, n_rows=400, n_cols=12, B=8):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, n_cols))
    # Duplicated columns give sibling pairs with identical rows.
    X[:, -3:] = X[:, :3]
    y = ((X[:, 0] * X[:, 1] + 0.5 * X[:, 2] + rng.normal(scale=0.7, size=n_rows)) > 0).astype(np.int64)
    zeros = np.zeros(n_cols, dtype=np.uint8)
    return core.prepare_transactions(X, y, B, None, zeros, zeros, None), y, 2


def factory_record(core, seed, n_rows=300, n_cols=25, n_bins=4):
    rng = np.random.default_rng(seed)
    rows, item_col = column_rows(rng, n_rows, n_cols, n_bins, copies=6, decimals=1)
    y = rng.integers(0, 3, size=n_rows)
    return core.TransactionDataCpp(rows, 0, item_col), y, 3


@pytest.mark.parametrize("make, seed", [(prepared_record, s) for s in range(4)]
                         + [(factory_record, s) for s in range(4)])
def test_results_do_not_depend_on_the_prefilter_or_threads(core, eucs, threads, make, seed):
    td, y, n_cls = make(core, seed)
    assert len(td.item_twu) > 64  # the pair phase runs in parallel
    for K in (5, 40, 150):
        eucs("off")
        threads(1)
        want = l2_results(core, td, y, n_cls, K, 0.0)
        assert any(len(p[0]) == 2 for p in want["mine_patterns"])
        for name in EUCS_SETTINGS:
            eucs(name)
            for n in (1, 2, 8):
                threads(n)
                assert l2_results(core, td, y, n_cls, K, 0.0) == want, (name, n, K)
