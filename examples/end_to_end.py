"""End-to-end fit and prediction with the native core on scikit-learn's
bundled breast-cancer data: prepare transactions, mine the top-K L = 2
patterns, build the training and test pattern matrices, then fit a plain
logistic regression on the pattern matrix. A second fit adds augmented pair
features, as the estimator would: source columns selected by interaction
information, their pairs scored, the best pairs transformed into
standardised columns."""
import os
import sys

import numpy as np
from scipy.sparse import csr_matrix
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

# `make run` names its build directory; otherwise the module the environment has.
if os.environ.get("DALMEK_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["DALMEK_BUILD_DIR"]))

import _dalmek_core as core  # noqa: E402

TOP_K = 1000
SOURCE_COLUMNS = 8
PAIR_FEATURES = 6
OP_CODES = {"product": 0, "absolute_difference": 1, "sum": 2, "signed_difference": 3}


def fit_and_score(X_train, y_train, X_test, y_test, names, verbose):
    """Prepare, mine, build both matrices and fit; returns the test accuracy."""
    no_mask = np.zeros(X_train.shape[1], dtype=np.uint8)
    td = core.prepare_transactions(X_train, y_train, -1, names, no_mask, no_mask, None)
    patterns = core.mine_patterns(td, y_train, n_cls=2, K=TOP_K, L=2, G=0.0)
    if verbose:
        print(f"\nprepared {len(td.transactions)} training rows into {len(td.item_map)} items")
        for item_id in sorted(td.item_map)[:4]:
            print(f"  item {item_id}: {td.item_map[item_id]}")
        print(f"\nmined {len(patterns)} patterns (top-{TOP_K}, L = 2)")
        for p in sorted(patterns, key=lambda p: -p.utility)[:5]:
            labels = " & ".join(td.item_map[i] for i in p.items)
            print(f"  utility {p.utility:8.3f}  ig {p.ig:.4f}  {labels}")

    shape_train = (len(y_train), len(patterns))
    shape_test = (len(y_test), len(patterns))
    indptr, indices = core.build_train_matrix_csr(td, patterns)
    M_train = csr_matrix((np.ones(len(indices)), indices, indptr), shape=shape_train)
    indptr, indices = core.build_test_matrix_csr(X_test, td, None, patterns)
    M_test = csr_matrix((np.ones(len(indices)), indices, indptr), shape=shape_test)
    if verbose:
        print(f"\ntraining matrix {shape_train}, {M_train.nnz} entries; "
              f"test matrix {shape_test}, {M_test.nnz} entries")

    model = LogisticRegression(max_iter=2000).fit(M_train, y_train)
    return model.score(M_test, y_test)


def augmented_pairs(X_train, y_train, X_test, names):
    """The best pair features of the interaction-selected source columns, as
    extra standardised columns of both matrices, and their names."""
    selected = core.select_interaction_information_features(
        X_train, y_train, names, SOURCE_COLUMNS)
    source = [names.index(s["name"]) for s in selected]
    source_names = [names[j] for j in source]
    print(f"\nsource columns by interaction information: {', '.join(source_names)}")

    candidates, total = core.score_pair_candidates_bounded(
        np.ascontiguousarray(X_train[:, source]), y_train, source_names, PAIR_FEATURES)
    print(f"scored {total} pair candidates; kept the best {len(candidates)}:")
    for c in candidates:
        print(f"  ig {c['transform_ig']:.4f}  {c['formula']}")

    left = np.array([names.index(c["inputs"][0]) for c in candidates], dtype=np.int64)
    right = np.array([names.index(c["inputs"][1]) for c in candidates], dtype=np.int64)
    ops = np.array([OP_CODES[c["operation"]] for c in candidates], dtype=np.int8)
    reference = np.array([c["reference_raw_value"] for c in candidates])

    def transform(X, means, scales):
        return core.transform_pair_features(X, left, right, ops, reference, means, scales)

    # Standardise with the training rows' raw mean and spread.
    raw = transform(X_train, np.zeros(len(ops)), np.ones(len(ops))).astype(np.float64)
    means, scales = raw.mean(axis=0), raw.std(axis=0)
    extra_train = transform(X_train, means, scales).astype(np.float64)
    extra_test = transform(X_test, means, scales).astype(np.float64)
    return (np.hstack([X_train, extra_train]), np.hstack([X_test, extra_test]),
            names + [c["name"] for c in candidates])


def main():
    print(core.__doc__)
    print("OpenMP threads:", core.openmp_get_max_threads())

    data = load_breast_cancer()
    X_train, X_test, y_train, y_test = train_test_split(
        data.data, data.target, test_size=0.25, random_state=0, stratify=data.target
    )
    names = [str(name).replace(" ", "_") for name in data.feature_names]

    plain = fit_and_score(X_train, y_train, X_test, y_test, names, verbose=True)
    print(f"test accuracy: {plain:.4f}")

    A_train, A_test, a_names = augmented_pairs(X_train, y_train, X_test, names)
    augmented = fit_and_score(A_train, y_train, A_test, y_test, a_names, verbose=False)
    print(f"\nwith {A_train.shape[1] - X_train.shape[1]} augmented pair features: "
          f"test accuracy {augmented:.4f} ({augmented - plain:+.4f})")


if __name__ == "__main__":
    main()
