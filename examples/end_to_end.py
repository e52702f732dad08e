"""End-to-end fit and prediction with the native core on scikit-learn's
bundled breast-cancer data: prepare transactions, mine the top-K L = 2
patterns, build the training and test pattern matrices, then fit a plain
logistic regression on the pattern matrix."""
import os
import sys

import numpy as np
from scipy.sparse import csr_matrix
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

sys.path.insert(0, os.path.abspath(os.environ.get("DALMEK_BUILD_DIR", "build")))

import _dalmek_core as core  # noqa: E402

TOP_K = 1000


def main():
    print(core.__doc__)
    print("OpenMP threads:", core.openmp_get_max_threads())

    data = load_breast_cancer()
    X_train, X_test, y_train, y_test = train_test_split(
        data.data, data.target, test_size=0.25, random_state=0, stratify=data.target
    )
    n_cols = X_train.shape[1]
    no_mask = np.zeros(n_cols, dtype=np.uint8)
    names = [str(name).replace(" ", "_") for name in data.feature_names]

    td = core.prepare_transactions(
        X_train, y_train, -1, names, no_mask, no_mask, None
    )
    print(f"\nprepared {len(td.transactions)} training rows into {len(td.item_map)} items")
    for item_id in sorted(td.item_map)[:4]:
        print(f"  item {item_id}: {td.item_map[item_id]}")

    patterns = core.mine_patterns(td, y_train, n_cls=2, K=TOP_K, L=2, G=0.0)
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
    print(f"\ntraining matrix {shape_train}, {M_train.nnz} entries; "
          f"test matrix {shape_test}, {M_test.nnz} entries")

    model = LogisticRegression(max_iter=2000).fit(M_train, y_train)
    print(f"test accuracy: {model.score(M_test, y_test):.4f}")


if __name__ == "__main__":
    main()
