"""Seeded randomized concurrent callers under address-space limits.

    python tests/fuzz_concurrent_limits.py SEED [CASES]

The same contract as fuzz_main_road.py, whose Fuzzer and main this driver
use: each case draws a training table, computes the results of a few entry
points on one thread without a limit, then sets a soft RLIMIT_AS of a few
hundred MiB to 2 GiB over the mapped size and runs the same calls on 2 to 8
Python threads released together, each at its own thread count. Every call
must return the one-thread result or raise MemoryError; a different result
or any other exception is a broken promise, and a process death leaves the
seed and the last announced call behind.
"""
import resource
import sys
import threading

import numpy as np

from fuzz_main_road import Fuzzer, core, main

MIB = 2**20
ROOMS_MIB = (400, 700, 1100, 1500, 2048)
THREAD_COUNTS = (1, 2, 3, 8, 8, 64)


def entries(patterns):
    return [(tuple(p.items), repr(p.utility), repr(p.ig)) for p in patterns]


def mapped_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()


class Table:
    """One drawn training table and the calls that read it, each giving a
    comparable value (utilities and gains bit for bit)."""

    def __init__(self, rng):
        n, p = int(rng.integers(8000, 20001)), int(rng.integers(6, 17))
        self.X = rng.normal(size=(n, p))
        self.is_int = (rng.random(p) < 0.25).astype(np.uint8)
        self.X[:, self.is_int == 1] = np.round(self.X[:, self.is_int == 1] * 3)
        score = self.X[:, 0] + self.X[:, 1 % p] * self.X[:, 2 % p]
        self.n_cls = int(rng.integers(2, 4))
        self.y = np.digitize(score + rng.normal(size=n),
                             np.quantile(score, np.linspace(0, 1, self.n_cls + 1)[1:-1]))
        self.y = self.y.astype(np.int64)
        self.B = int(rng.choice([4, 6, 8]))
        self.K = int(rng.choice([20, 100, 200]))
        self.zeros = np.zeros(p, np.uint8)

    def brief(self):
        return (f"n={self.X.shape[0]} p={self.X.shape[1]} B={self.B} K={self.K} "
                f"classes={self.n_cls}")

    def prepared(self):
        return core.prepare_transactions(self.X, self.y, self.B, None, self.zeros, self.is_int,
                                         None)

    def mined(self, L):
        td = self.prepared()
        return td, core.mine_patterns(td, self.y, self.n_cls, self.K, L, 0.0)

    def prepare(self):
        td = self.prepared()
        return td.transactions, td.RIU, td.item_twu

    def mine_l3(self):
        return entries(self.mined(3)[1])

    def mine_l2(self):
        return entries(self.mined(2)[1])

    def csr_matrix(self):
        td, patterns = self.mined(2)
        return [list(a) for a in core.build_train_matrix_csr(td, patterns)]

    def test_matrix(self):
        td, patterns = self.mined(2)
        return [list(a) for a in core.build_test_matrix_csr(self.X[::-1] * 1.5, td, None,
                                                            patterns)]

    # The fused results are compared by their matrices: a list element that
    # refers into its owner (fit.patterns, chosen.cols) is made by pybind11's
    # keep-alive, which ends the process when its own allocation fails.
    def fused_l1(self):
        fit = core.prepare_and_mine_l1(self.X, self.y, self.B, None, self.zeros, self.is_int,
                                       None)
        return [list(a) for a in fit.get_coo()]

    def fixed_l1(self):
        fit = core.prepare_and_mine_l1_fixed_numeric(self.X, self.y, self.B, None, self.zeros)
        return [list(a) for a in fit.get_coo()]

    def adaptive_bins(self):
        chosen = core.select_adaptive_bins(self.X, self.y, self.n_cls, None, self.zeros,
                                           [2, 4, 8], 0.05)
        return chosen.get_X_codes().tolist()

    CALLS = ("prepare", "mine_l3", "mine_l2", "csr_matrix", "test_matrix", "fused_l1",
             "fixed_l1", "adaptive_bins")


class ConcurrentLimits(Fuzzer):
    def __init__(self, seed):
        super().__init__(seed)
        self.lock = threading.Lock()

    def announce(self, text):
        with self.lock:
            self.calls += 1
            print(f"CALL {self.calls} {text}", flush=True)

    def outcome(self, name, expected, call, where):
        self.announce(f"{name} {where}")
        try:
            got = call()
        except MemoryError:
            with self.lock:
                self.raised["MemoryError"] = self.raised.get("MemoryError", 0) + 1
            return
        except Exception as e:  # noqa: BLE001 - anything else breaks the promise
            self.broken_call(f"{name} {where}: raised {type(e).__name__}: {e}")
            return
        if got != expected:
            self.broken_call(f"{name} {where}: result differs from the one-thread result")

    def broken_call(self, what):
        with self.lock:
            self.broken.append(what)
            print(f"BROKEN {what}", flush=True)

    def case(self):
        table = Table(self.rng)
        names = [str(s) for s in self.rng.choice(Table.CALLS, size=int(self.rng.integers(2, 5)),
                                                 replace=False)]
        core.openmp_set_num_threads(1)
        expected = {name: getattr(table, name)() for name in names}
        callers = int(self.rng.choice([2, 4, 8, 8]))
        room = int(self.rng.choice(ROOMS_MIB)) * MIB
        plans = [(int(self.rng.choice(THREAD_COUNTS)),
                  [str(s) for s in self.rng.permutation(names)]) for _ in range(callers)]
        self.announce(f"case {table.brief()} callers={callers} room={room // MIB}MiB "
                      f"calls={names}")
        gate = threading.Barrier(callers)

        def caller(k, threads, order):
            core.openmp_set_num_threads(threads)
            gate.wait()
            for name in order:
                self.outcome(name, expected[name], getattr(table, name),
                             f"caller={k} threads={threads}")

        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + room, hard))
        try:
            workers = [threading.Thread(target=caller, args=(k, *plan))
                       for k, plan in enumerate(plans)]
            for t in workers:
                t.start()
            for t in workers:
                t.join()
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))

    def run(self, cases):
        for _ in range(cases):
            self.case()


if __name__ == "__main__":
    sys.exit(main(ConcurrentLimits))
