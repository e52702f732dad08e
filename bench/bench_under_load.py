"""Every stage of the whole road at 1 thread and at all threads, on a quiet
machine and with two busy processes on the cores.

Stages, on a rows x 50 numeric table with B = 10 (default 1,000,000 rows):
prepare_transactions, mine_patterns with L = 2 and K = 1000, the training
CSR, the test CSR of 250,000 new rows, and the fused prepare_and_mine_l1 and
prepare_and_mine_l1_fixed_numeric. The whole road is the first four.

Each stage is timed as the minimum of a few runs, 1 thread and all threads
alternating, first quiet, then while two busy processes spin (each on a few
cores, each stopping by itself after a time bound and killed when its stage
ends). The table prints the seconds and the ratio 1 thread / all threads
(above 1: the threads help) per condition, and the loaded slow-down of all
threads against the quiet run. "quiet" is only as quiet as the machine is;
the load average at the start is printed. Results at 1 and at all threads
must be equal; the run says if they are not. Not a test: nothing is timed
against a bound.

    DALMEK_BUILD_DIR=build .venv/bin/python bench/bench_under_load.py
        [--rows N] [--test-rows N] [--repeats N] [--busy N] [--busy-cores N]
        [--stages name ...] [--quick]
"""
import argparse
import os
import time

import numpy as np

from support import busy_processes, core, labelled_table, pattern_key, prepared_record, threads

N_COLS = 50
BINS = 10
K = 1000
G = 0.0
SEED = 20240607
ROAD = ("prepare", "mine L=2", "train CSR", "test CSR")
STAGES = ROAD + ("l1 fused", "l1 fixed")


def make_data(n, rng):
    return labelled_table(n, N_COLS, rng,
                          lambda X: X[:, 0] + 0.8 * X[:, 1] * X[:, 2] - 0.5 * X[:, 3], 0.7)


def fit_key(fit):
    rows, cols = fit.get_coo()
    return pattern_key(fit.patterns), rows.tobytes(), cols.tobytes()


def record_key(td):
    return td.memory_usage_bytes(), repr(list(td.item_twu)), repr(list(td.RIU))


def csr_key(csr):
    return tuple(a.tobytes() for a in csr)


class Road:
    """The stages' calls on one table; later stages use the earlier ones'
    results of the first run, which do not depend on the thread count."""

    def __init__(self, X, y, X_test):
        self.X, self.y, self.X_test = X, y, X_test
        self.zeros = np.zeros(X.shape[1], np.uint8)
        self.td = self.patterns = None

    def run(self, stage):
        """(seconds, comparable result) of one call."""
        call, key = {
            "prepare": (lambda: prepared_record(self.X, self.y, BINS),
                        record_key),
            "mine L=2": (lambda: core.mine_patterns(self.td, self.y, n_cls=2, K=K, L=2, G=G),
                         pattern_key),
            "train CSR": (lambda: core.build_train_matrix_csr(self.td, self.patterns), csr_key),
            "test CSR": (lambda: core.build_test_matrix_csr(self.X_test, self.td, None,
                                                            self.patterns), csr_key),
            "l1 fused": (lambda: core.prepare_and_mine_l1(self.X, self.y, BINS, None, self.zeros,
                                                          self.zeros, None), fit_key),
            "l1 fixed": (lambda: core.prepare_and_mine_l1_fixed_numeric(
                self.X, self.y, BINS, None, self.zeros), fit_key),
        }[stage]
        start = time.perf_counter()
        result = call()
        seconds = time.perf_counter() - start
        if stage == "prepare" and self.td is None:
            self.td = result
        if stage == "mine L=2" and self.patterns is None:
            self.patterns = result
        return seconds, key(result)


def time_stage(road, stage, all_threads, repeats):
    """Best seconds at 1 thread and at all threads, runs alternating, and
    whether the results were equal."""
    best = {1: float("inf"), all_threads: float("inf")}
    keys = {}
    for _ in range(repeats):
        for count in (1, all_threads):
            with threads(count):
                seconds, keys[count] = road.run(stage)
            best[count] = min(best[count], seconds)
    return best[1], best[all_threads], keys[1] == keys[all_threads]


