"""Interaction-information selection of the source columns for augmented pairs."""
import numpy as np
import pytest

from pair_selection_reference import interaction_selection, label_and_conditional_entropy

KEYS = ["name", "score", "interaction_score", "marginal_ig", "best_partner", "mode", "rank"]
XOR_II = 0.9999999999999987


def xor_data():
    x1 = np.array([0, 0, 1, 1] * 2, dtype=float)
    x2 = np.array([0, 1, 0, 1] * 2, dtype=float)
    return np.c_[x1, x2], (x1.astype(np.int64) ^ x2.astype(np.int64))


def records(result):
    return [(d["name"], d["score"], d["marginal_ig"], d["best_partner"]) for d in result]


def random_data(rng, n=300, p=6, classes=3):
    X = rng.normal(size=(n, p))
    X[:, 1] = np.round(X[:, 1])  # few distinct values: level codes
    X[rng.random(n) < 0.05, 2] = np.nan
    X[rng.random(n) < 0.05, 3] = np.inf
    y = (X[:, 0] * X[:, 4] > 0).astype(np.int64) + (rng.random(n) < 0.2) * (classes - 1)
    y[rng.random(n) < 0.05] = -1
    return X, y


def select(core, X, y, names=None, k=None, **kw):
    names = names or [f"c{j}" for j in range(X.shape[1])]
    return core.select_interaction_information_features(X, y, names, k or X.shape[1], **kw)


def test_xor_pair_scores_its_interaction(core):
    X, y = xor_data()
    result = core.select_interaction_information_features(X, y, ["x1", "x2"], 5)
    assert [list(d) for d in result] == [KEYS, KEYS]
    assert result == [
        {"name": "x1", "score": XOR_II, "interaction_score": XOR_II, "marginal_ig": 0.0,
         "best_partner": "x2", "mode": "interaction_information", "rank": 1},
        {"name": "x2", "score": XOR_II, "interaction_score": XOR_II, "marginal_ig": 0.0,
         "best_partner": "x1", "mode": "interaction_information", "rank": 2},
    ]


@pytest.mark.parametrize("pool", [None, 0, -3, 6, 100, 2, 1])
def test_matches_reference_for_every_pool(core, testing, rng, pool):
    X, y = random_data(rng)
    names = ["b", "B", "a", "ab", "c0", "x"]
    flags = testing.pairs_partner_pool(6, -1 if pool is None else pool)
    in_pool = {j for j, f in enumerate(flags) if f}
    assert len(in_pool) == (pool if 0 < (pool or 0) < 6 else 6)
    expected = interaction_selection(testing, X, y, names, 4, in_pool)
    assert records(select(core, X, y, names, 4, ii_partner_size=pool)) == expected
    assert [d["rank"] for d in select(core, X, y, names, 4, ii_partner_size=pool)] == [1, 2, 3, 4]


def test_pool_keeps_unpooled_pairs_out(core):
    # Columns 1 and 2 form the XOR; with the pool {0} that pair is never scored.
    X, y = xor_data()
    X = np.c_[np.zeros(8), X]
    names = ["n", "x1", "x2"]
    assert [d["score"] for d in select(core, X, y, names)] == [XOR_II, XOR_II, 0.0]
    pooled = select(core, X, y, names, ii_partner_size=1)
    assert [(d["name"], d["score"], d["best_partner"]) for d in pooled] == [
        ("n", 0.0, None), ("x1", 0.0, None), ("x2", 0.0, None)]


@pytest.mark.parametrize("p, s, perm, pool", [
    (3, 1, [0, 2, 1], {0}),
    (5, 2, [4, 0, 3, 2, 1], {4, 0}),
    (10, 3, [5, 1, 0, 6, 7, 3, 9, 8, 4, 2], {5, 1, 0}),
])
def test_seed_zero_partner_pools(testing, p, s, perm, pool):
    assert testing.pairs_partner_permutation(p) == perm
    assert {j for j, f in enumerate(testing.pairs_partner_pool(p, s)) if f} == pool


def test_partner_permutation_follows_mask_and_reject_draws(testing):
    # Raw outputs of the standard MT19937 seeded with 0, drawn by the same rule.
    raw = iter(np.random.RandomState(0)._bit_generator.random_raw(20000).tolist())
    p = 1000
    perm = list(range(p))
    for i in range(p - 1):
        d = p - 1 - i
        mask = (1 << d.bit_length()) - 1
        r = next(raw) & mask
        while r > d:
            r = next(raw) & mask
        perm[i], perm[i + r] = perm[i + r], perm[i]
    assert testing.pairs_partner_permutation(p) == perm


