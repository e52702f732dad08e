"""Budgets never make the outcome depend on the thread count, and extra
threads never lift a call's peak above its budget. Every case runs in a
child process: the budget is read from the environment at each request."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

from conftest import BUILD_DIR

MIB = 2**20
THREADS = (1, 2, 3, 8)

PROLOGUE = f"""
import hashlib, json, os, resource, sys
import numpy as np
sys.path.insert(0, {BUILD_DIR!r})
import _dalmek_core as core

def outcome(call):
    try:
        return repr(call())
    except MemoryError as e:
        # The request refused; the resident size in the message varies.
        return "MemoryError: " + str(e).split(" because ")[0]

def sweep(stages, budgets):
    '''Per stage: the outcome without a budget on one thread, then per budget
    the outcomes at each thread count.'''
    os.environ.pop("DALMEK_MAX_NATIVE_BYTES", None)
    core.openmp_set_num_threads(1)
    out = {{name: {{"reference": outcome(call), "budgets": {{}}}} for name, call in stages}}
    for budget in budgets:
        os.environ["DALMEK_MAX_NATIVE_BYTES"] = str(budget)
        for name, call in stages:
            seen = []
            for threads in {THREADS!r}:
                core.openmp_set_num_threads(threads)
                seen.append(outcome(call))
            out[name]["budgets"][str(budget)] = seen
    print(json.dumps(out))

def patterns(result):
    return [(p.utility, p.items, p.ig) for p in result]

# 400 rows of 5 of 12 items, every third also holding `largest`: every id up
# to it is a candidate, so there are `largest` root lists.
def root_lists_record(largest):
    rng = np.random.default_rng(3)
    rows = [[(int(i), float(rng.integers(1, 5))) for i in rng.choice(12, 5, replace=False) + 1]
            for _ in range(400)]
    rows = [r + ([(largest, 2.0)] if k % 3 == 0 else []) for k, r in enumerate(rows)]
    return core.TransactionDataCpp(rows, 0, []), rng.integers(0, 2, 400)