def measure(road, stages, all_threads, args):
    """{stage: {"quiet"/"loaded": (one, all, equal)}}; the busy processes
    run only while a loaded stage is timed."""
    table = {stage: {} for stage in stages}
    for stage in stages:
        table[stage]["quiet"] = time_stage(road, stage, all_threads, args.repeats)
    for stage in stages:
        with busy_processes(args.busy, args.busy_cores, seconds=args.busy_seconds):
            table[stage]["loaded"] = time_stage(road, stage, all_threads, args.repeats)
    return table


def print_table(table, stages, all_threads):
    n = all_threads
    print(f"  {'stage':<10} | {'quiet 1':>8} {'quiet ' + str(n):>9} {'ratio':>6} | "
          f"{'loaded 1':>8} {'loaded ' + str(n):>9} {'ratio':>6} | {'slow-down':>9} {'equal':>5}")
    road_sums = {"quiet": [0.0, 0.0], "loaded": [0.0, 0.0]}
    for stage in stages:
        q1, qn, q_eq = table[stage]["quiet"]
        l1, ln, l_eq = table[stage]["loaded"]
        print(f"  {stage:<10} | {q1:8.3f} {qn:9.3f} {q1 / qn:6.2f} | {l1:8.3f} {ln:9.3f} "
              f"{l1 / ln:6.2f} | {ln / qn:9.2f} {str(q_eq and l_eq):>5}")
        if stage in ROAD:
            for cond, (one, all_, _) in table[stage].items():
                road_sums[cond][0] += one
                road_sums[cond][1] += all_
    if all(stage in stages for stage in ROAD):
        (q1, qn), (l1, ln) = road_sums["quiet"], road_sums["loaded"]
        print(f"  {'road':<10} | {q1:8.3f} {qn:9.3f} {q1 / qn:6.2f} | {l1:8.3f} {ln:9.3f} "
              f"{l1 / ln:6.2f} | {ln / qn:9.2f}")
    print("  ratio = 1 thread / all threads (above 1: the threads help); "
          f"slow-down = loaded / quiet at {n} threads")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--test-rows", type=int, default=250_000)
    parser.add_argument("--repeats", type=int, default=3, help="runs per timing (minimum kept)")
    parser.add_argument("--busy", type=int, default=2, help="busy processes while loaded")
    parser.add_argument("--busy-cores", type=int, default=3, help="cores each busy process spins on")
    parser.add_argument("--busy-seconds", type=float, default=600.0,
                        help="time bound of each busy process")
    parser.add_argument("--stages", nargs="*", choices=STAGES, default=list(STAGES))
    parser.add_argument("--quick", action="store_true", help="100,000 rows, 25,000 test rows")
    args = parser.parse_args()
    if args.quick:
        args.rows, args.test_rows = 100_000, 25_000
    stages = [s for s in STAGES if s in args.stages]
    # Later stages need the record and the patterns of the earlier ones.
    for needed, needs in (("mine L=2", "prepare"), ("train CSR", "mine L=2"),
                          ("test CSR", "mine L=2")):
        if needed in stages and needs not in stages:
            stages.insert(stages.index(needed), needs)
    stages = [s for s in STAGES if s in stages]

    rng = np.random.default_rng(SEED)
    X, y = make_data(args.rows, rng)
    X_test, _ = make_data(args.test_rows, rng)
    all_threads = core.openmp_get_max_threads()
    load = os.getloadavg()[0]
    print(f"rows={args.rows:,}  test rows={args.test_rows:,}  cols={N_COLS}  B={BINS}  K={K}  "
          f"G={G}  threads={all_threads}  cores={os.cpu_count()}  load average {load:.1f}  "
          f"busy: {args.busy} x {args.busy_cores} cores  "
          f"OMP_WAIT_POLICY={os.environ.get('OMP_WAIT_POLICY', 'unset')}")
    table = measure(Road(X, y, X_test), stages, all_threads, args)
    print_table(table, stages, all_threads)


if __name__ == "__main__":
    main()
