"""No thread count and no address-space limit may end the process: a
parallel call returns or raises MemoryError, with the results of an
unlimited run. The reproductions run in child processes, since before the
team was bounded they ended the interpreter ("libgomp: Thread creation
failed", status 1) or crashed it (SIGSEGV)."""
import os
import subprocess
import sys
import textwrap

import pytest

BUILD_DIR = os.path.abspath(os.environ.get("DALMEK_BUILD_DIR", "build"))
MIB = 2**20

needs_finite_as_limit = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer runtime cannot start under an address-space limit",
)

# Every parallel entry point on inputs large enough for a thread team, each
# result as a comparable value; utilities and gains compared bit for bit.
WORKLOAD = """
import resource
import numpy as np
sys.path.insert(0, BUILD_DIR)
import _dalmek_core as core

rng = np.random.default_rng(7)
X = rng.normal(size=(20000, 4))
y = ((X[:, 0] + X[:, 1] * X[:, 2] + rng.normal(scale=0.5, size=20000)) > 0).astype(np.int64)
W = rng.normal(size=(20000, 12))
yw = ((W[:, 0] - W[:, 3] + rng.normal(scale=0.7, size=20000)) > 0).astype(np.int64)
zeros4, zeros12 = np.zeros(4, np.uint8), np.zeros(12, np.uint8)

def entries(patterns):
    return [(tuple(p.items), repr(p.utility), repr(p.ig)) for p in patterns]

def fit_key(fit):
    rows, cols = fit.get_coo()
    return entries(fit.patterns), list(rows), list(cols)

def fixed_numeric():
    return fit_key(core.prepare_and_mine_l1_fixed_numeric(X, y, 4, None, zeros4))

def general_l1():
    return fit_key(core.prepare_and_mine_l1(X, y, 4, None, zeros4, zeros4, None))

def adaptive_bins():
    r = core.select_adaptive_bins(W, yw, 2, None, zeros12, [2, 4, 8], 0.05)
    return [(c.chosen_b, c.edges) for c in r.cols]

def road():
    td = core.prepare_transactions(W, yw, 10, None, zeros12, zeros12, None)
    patterns = core.mine_patterns(td, yw, n_cls=2, K=400, L=2, G=0.0)
    indptr, indices = core.build_train_matrix_csr(td, patterns)
    return entries(patterns), list(indptr), list(indices)

def matrices():
    td = core.prepare_transactions(W, yw, 10, None, zeros12, zeros12, None)
    patterns = core.mine_patterns(td, yw, n_cls=2, K=400, L=2, G=0.0)
    train = core.build_train_matrix_csr(td, patterns)
    test = core.build_test_matrix_csr(W[::-1] * 1.5, td, None, patterns)
    return (td.transactions, td.RIU, td.item_twu, entries(patterns),
            [list(a) for a in train + test])

STAGES = {"fixed_numeric": fixed_numeric, "general_l1": general_l1,
          "adaptive_bins": adaptive_bins, "road": road, "matrices": matrices}

def mapped_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()

def limit_address_space(extra):
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + extra, hard))

def report(stage, expected):
    try:
        print(stage, "equal" if STAGES[stage]() == expected else "different")
    except MemoryError:
        print(stage, "MemoryError")
# Several Python threads calling at once: the entry points of a fit, each
# result as a comparable value, on 16 columns of 8 bins.
C = rng.normal(size=(20000, 16))
yc = ((C[:, 0] + C[:, 1] * C[:, 2] + rng.normal(size=20000)) > 0).astype(np.int64)
zeros16 = np.zeros(16, np.uint8)

def prepared():
    return core.prepare_transactions(C, yc, 8, None, zeros16, zeros16, None)

def mined(L):
    td = prepared()
    return td, core.mine_patterns(td, yc, 2, 200, L, 0.0)

def mine_l3():
    td, patterns = mined(3)
    return td.transactions, entries(patterns)

def mine_l2():
    return entries(mined(2)[1])

def csr_matrix():
    td, patterns = mined(2)
    return [list(a) for a in core.build_train_matrix_csr(td, patterns)]

# By its matrix: pybind11's keep-alive of a list element that refers into its
# owner (fit.patterns) ends the process when its own allocation fails.
def fused_l1():
    fit = core.prepare_and_mine_l1(C, yc, 8, None, zeros16, zeros16, None)
    return [list(a) for a in fit.get_coo()]

CALLS = {"mine_l3": mine_l3, "mine_l2": mine_l2, "csr_matrix": csr_matrix, "fused_l1": fused_l1}

# Every call on each of `callers` threads released together, each thread in
# its own order; prints how many calls ended how. The count is taken under a
# lock: two callers returning together would otherwise lose an increment.
def concurrently(callers, expected):
    import collections, threading
    gate = threading.Barrier(callers)
    outcomes = collections.Counter()
    counting = threading.Lock()
    names = list(CALLS)
    def caller(k):
        gate.wait()
        for r in range(len(names)):
            name = names[(k + r) % len(names)]
            try:
                outcome = "equal" if CALLS[name]() == expected[name] else "different"
            except MemoryError:
                outcome = "MemoryError"
            with counting:
                outcomes[outcome] += 1
    threads = [threading.Thread(target=caller, args=(k,)) for k in range(callers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for outcome, count in sorted(outcomes.items()):
        print(outcome, count)
"""