@pytest.mark.parametrize("shape, k", [((8, 2), 0), ((8, 2), -1), ((0, 2), 3), ((8, 0), 3)])
def test_nothing_to_select_ignores_partner_size(core, shape, k):
    X = np.zeros(shape)
    names = [f"c{j}" for j in range(shape[1])]
    y = np.zeros(shape[0], dtype=np.int64)
    assert core.select_interaction_information_features(X, y, names, k, "not an int") == []


@pytest.mark.parametrize("args, error, text", [
    ((np.zeros(4), np.zeros(4), ["a"], 1), ValueError,
     "array has incorrect number of dimensions: 1; expected 2"),
    ((np.zeros((4, 1)), np.zeros((4, 1)), ["a"], 1), ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ((np.zeros((4, 1)), np.zeros(3), ["a"], 1), ValueError, "X and y row counts do not match."),
    ((np.zeros((0, 1)), np.zeros(3), ["a"], 0), ValueError, "X and y row counts do not match."),
    ((np.zeros((4, 1)), np.zeros(4), ["a", "b"], 1), ValueError,
     "col_names length does not match X columns."),
    ((np.zeros((4, 1)), np.zeros(4), ["a"], 1, "3"), RuntimeError, ""),
    ((np.zeros((4, 1)), np.zeros(4), ["a"], 1, 1.5), RuntimeError, ""),
])
def test_bad_arguments(core, args, error, text):
    with pytest.raises(error) as info:
        core.select_interaction_information_features(*args)
    assert text in str(info.value)


def test_edge_columns(core):
    # One column: nothing to pair.
    one = select(core, np.arange(6.0)[:, None], np.array([0, 1] * 3))
    assert [(d["score"], d["best_partner"]) for d in one] == [(0.0, None)]
    # More wanted than there are columns: all of them.
    X, y = xor_data()
    assert len(select(core, X, y, k=50)) == 2
    # A column of non-finite values codes no row; its pairs count nothing.
    X3 = np.c_[X, np.full(8, np.nan)]
    X3[0, 2] = np.inf
    out = select(core, X3, y, ["x1", "x2", "z"])
    assert records(out)[2] == ("z", 0.0, 0.0, None)
    assert records(out)[:2] == records(select(core, X, y, ["x1", "x2"]))


def test_one_class_and_names_rank_bytewise(core, rng):
    X = rng.normal(size=(30, 3))
    out = select(core, X, np.full(30, 2), ["a", "ab", "B"])
    assert [(d["name"], d["score"], d["marginal_ig"]) for d in out] == [
        ("B", 0.0, 0.0), ("a", 0.0, 0.0), ("ab", 0.0, 0.0)]


def test_labels_only_matter_through_their_order(core, rng):
    # Huge labels only widen the class range; the gains stay bit for bit.
    X, y = random_data(rng)
    base = select(core, X, y)
    assert any(d["score"] > 0 for d in base)
    wide = np.where(y == 3, 2**63 - 1, y * 10**15)
    assert select(core, X, wide) == base


@pytest.mark.parametrize("nu, nv, C", [(4, 4, 2), (3, 5, 7), (40, 30, 3), (1, 1, 1)])
def test_pair_tables_same_in_both_layouts(testing, rng, nu, nv, C):
    n = 500
    u = rng.integers(-1, nu + 1, n)  # -1 and nu: rows that do not count
    v = rng.integers(-1, nv, n)
    y = rng.integers(-1, C + 1, n)
    dense, sparse, auto = (testing.pairs_pair_entropies(u, nu, v, nv, y, C, layout)
                           for layout in ("dense", "sparse", "automatic"))
    assert dense == sparse == auto
    ok = (u >= 0) & (u < nu) & (v >= 0) & (y >= 0) & (y < C)
    a, b, lab = u[ok], v[ok], y[ok]
    rows, h, joint = label_and_conditional_entropy(a * nv + b, lab)
    assert dense == (rows, h, joint, label_and_conditional_entropy(a, lab)[2],
                     label_and_conditional_entropy(b, lab)[2])


def test_binding_converts_arguments(core):
    X, y = xor_data()
    doc = core.select_interaction_information_features.__doc__.strip().splitlines()[-1]
    assert doc == ("Select source features for augmented pair generation using native "
                   "interaction-information scoring.")
    expected = select(core, X, y, ["x1", "x2"])
    # Lists and other dtypes are converted (integral float labels cast); keywords by name.
    assert core.select_interaction_information_features(
        X=X.astype(int).tolist(), y=y.astype(float), col_names=("x1", "x2"), aug_feature_size=np.int64(2),
        ii_partner_size=np.int32(7)) == expected
    with pytest.raises(TypeError):
        core.select_interaction_information_features(X, y, ["x1", "x2"], 2.0)
    with pytest.raises(TypeError):
        core.select_interaction_information_features(X, y, "ab", 2)
