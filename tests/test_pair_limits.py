"""Memory of the augmented-pair functions under DALMEK_MAX_NATIVE_BYTES:
count tables sized by the codes and labels that occur, the kept candidate
records weighed before they are made. Each call runs in a child process."""
import json
import re

import numpy as np
import pytest
from pairs_reference import entropy_term_ref
from test_memory_guard import needs_finite_as_limit, run_child

BUDGET = str(256 * 2**20)
N = 8000

# 8,000 distinct values and 8,000 distinct labels: one row per cell, so the
# dense cells x classes tables would take 8,000^2 x 8 bytes.
DISTINCT_CALLS = {
    "dense": "core.strict_topk_filter_dense(x.reshape(-1, 1).astype(np.float32), y, "
             "np.zeros(1, np.uint8), 1, 2**31 - 1)[0][0]",
    "csc": "core.strict_topk_filter_csc(x.astype(np.float32), np.arange(n, dtype=np.int32), "
           "np.array([0, n], np.int32), n, 1, y, np.zeros(1, np.uint8), 1, 2**31 - 1)[0][0]",
    "pair_aware": "core.select_pair_aware_adaptive_bins(x.reshape(-1, 1), y, ['a'], [2**40], [], "
                  "0.05, 0.9, 4)['scores']['a'][2**40]",
}


def run_core_child(testing, body):
    prologue = """
        import json, resource
        import numpy as np
        import _dalmek_core as core
        def peak_mib():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
        """
    return json.loads(run_child(testing, prologue + body, env_value=BUDGET).splitlines()[-1])


@pytest.mark.parametrize("call", list(DISTINCT_CALLS))
def test_entropy_tables_take_only_the_cells_that_occur(testing, call):
    got = run_core_child(testing, f"""
        n = {N}
        x = np.random.default_rng(0).permutation(n).astype(np.float64)
        y = np.arange(n, dtype=np.int64) * 2**40
        before = peak_mib()
        score = {DISTINCT_CALLS[call]}
        print(json.dumps([float(score), peak_mib() - before]))
        """)
    # Level codes, one row and so one class per cell, in cell order.
    cell_entropy = entropy_term_ref([1], 1)
    conditional = 0.0
    for _ in range(N):
        conditional = conditional + (1 / N) * cell_entropy
    assert got[0] == entropy_term_ref([1] * N, N) - conditional
    assert got[1] < 64, f"peak grew by {got[1]} MiB"


@pytest.mark.parametrize(
    "call",
    ["core.score_pair_candidates(X, y, names)",
     "core.score_pair_candidates_bounded(X, y, names)",
     "core.score_pair_candidates_bounded(X, y, names, 2**62)",
     "core.AugmentedPairCache().score_pair_candidates(X, y, names)"],
)
def test_all_candidate_records_are_weighed_first(testing, call):
    got = run_core_child(testing, f"""
        X = np.random.default_rng(0).normal(size=(4, 1000))
        y, names = np.array([0, 1, 0, 1]), [f"c{{j}}" for j in range(1000)]
        before = peak_mib()
        try:
            {call}
            message = None
        except MemoryError as e:
            message = str(e)
        print(json.dumps([message, peak_mib() - before]))
        """)
    message, grown = got
    assert message is not None and re.fullmatch(
        r"DALMEK native OOM guard: refusing allocation/request of \d+ MiB for "
        r"score_pair_candidates candidate records\(n_cols=1000, kept=1998000\) because current "
        r"RSS is \d+ MiB and the configured address-space budget is 256 MiB\. .*", message)
    assert grown < 64, f"peak grew by {grown} MiB"


def test_a_bounded_top_k_is_weighed_by_what_it_keeps(testing):
    got = run_core_child(testing, """
        X = np.random.default_rng(0).normal(size=(4, 200))
        y, names = np.array([0, 1, 0, 1]), [f"c{j}" for j in range(200)]
        candidates, total = core.score_pair_candidates_bounded(X, y, names, 5)
        print(json.dumps([len(candidates), total]))
        """)
    assert got == [5, 4 * 200 * 199 // 2]


@needs_finite_as_limit  # the sanitizer's red zones change what a dict costs
def test_candidate_dicts_share_their_texts(testing):
    """Every candidate of a wide matrix comes back as a dict; the keys, the
    operation and policy texts and the column names are shared, not made
    again for each of them (some 2.4 KB a dict otherwise)."""
    count, grown = run_core_child(testing, """
        X = np.random.default_rng(0).normal(size=(4, 200))
        y, names = np.array([0, 1, 0, 1]), [f"c{j}" for j in range(200)]
        before = peak_mib()
        result = core.score_pair_candidates(X, y, names)
        print(json.dumps([len(result), peak_mib() - before]))
        """)
    assert count == 4 * 200 * 199 // 2
    assert grown * 2**20 / count < 1800, f"{grown} MiB for {count} candidates"
