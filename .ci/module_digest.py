"""Prints, in exact form, what one build of _dalmek_core gives on scikit-learn's
breast-cancer table: the patterns of mine_patterns for L = 1, 2 and 3 and their
training and test matrices as CSR. Two builds agree when their outputs are
byte-identical.

    python .ci/module_digest.py [BUILD_DIR]

With BUILD_DIR the module is imported from there, else from the environment.
It also checks that OpenMP is on: the thread count can be set, and the L = 2
miner, whose pair phase runs in parallel, gives the same patterns on one thread
as on all of them."""
import sys

if len(sys.argv) > 1:
    sys.path.insert(0, sys.argv[1])

import numpy as np  # noqa: E402
from sklearn.datasets import load_breast_cancer  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402

import _dalmek_core as core  # noqa: E402

TOP_K = 300


def exact(patterns):
    return [(p.utility.hex(), p.ig.hex(), p.items) for p in patterns]


def mine(td, y, L):
    return core.mine_patterns(td, y, n_cls=2, K=TOP_K, L=L, G=0.0)


def check_openmp(td, y):
    all_threads = core.openmp_get_max_threads()
    core.openmp_set_num_threads(1)
    assert core.openmp_get_max_threads() == 1
    one = exact(mine(td, y, 2))
    core.openmp_set_num_threads(all_threads)
    assert core.openmp_available() and core.openmp_get_max_threads() == all_threads
    assert exact(mine(td, y, 2)) == one
    assert len(td.item_map) > 64, "too few candidates for the parallel pair phase"


def main():
    data = load_breast_cancer()
    X_train, X_test, y_train, _ = train_test_split(
        data.data, data.target, test_size=0.25, random_state=0, stratify=data.target)
    names = [str(name).replace(" ", "_") for name in data.feature_names]
    no_mask = np.zeros(X_train.shape[1], dtype=np.uint8)
    td = core.prepare_transactions(X_train, y_train, -1, names, no_mask, no_mask, None)
    check_openmp(td, y_train)
    for L in (1, 2, 3):
        patterns = mine(td, y_train, L)
        print(f"L = {L}: {len(patterns)} patterns")
        for entry in exact(patterns):
            print(*entry)
        for name, (indptr, indices) in (
                ("train", core.build_train_matrix_csr(td, patterns)),
                ("test", core.build_test_matrix_csr(X_test, td, None, patterns))):
            print(name, "indptr", indptr.tolist())
            print(name, "indices", indices.tolist())


if __name__ == "__main__":
    main()
