"""Tables whose length comes from caller input (the largest item id, the
candidate count, the leaves of dense rows, K) are weighed by the memory guard
before they are allocated, and the recursive miner keeps its deadline inside
the leaf work of dense rows. Each case runs in a child process under an
address-space limit, so a missing guard fails the test instead of the host."""
import os
import subprocess
import sys
import textwrap

import pytest

BUILD_DIR = os.environ.get("DALMEK_BUILD_DIR", "build")
GUARD = "DALMEK native OOM guard: refusing allocation/request of "

pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer runtime cannot start under an address-space limit",
)


def run_child(*pieces, budget):
    code = "\n".join(textwrap.dedent(piece) for piece in pieces)
    prologue = textwrap.dedent(
        f"""
        import os, resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (3 * 2**30, resource.getrlimit(resource.RLIMIT_AS)[1]))
        sys.path.insert(0, {os.path.abspath(BUILD_DIR)!r})
        import numpy as np
        import _dalmek_core as core

        def report(call):
            try:
                got = call()
                print("ok", len(got))
            except MemoryError as err:
                print(err)
        """
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("DALMEK_")}
    env["DALMEK_MAX_NATIVE_BYTES"] = str(budget)
    done = subprocess.run([sys.executable, "-c", prologue + code], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.splitlines()


def refused(context):
    return lambda line: line.startswith(GUARD) and f" MiB for {context}" in line


def test_factory_weighs_the_tables_sized_by_the_largest_id():
    lines = run_child(
        """
        report(lambda: core.TransactionDataCpp([[(2**27, 1.0)], [(1, 1.0)]]))
        report(lambda: core.TransactionDataCpp([[(1, 1.0)]], 2**27))
        report(lambda: core.TransactionDataCpp([[(2**20, 1.0)], [(1, 1.0)]]).item_twu)
        """,
        budget=256 * 2**20,
    )
    assert refused("TransactionDataCpp per-item tables (items=134217728)")(lines[0])
    assert refused("TransactionDataCpp per-item tables (items=134217728)")(lines[1])
    assert lines[2] == f"ok {2**20}"


MINERS = """
    y = np.array([0, 1])
    miners = [
        lambda: core.mine_patterns(td, y, 2, 5, 1, 0.0),
        lambda: core.mine_patterns(td, y, 2, 5, 2, 0.0),
        lambda: core.mine_patterns(td, y, 2, 5, 3, 0.0),
        lambda: core.mine_patterns(td, y, 2, 5, -1, 0.0),
        lambda: core.mine_patterns_relaxed(td, y, 2, 5, 2, 0.0, [0]),
        lambda: core.mine_patterns_relaxed(td, y, 2, 5, 3, 0.0, [0]),
        lambda: core.mine_patterns_l2_augmented_patterns(td, y, 2, 5, 0.0, [0], 2).patterns,
    ]
"""


def test_miners_weigh_their_per_item_tables():
    # The record fits under 1 GB; mining under 12 MB must refuse the id-indexed
    # tables (2.1 million entries) before allocating them.
    lines = run_child(
        """
        td = core.TransactionDataCpp([[(2**21, 1.0)], [(1, 1.0)]])
        os.environ["DALMEK_MAX_NATIVE_BYTES"] = str(12 * 2**20)
        """, MINERS, """
        for call in miners:
            report(call)
        """,
        budget=2**30,
    )
    assert len(lines) == 7
    assert all(map(refused(f"mining per-item tables (items={2**21})"), lines)), lines


def test_miners_weigh_their_candidate_tables():
    # K above the item count: every item is a candidate (threshold 0), so the
    # lists of 2.1 million candidates must be refused under 128 MB. The L = 1
    # miner needs only counts per candidate and fits.
    lines = run_child(
        """
        td = core.TransactionDataCpp([[(2**21, 1.0)], [(1, 1.0)]])
        """, MINERS, """
        for call in miners:
            report(call)
        """,
        budget=128 * 2**20,
    )
    assert lines[0].startswith("ok ")
    assert all(map(refused(f"mining candidate tables (candidates={2**21})"), lines[1:])), lines


DENSE_TABLE = """
    rng = np.random.default_rng(0)
    X = rng.normal(size=(2, 10000))
    y = np.array([0, 1])
    zeros = np.zeros(10000, np.uint8)
    td = core.prepare_transactions(X, y, -1, None, zeros, zeros, None)
    assert [len(t) for t in td.transactions] == [10000, 10000]
"""


def test_leaves_of_dense_rows_are_weighed():
    # Two rows of 10,000 consecutive candidates make 10^8 leaves (several GB).
    lines = run_child(DENSE_TABLE, """
        report(lambda: core.mine_patterns(td, y, 2, 100, -1, 0.0))
        report(lambda: core.mine_patterns_relaxed(td, y, 2, 100, -1, 0.0, [3]))
        """, budget=256 * 2**20)
    assert len(lines) == 2 and all(map(refused("mining leaf statistics"), lines)), lines


def test_a_call_stopped_part_way_hands_back_what_it_built():
    # Refused at about 9 million leaves, each call has built several hundred
    # MiB of them; freed but kept by the allocator they would stay resident.
    lines = run_child(DENSE_TABLE, """
        def resident():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        before = resident()
        report(lambda: core.mine_patterns(td, y, 2, 100, -1, 0.0))
        report(lambda: core.mine_patterns_generic(td, y, 2, 100, -1, 0.0))
        print("residue MiB", (resident() - before) >> 20)
        """, budget=2**30)
    assert all(map(refused("mining leaf statistics"), lines[:2])), lines
    assert int(lines[2].split()[-1]) < 64, lines


def test_deadline_is_kept_inside_the_leaf_work():
    # Without tests inside the leaf work the 0.02 s deadline is first tested
    # after a row or a rank range, by when the leaves have outgrown the 2 GB
    # budget (some 18 million leaves, several times what even a fast
    # machine makes in the 0.02 s).
    lines = run_child(DENSE_TABLE, """
        report(lambda: core.mine_patterns(td, y, 2, 100, -1, 0.0, timeout_s=0.02))
        report(lambda: core.mine_patterns_generic(td, y, 2, 100, -1, 0.0, timeout_s=0.02))
        """, budget=2**31)
    assert lines == ["ok 0", "ok 0"]


def test_threshold_bounds_are_weighed_for_a_huge_k():
    # One row of 60 consecutive candidates: about 6.5 million lower bounds
    # are offered, all kept for K = 2^31 - 1 (52 MB) under a 32 MB budget.
    lines = run_child(
        """
        td = core.TransactionDataCpp([[(i, 1.0) for i in range(1, 61)]])
        report(lambda: core.mine_patterns(td, np.array([0]), 2, 2**31 - 1, -1, 0.0, timeout_s=20.0))
        """,
        budget=32 * 2**20,
    )
    assert refused("mining threshold bounds (K=2147483647)")(lines[0]), lines
