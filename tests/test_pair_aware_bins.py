"""Pair-aware bin-count selection with its evidence."""
import numpy as np
import pytest

from pair_selection_reference import pair_aware_selection

EVIDENCE_KEYS = ["mode", "feature", "chosen_b", "score", "best_score", "best_partner",
                 "partner_bins", "marginal_scores"]
RAMP_SCORES = {2: 0.0, 3: 0.12581458369391152, 4: 0.9999999999999987, 6: 0.6666666666666659}


def select(core, X, y, names, candidates, pairs=(), min_ratio=0.05, pair_ratio=0.9, max_bins=4):
    return core.select_pair_aware_adaptive_bins(X, y, names, list(candidates), list(pairs),
                                                min_ratio, pair_ratio, max_bins)


def ramp():
    return np.arange(12.0)[:, None], np.array([0, 0, 0, 1, 1, 1] * 2)


def exactly_one_high():
    i = np.arange(16)
    a, b = i, (5 * i + 3) % 16
    return np.c_[a, b].astype(float), ((a >= 8) != (b >= 8)).astype(np.int64)


@pytest.mark.parametrize("min_ratio, chosen", [(0.05, 4), (0.5, 4), (0.9, 3), (1.0, 2), (0.0, 4),
                                               (7.0, 2), (float("nan"), 2)])
def test_marginal_column_by_its_own_gain(core, min_ratio, chosen):
    X, y = ramp()
    out = select(core, X, y, ["a"], [6, 4, 3, 2], min_ratio=min_ratio)
    assert list(out) == ["chosen_b", "scores", "evidence"]
    assert out["chosen_b"] == {"a": chosen}
    assert out["scores"] == {"a": RAMP_SCORES}
    assert list(out["scores"]["a"]) == [2, 3, 4, 6]
    evidence = out["evidence"]["a"]
    assert list(evidence) == EVIDENCE_KEYS
    assert evidence == {"mode": "marginal", "feature": "a", "chosen_b": chosen,
                        "score": RAMP_SCORES[chosen], "best_score": 0.9999999999999987,
                        "best_partner": None, "partner_bins": None, "marginal_scores": RAMP_SCORES}


def test_paired_columns_score_their_joint_gain(core):
    X, y = exactly_one_high()
    out = select(core, X, y, ["a", "b"], [2, 4, 8], [(0, 1)])
    pair_scores = {2: 0.9544340029249636, 4: 0.9056390622295651}
    assert out["chosen_b"] == {"a": 2, "b": 2}
    assert out["scores"] == {"a": pair_scores, "b": pair_scores}
    for name, partner in (("a", "b"), ("b", "a")):
        assert out["evidence"][name] == {
            "mode": "pair_aware", "feature": name, "chosen_b": 2, "score": 0.9544340029249636,
            "best_score": 0.9544340029249636, "best_partner": partner, "partner_bins": 2,
            "marginal_scores": {2: 0.0, 4: 0.04879494069539847}}


def test_unpaired_columns_score_their_marginal_gain(core):
    X, y = exactly_one_high()
    out = select(core, X, y, ["a", "b"], [2, 4, 8], [(0, 0), (-1, 1), (1, 2)])
    assert out["chosen_b"] == {"a": 8, "b": 8}
    assert out["scores"] == {"a": {2: 0.0, 4: 0.04879494069539847, 8: 0.2044340029249646},
                             "b": {2: 0.0, 4: 0.04879494069539847, 8: 0.7044340029249639}}
    assert {e["mode"] for e in out["evidence"].values()} == {"marginal"}


def random_data(rng, n=400, p=5):
    X = rng.normal(size=(n, p))
    X[:, 1] = np.round(2 * X[:, 1])
    X[rng.random(n) < 0.05, 2] = np.nan
    X[rng.random(n) < 0.05, 3] = -np.inf
    y = ((X[:, 0] > 0) != (X[:, 3] > 0.5)).astype(np.int64) + 2 * (rng.random(n) < 0.15)
    y[rng.random(n) < 0.05] = -3
    return X, y


@pytest.mark.parametrize("candidates, pairs, max_bins, pair_ratio", [
    ([8, 4, 4, 2, 16], [(0, 3), (3, 1), (0, 3), (2, 4)], 4, 0.9),
    ([8, 16], [(0, 1), (1, 2)], 4, 0.95),
    ([3, 5, 1, 0, -2], [(4, 0)], 5, 1.5),
    ([2, 6, 12], [(0, 1), (0, 2), (0, 3), (0, 4)], 100, 0.0),
])
def test_matches_reference(core, testing, rng, candidates, pairs, max_bins, pair_ratio):
    X, y = random_data(rng)
    names = ["a", "b", "c", "d", "e"]
    expected = pair_aware_selection(testing, X, y, names, candidates, pairs, 0.1, pair_ratio,
                                    max_bins)
    assert any(e["best_partner"] for e in expected["evidence"].values())
    assert select(core, X, y, names, candidates, pairs, 0.1, pair_ratio, max_bins) == expected


def test_partners_capped_at_max_bins(core, rng):
    # Candidates all above the cap: both are tried, the partner coded with 4 bins.
    X, y = random_data(rng)
    out = select(core, X[:, [0, 3]], y, ["a", "d"], [16, 8], [(0, 1)], max_bins=4)
    for evidence in out["evidence"].values():
        assert list(evidence["marginal_scores"]) == [8, 16]
        assert evidence["best_partner"] is not None and evidence["partner_bins"] == 4