"""


def run_child(body, env_extra=None, timeout=600):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DALMEK_")}
    env.update(env_extra or {})
    done = subprocess.run([sys.executable, "-c", PROLOGUE + textwrap.dedent(body)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


def swept(body):
    return json.loads(run_child(body).strip().splitlines()[-1])


def assert_thread_count_free(stages):
    """Every budget gives one outcome at every thread count: the outcome
    without a budget, or the same refusal."""
    for name, stage in stages.items():
        reference = stage["reference"]
        assert not reference.startswith("MemoryError"), (name, reference)
        for budget, seen in stage["budgets"].items():
            assert seen == [seen[0]] * len(THREADS), (name, budget, seen)
            assert seen[0] == reference or seen[0].startswith("MemoryError: "), (name, budget)


def assert_refused_then_found(stage, found, refused_at, found_at):
    """The smaller budget refuses at every thread count, the larger one
    finds the `found` patterns of the call without a budget."""
    assert len(eval(stage["reference"])) == found
    assert stage["budgets"][str(refused_at)][0].startswith("MemoryError: ")
    assert stage["budgets"][str(found_at)][0] == stage["reference"]


def test_a_million_rows_under_70_mb_mine_alike_at_every_thread_count():
    # One thread needs neither the team's row tables (8 bytes a row each)
    # nor its task slots: a tight budget shrinks the team, never the result.
    stages = swept("""
        rng = np.random.default_rng(0)
        y = rng.integers(0, 2, 10**6)
        X = rng.normal(size=(10**6, 3)) + y[:, None] * 0.5
        z = np.zeros(3, np.uint8)
        td = core.prepare_transactions(X, y, 4, None, z, z, None)
        sweep([("L=-1", lambda: patterns(core.mine_patterns(td, y, 2, 50, -1, 0.0)))],
              [12_000_000, 70_000_000])
    """)
    assert_thread_count_free(stages)
    assert_refused_then_found(stages["L=-1"], 15, refused_at=12_000_000, found_at=70_000_000)


def test_every_stage_of_a_fit_alike_at_every_thread_count_from_12_mb_to_1_6_gb():
    stages = swept("""
        rng = np.random.default_rng(1)
        n, p = 100000, 8
        y = rng.integers(0, 3, n)
        X = rng.normal(size=(n, p)) + y[:, None] * 0.3
        z = np.zeros(p, np.uint8)
        os.environ.pop("DALMEK_MAX_NATIVE_BYTES", None)
        td = core.prepare_transactions(X, y, 8, None, z, z, None)
        mined = core.mine_patterns(td, y, 3, 40, 3, 0.0) + core.mine_patterns(td, y, 3, 40, 2, 0.0)

        def prepared():  # the per-item sums over the rows stand for the rows
            r = core.prepare_transactions(X, y, 8, None, z, z, None)
            return len(r.transactions), r.item_twu, r.RIU, r.item_iu

        def csr():
            indptr, indices = core.build_train_matrix_csr(td, mined)
            return len(indices), hashlib.sha256(indptr.tobytes() + indices.tobytes()).hexdigest()

        sweep([("prepare", prepared),
               ("L=3", lambda: patterns(core.mine_patterns(td, y, 3, 40, 3, 0.0))),
               ("L=2", lambda: patterns(core.mine_patterns(td, y, 3, 40, 2, 0.0))),
               ("matrix", csr)],
              [12_000_000, 30_000_000, 1_600_000_000])
    """)
    assert_thread_count_free(stages)
    for stage in stages.values():
        assert stage["budgets"]["1600000000"][0] == stage["reference"]


def test_root_lists_of_absent_ids_mine_alike_at_every_thread_count():
    # 200,000 root lists, whose per-thread search scratch is weighed and the
    # team sized by it.
    stages = swept("""
        td, y = root_lists_record(200_000)
        sweep([("L=3", lambda: patterns(core.mine_patterns_generic(td, y, 2, 200, 3, 0.0)))],
              [12_000_000, 150_000_000])
    """)
    assert_thread_count_free(stages)
    assert_refused_then_found(stages["L=3"], 200, refused_at=12_000_000, found_at=150_000_000)


PEAK_CHILD = """
largest, budget = int(sys.argv[1]), int(sys.argv[2])
core.openmp_set_num_threads(8)
td, y = root_lists_record(largest)
os.environ["DALMEK_MAX_NATIVE_BYTES"] = str(budget)
print(len(core.mine_patterns_generic(td, y, 2, 200, 3, 0.0)))
"""


# The sanitizer's shadow memory and quarantine are no part of the peak.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's own memory lifts the resident set")
@pytest.mark.parametrize("largest, budget_mib", [(2_000_000, 700), (5_000_000, 1600)])
def test_eight_threads_keep_the_peak_of_millions_of_root_lists_within_the_budget(largest,
                                                                               budget_mib):
    # The 1-thread search peaks at about 600 and 1,450 MiB here; every extra
    # thread's scratch (33 bytes a root list) and the task slots come only
    # where the budget holds them beside that.
    env = {k: v for k, v in os.environ.items() if not k.startswith("DALMEK_")}
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        child = subprocess.Popen(
            [sys.executable, "-c", PROLOGUE + PEAK_CHILD, str(largest), str(budget_mib * MIB)],
            env=env, stdout=out, stderr=err, text=True)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        assert child.returncode == 0, err.read()[-3000:]
        assert out.read().split() == ["200"]
    assert usage.ru_maxrss * 1024 <= budget_mib * MIB, usage.ru_maxrss / 1024


def test_a_passed_deadline_stops_the_set_up_before_its_per_id_tables():
    # The loops over ids and candidates read the deadline every 256 steps: a
    # call whose deadline has passed returns before the lists of its 4M
    # candidates (about 600 MB) exist. Only the threshold's copy of RIU
    # (32 MB) is made.
    out = run_child("""
        td, y = root_lists_record(4_000_000)
        for L in (3, -1):
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            found = core.mine_patterns_generic(td, y, 2, 200, L, 0.0, 1e-9)
            grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
            print(len(found), grown // 1024)
    """)
    lines = [line.split() for line in out.split("\n")[:-1]]
    assert len(lines) == 2
    for found, grown_mib in lines:
        assert found == "0"
        assert int(grown_mib) < 100