def run_child(body, env=None):
    code = f"import sys\nBUILD_DIR = {BUILD_DIR!r}\n" + WORKLOAD + textwrap.dedent(body)
    child_env = {k: v for k, v in os.environ.items()
                 if not k.startswith(("DALMEK_", "OMP_", "GOMP_"))}
    child_env.update(env or {})
    done = subprocess.run([sys.executable, "-c", code], env=child_env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    return dict(line.split(" ", 1) for line in done.stdout.splitlines())


@needs_finite_as_limit
@pytest.mark.parametrize("stage", ["fixed_numeric", "road"])
def test_call_under_a_tight_address_space_limit_returns_the_unlimited_result(stage):
    # The expected result comes from an unlimited serial run, which starts no
    # worker; then the limit leaves 32 MiB, less than the stacks of 7 workers.
    out = run_child(f"""
        core.openmp_set_num_threads(1)
        expected = STAGES[{stage!r}]()
        core.openmp_set_num_threads(8)
        limit_address_space(32 * 2**20)
        report({stage!r}, expected)
        report({stage!r}, expected)
    """)
    assert out == {stage: "equal"}


@needs_finite_as_limit
def test_team_gets_the_workers_the_limit_leaves_room_for_and_keeps_its_pool():
    # Room for 3 new workers (they take half of what the margin leaves); the
    # workers libgomp keeps cost nothing new, and a region of fewer blocks
    # keeps them rather than letting libgomp end them.
    out = run_child("""
        sys.path.insert(0, BUILD_DIR)
        import _dalmek_testing as t
        stack, arena, _ = t.worker_cost()
        core.openmp_set_num_threads(8)
        limit_address_space(16 * 2**20 + 2 * 3 * (stack + arena) + 2**20)
        print("room", max(t.loop_thread_numbers(1000, 1)) + 1)
        limit_address_space(2**21)
        print("pooled", max(t.loop_thread_numbers(1000, 1)) + 1)
        t.loop_thread_numbers(2, 1)
        print("after", max(t.loop_thread_numbers(1000, 1)) + 1)
    """)
    assert out == {"room": "4", "pooled": "4", "after": "4"}


def test_huge_thread_count_gives_the_results_of_eight_threads():
    out = run_child("""
        core.openmp_set_num_threads(8)
        expected = {name: stage() for name, stage in STAGES.items()}
        core.openmp_set_num_threads(100000)
        assert core.openmp_get_max_threads() == 100000
        for name in STAGES:
            report(name, expected[name])
    """)
    assert out == {name: "equal" for name in ["fixed_numeric", "general_l1", "adaptive_bins",
                                              "road", "matrices"]}


def test_huge_thread_count_sizes_scratch_by_the_team_not_the_count():
    # Scratch per thread number and row blocks by the thread count would ask
    # the budget for 100000 slots: the calls must fit it as 8 threads do.
    out = run_child("""
        core.openmp_set_num_threads(8)
        expected = {name: STAGES[name]() for name in ["fixed_numeric", "matrices"]}
        core.openmp_set_num_threads(100000)
        for name in expected:
            report(name, expected[name])
    """, env={"DALMEK_MAX_NATIVE_BYTES": str(64 * MIB)})
    assert out == {"fixed_numeric": "equal", "matrices": "equal"}


@needs_finite_as_limit
@pytest.mark.parametrize("callers", [4, 8])
@pytest.mark.parametrize("room_mib", [1100, 2048])
def test_concurrent_callers_under_an_address_space_limit_get_the_one_thread_results(
        callers, room_mib):
    # Before the room of starting teams was reserved process-wide, four
    # callers each admitted workers into the same room; a worker whose work
    # then threw bad_alloc could not allocate libstdc++'s thread-local data
    # and glibc ended the process ("cannot allocate memory for thread-local
    # data", status 127). The limit is set before the callers' threads exist,
    # so their stacks and arenas come out of the room too.
    out = run_child(f"""
        core.openmp_set_num_threads(1)
        expected = {{name: call() for name, call in CALLS.items()}}
        limit_address_space({room_mib} * 2**20)
        concurrently({callers}, expected)
    """, env={"OMP_NUM_THREADS": "8"})
    assert set(out) <= {"equal", "MemoryError"}
    assert sum(int(n) for n in out.values()) == callers * 4


@needs_finite_as_limit
def test_room_reserved_for_a_starting_team_is_not_promised_again():
    # Room for 7.25 new workers: the first start admits 7 and reserves their
    # room, so a start beside it sees 0.25 + 7 of them left and, taking half,
    # admits 3. The reservation ends with the first start. 64 arenas, so that
    # every one of these workers pays one.
    out = run_child("""
        sys.path.insert(0, BUILD_DIR)
        import _dalmek_testing as t
        stack, arena, _ = t.worker_cost()
        limit_address_space(16 * 2**20 + int(2 * 7.25 * (stack + arena)))
        print("teams", *t.team_beside_a_starting_one(8, 1000))
        print("again", *t.team_beside_a_starting_one(8, 1000))
    """, env={"OMP_NUM_THREADS": "8", "MALLOC_ARENA_MAX": "64"})
    assert out == {"teams": "8 4", "again": "8 4"}


@needs_finite_as_limit
def test_arenas_are_counted_per_process_until_their_workers_end():
    # Two arenas: the main one and one that the first pool's workers may make.
    # While that pool lives, another thread's new workers pay their stacks
    # only; once its thread has ended, a new worker may make an arena again.
    # The room, taken half by the workers, holds one worker with its arena
    # and 4.5 stacks more: 7 workers on stacks alone, else 1 + 4.
    out = run_child("""
        import os, threading
        sys.path.insert(0, BUILD_DIR)
        import _dalmek_testing as t
        stack, arena, _ = t.worker_cost()
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]

        def team(label, limited):
            if limited:
                limit_address_space(16 * 2**20 + 2 * (stack + arena) + 9 * stack)
            print(label, max(t.loop_thread_numbers(1000, 1)) + 1)
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))

        def in_thread(target, *args):
            thread = threading.Thread(target=target, args=args)
            thread.start()
            return thread

        def ended(thread):
            # join() returns before the thread's key destructors have run.
            thread.join()
            while os.path.exists(f"/proc/self/task/{thread.native_id}"):
                pass

        pooled, go_on = threading.Event(), threading.Event()
        def first_pool():
            team("first", False)
            pooled.set()
            go_on.wait()  # the pool lives as long as its thread

        first = in_thread(first_pool)
        pooled.wait()
        ended(in_thread(team, "beside", True))
        go_on.set()
        ended(first)
        ended(in_thread(team, "after", True))
    """, env={"OMP_NUM_THREADS": "8", "MALLOC_ARENA_MAX": "2"})
    assert out == {"first": "8", "beside": "8", "after": "6"}


# ---------------------------------------------------------------------------
# Team sizing.
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("n, chunk, team", [(1, 1, 1), (3, 1, 3), (10, 4, 3), (64, 8, 8),
                                            (1000, 1, 8)])
def test_team_is_no_larger_than_the_blocks_of_work(testing, threads, n, chunk, team):
    # A team of two first, so that the pool holds one worker: a region keeps
    # the pooled workers even where it has fewer blocks.
    threads(2)
    testing.loop_thread_numbers(2, 1)
    threads(8)
    seen = testing.loop_thread_numbers(n, chunk)
    assert len(seen) <= team and max(seen) < team


def test_team_is_capped_whatever_the_thread_count(testing, threads):
    threads(100000)
    seen = testing.loop_thread_numbers(100000, 1)
    assert max(seen) < testing.max_team()


STACK, ARENA = 8 * MIB, 64 * MIB
MARGIN = 16 * MIB


ANY = 10**6  # arenas the process may still make: more than any team


@pytest.mark.parametrize("room, wanted, arenas_left, fit", [
    (0, 7, ANY, 0),
    (MARGIN, 7, ANY, 0),
    (MARGIN + 2 * (STACK + ARENA) - 1, 7, ANY, 0),   # workers take half the room
    (MARGIN + 2 * (STACK + ARENA), 7, ANY, 1),
    (MARGIN + 6 * (STACK + ARENA), 7, ANY, 3),
    (MARGIN + 100 * (STACK + ARENA), 7, ANY, 7),     # never more than wanted
    (MARGIN + 2 * (4 * STACK + ARENA), 7, 1, 4),     # past the last arena: stacks only
    (MARGIN + 2 * (7 * STACK), 7, 0, 7),
    (2**64 - 1, 10**9, ANY, 10**9),
])
def test_workers_fitting_into_the_room(testing, room, wanted, arenas_left, fit):
    assert testing.workers_fitting(room, wanted, STACK, ARENA, arenas_left) == fit


def cost_in_child(env):
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {BUILD_DIR!r})
        import _dalmek_testing as t
        print(*t.worker_cost())
    """)
    child_env = {k: v for k, v in os.environ.items()
                 if k not in ("OMP_STACKSIZE", "GOMP_STACKSIZE", "MALLOC_ARENA_MAX",
                              "MALLOC_ARENA_TEST", "GLIBC_TUNABLES")}
    child_env.update(env)
    done = subprocess.run([sys.executable, "-c", code], env=child_env, capture_output=True,
                          text=True, timeout=120, check=True)
    return tuple(int(v) for v in done.stdout.split())


# glibc's arena cap on 64-bit: 8 per core (online, or allowed if more), and
# never below arena_test (8 by default) + 1.
CORES = max(os.sysconf("SC_NPROCESSORS_ONLN"), len(os.sched_getaffinity(0)))
DEFAULT_CAP = max(8 * CORES, 9)


@pytest.mark.parametrize("env, stack, cap", [
    ({"OMP_STACKSIZE": "64M"}, 64 * MIB, DEFAULT_CAP),
    ({"OMP_STACKSIZE": " 512 k "}, 512 * 1024, DEFAULT_CAP),
    ({"OMP_STACKSIZE": "1048576B", "MALLOC_ARENA_MAX": "2"}, MIB, 2),
    ({"GOMP_STACKSIZE": "2048"}, 2 * MIB, DEFAULT_CAP),            # K when no unit
    ({"OMP_STACKSIZE": "4x", "GOMP_STACKSIZE": "3M"}, 3 * MIB, DEFAULT_CAP),  # malformed: ignored
    ({"OMP_STACKSIZE": "2M", "GLIBC_TUNABLES": "glibc.malloc.arena_max=3"}, 2 * MIB, 3),
    # Both set: the larger, whichever glibc takes.
    ({"OMP_STACKSIZE": "2M", "MALLOC_ARENA_MAX": "2",
      "GLIBC_TUNABLES": "glibc.malloc.arena_max=5"}, 2 * MIB, 5),
    ({"OMP_STACKSIZE": "2M", "MALLOC_ARENA_MAX": "0"}, 2 * MIB, DEFAULT_CAP),  # 0: unset
    ({"OMP_STACKSIZE": "2M", "MALLOC_ARENA_TEST": str(8 * CORES + 50)}, 2 * MIB, 8 * CORES + 51),
])
def test_worker_cost_follows_the_stack_and_arena_variables(env, stack, cap):
    page = os.sysconf("SC_PAGE_SIZE")
    assert cost_in_child(env) == (stack + page, 64 * MIB, cap)


def test_worker_cost_by_default_is_the_pthread_stack(testing):
    if os.environ.get("OMP_STACKSIZE") or os.environ.get("GOMP_STACKSIZE"):
        pytest.skip("a stack size is set for this run")
    import resource
    soft = resource.getrlimit(resource.RLIMIT_STACK)[0]
    stack = cost_in_child({})[0]
    page = os.sysconf("SC_PAGE_SIZE")
    if soft != resource.RLIM_INFINITY:
        assert stack == (max(soft, 16384) + page + page - 1) // page * page
    else:
        assert stack > page