def test_single_class_chooses_the_smallest(core, rng):
    X = rng.normal(size=(50, 3))
    out = select(core, X, np.ones(50, dtype=np.int64), ["a", "b", "c"], [5, 3, 9], [(0, 1)])
    assert out["chosen_b"] == {"a": 3, "b": 3, "c": 3}
    assert all(set(s.values()) == {0.0} for s in out["scores"].values())
    assert [e["best_score"] for e in out["evidence"].values()] == [0.0] * 3
    assert out["evidence"]["a"]["best_partner"] is None


def test_duplicate_names_keep_the_later_column(core):
    X, y = ramp()
    out = select(core, np.c_[np.zeros(12), X], y, ["a", "a"], [2, 4])
    assert out["chosen_b"] == {"a": 4}
    assert out["scores"]["a"] == {2: 0.0, 4: RAMP_SCORES[4]}


@pytest.mark.parametrize("shape, names, candidates", [
    ((0, 2), ["only"], [2]), ((5, 0), ["x", "y"], [2]), ((5, 2), [], []),
])
def test_nothing_to_choose_is_empty(core, shape, names, candidates):
    assert select(core, np.zeros(shape), np.zeros(3, dtype=np.int64), names, candidates) == {}


@pytest.mark.parametrize("X, y, names, error, text", [
    (np.zeros(4), np.zeros(4), ["a"], ValueError,
     "array has incorrect number of dimensions: 1; expected 2"),
    (np.zeros((4, 1)), np.zeros(4), ["a", "b"], ValueError,
     "col_names length does not match X columns."),
    (np.zeros((4, 1)), np.zeros(5), ["a"], ValueError, "X and y row counts do not match."),
])
def test_bad_arguments(core, X, y, names, error, text):
    with pytest.raises(error, match=text):
        select(core, X, y, names, [2])


def test_labels_read_flat(core):
    X, y = ramp()
    assert select(core, X, y.reshape(3, 4), ["a"], [4]) == select(core, X, y, ["a"], [4])


def test_bin_counts_beyond_32_bits_saturate(core, rng):
    # 2^32 + 4 must not code like 4: it saturates, and is reported as given.
    X, y = random_data(rng, n=200)
    X = X[:, [0, 3]]
    huge = 2**32 + 4
    out = select(core, X, y, ["a", "b"], [4, huge, 1000], [(0, 1)], max_bins=huge)
    assert list(out["scores"]["a"]) == [4, 1000, huge]
    assert out["scores"]["a"][huge] == out["scores"]["a"][1000] != out["scores"]["a"][4]
    assert out["evidence"]["a"]["partner_bins"] <= 200


def test_large_bin_counts_count_sparsely(core, testing, rng):
    # Two columns of 50000 distinct values coded at full resolution: a dense
    # joint table would need 2.5e9 cells (beyond int32 ids) per class.
    n = 50000
    X = rng.normal(size=(n, 2))
    y = (X[:, 0] > X[:, 1]).astype(np.int64)
    out = select(core, X, y, ["a", "b"], [n], [(0, 1)], max_bins=n)
    expected = pair_aware_selection(testing, X, y, ["a", "b"], [n], [(0, 1)], 0.05, 0.9, n)
    assert out == expected
    assert out["evidence"]["a"]["partner_bins"] == n


def test_oversized_joint_ids_raise_memory_error(testing):
    with pytest.raises(MemoryError, match="overflows"):
        testing.pairs_pair_entropies(np.zeros(3), 2**40, np.zeros(3), 2**40, np.zeros(3), 2,
                                     "automatic")


def test_binding_converts_arguments(core):
    X, y = exactly_one_high()
    doc = core.select_pair_aware_adaptive_bins.__doc__.strip().splitlines()[-1]
    assert doc.startswith("Native pair-aware adaptive bin-count selection for "
                          "interaction_relaxed_mining: scores candidate bin counts per column")
    expected = select(core, X, y, ["a", "b"], [2, 4, 8], [(0, 1)])
    assert core.select_pair_aware_adaptive_bins(
        X=X.tolist(), y=y.astype(float), col_names=["a", "b"], candidate_bins=(8, np.int64(4), 2),
        pair_indices=[[0, 1]], min_marginal_gain_ratio=0.05, pair_aware_threshold_ratio=0.9,
        pair_aware_max_bins=4) == expected
    with pytest.raises(TypeError):
        select(core, X, y, ["a", "b"], [2.5])
    with pytest.raises(TypeError):
        select(core, X, y, ["a", "b"], [2], [(0, 1, 2)])


@pytest.mark.parametrize("bins", [-1, 1, 2, 3, 4, 7, 16, 40, 2**31 - 1])
def test_presorted_coding_matches_direct_coding(testing, rng, bins):
    # Ties, both signed zeros, NaN and infinities in one column.
    values = np.round(rng.normal(size=300) * 3) / 2
    values[rng.random(300) < 0.1] = -0.0
    values[::17] = np.nan
    values[5::23] = np.inf
    values[7::29] = -np.inf
    X = np.c_[rng.normal(size=300), values]
    y = rng.integers(0, 3, 300)
    direct = testing.pairs_coded_column(X, 1, bins, y, 3, False)
    assert testing.pairs_coded_column(X, 1, bins, y, 3, True) == direct
    assert direct[0] == testing.pairs_quantile_codes(list(np.where(np.isfinite(values), values, np.nan)), bins)
