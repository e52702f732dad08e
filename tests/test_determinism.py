"""The same call gives the same result for 1, 2 and all threads, and twice in
a row: preparation, every miner and the four matrix builders, on inputs big
enough for the parallel paths (L = 2 pair phase above 64 candidates, matrix
builder above 100,000 tested pairs)."""
import math
import os

import numpy as np
import pytest

K = 200


def thread_counts():
    return sorted({1, 2, os.cpu_count() or 1})


@pytest.fixture(scope="module")
def training():
    rng = np.random.default_rng(2024)
    n = 3000
    X = rng.normal(size=(n, 14))
    X[:, 12] = rng.integers(0, 9, size=n)      # integer
    X[:, 13] = rng.integers(0, 6, size=n)      # pre-coded
    X[rng.random(X.shape) < 0.01] = np.nan
    y = ((np.nan_to_num(X[:, 0]) + np.nan_to_num(X[:, 1] * X[:, 2])
          + 0.5 * rng.normal(size=n)) > 0).astype(np.int64)
    y[rng.random(n) < 0.2] = 2
    cats = rng.choice(["a", "b", "c", None, 3], size=n).tolist()
    is_cat = np.zeros(14, np.uint8)
    is_cat[11] = 1
    is_int = np.zeros(14, np.uint8)
    is_int[12] = 1
    precoded = np.zeros(14, np.uint8)
    precoded[13] = 1
    return dict(X_num=X, y=y, B=10, col_names=None, is_cat=is_cat, is_int=is_int,
                X_cat_raw=[None] * 11 + [cats, None, None], is_precoded=precoded,
                eu_pair_left=[1, 3], eu_pair_right=[2, 4])


def patterns_key(patterns):
    return [(p.utility if not math.isnan(p.utility) else "nan", tuple(p.items),
             p.ig if not math.isnan(p.ig) else "nan") for p in patterns]


RECORD_PROPERTIES = ("transactions", "RIU", "item_iu", "item_map", "item_twu", "item_col",
                     "nb_col", "all_edges", "col_min", "col_range", "is_cat_v", "is_int_v",
                     "is_precoded_v", "cat_categories", "bn2id", "bkey_stride")


def record_key(td):
    return {name: getattr(td, name) for name in RECORD_PROPERTIES}


MINING_CALLS = [
    ("mine_patterns", dict(L=1)),
    ("mine_patterns", dict(L=2)),
    ("mine_patterns", dict(L=3)),
    ("mine_patterns", dict(L=-1)),
    ("mine_patterns_generic", dict(L=2)),
    ("mine_patterns_generic", dict(L=-1)),
    ("mine_patterns_l2", {}),
    ("mine_patterns_l2_augmented_patterns", dict(relaxed_cols=[0, 11], relaxed_quota=20)),
    ("mine_patterns_l2_augmented_patterns_v2", dict(relaxed_cols=[0, 11])),
    ("mine_patterns_relaxed", dict(L=2, relaxed_cols=[0, 11])),
    ("mine_patterns_relaxed", dict(L=3, relaxed_cols=[0, 11])),
]


def mine(core, td, y, name, extra):
    result = getattr(core, name)(td=td, ytrain=y, n_cls=3, K=K, G=0.0, **extra)
    if isinstance(result, core.AugmentedPatternsResult):
        return patterns_key(result.patterns), patterns_key(result.relaxed_patterns)
    return patterns_key(result)


@pytest.fixture(scope="module")
def prepared(training):
    import _dalmek_core as core

    return core.prepare_transactions(**training)


def test_inputs_reach_the_parallel_paths(core, prepared, training):
    td = prepared
    threshold = td.riu_thresh(K)
    assert sum(twu >= threshold for twu in td.item_twu) > 64
    patterns = core.mine_patterns_l2(td, training["y"], 3, K, 0.0)
    assert len(td.transactions) * len(patterns) > 100_000


def test_preparation(core, threads, training):
    results = []
    for n in thread_counts():
        threads(n)
        results += [record_key(core.prepare_transactions(**training)) for _ in range(2)]
    assert all(r == results[0] for r in results[1:])


@pytest.mark.parametrize("name, extra", MINING_CALLS,
                         ids=[f"{n}-{'-'.join(map(str, e.values()))}" for n, e in MINING_CALLS])
def test_mining(core, threads, prepared, training, name, extra):
    results = []
    for n in thread_counts():
        threads(n)
        results += [mine(core, prepared, training["y"], name, extra) for _ in range(2)]
    assert results[0], "nothing mined: the comparison would be empty"
    assert all(r == results[0] for r in results[1:])


@pytest.fixture(scope="module")
def patterns(prepared, training):
    import _dalmek_core as core

    mined = core.mine_patterns(prepared, training["y"], 3, K, 3, 0.0)
    return mined + core.mine_patterns_l2(prepared, training["y"], 3, K, 0.0)


def as_set(coo):
    rows, cols = coo
    return set(zip(rows.tolist(), cols.tolist()))


@pytest.mark.parametrize("kind", ["train", "test"])
def test_matrices(core, threads, prepared, training, patterns, kind):
    if kind == "train":
        args = dict(td=prepared, patterns=patterns)
        coo_fn, csr_fn = core.build_train_matrix, core.build_train_matrix_csr
    else:
        args = dict(X_raw=training["X_num"], td=prepared, X_cat_raw=training["X_cat_raw"],
                    patterns=patterns)
        coo_fn, csr_fn = core.build_test_matrix, core.build_test_matrix_csr
    coo, csr = [], []
    for n in thread_counts():
        threads(n)
        for _ in range(2):
            coo.append(as_set(coo_fn(**args)))
            indptr, indices = csr_fn(**args)
            csr.append((indptr.tolist(), indices.tolist()))
    assert coo[0], "empty matrix: the comparison would be empty"
    assert all(c == coo[0] for c in coo[1:])
    assert all(c == csr[0] for c in csr[1:])
