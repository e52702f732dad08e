"""How closely the adaptive L = 1 path keeps its deadline in the bin selection.

prepare_and_mine_l1_adaptive on 1,000,000 x 16 (3 classes), every row
sampled, with the candidates 2 .. 249 and a stop ratio of -inf, so that a
column scores every candidate (about a second a column): the selection is
stopped by its deadline. For each timeout the wall time of the call is
printed with its overshoot (wall time - timeout_s, best and worst of a few
runs), at 1 thread and at all threads, next to the time of a call whose
deadline has passed when the call starts (timeout_s = 1e-9: what the
argument checks and the set-up take) and the floor of one pass over the
input (X.sum()). A deadline that falls while a column's values are sorted
is in the first rows, one while candidates are scored in the later ones.

    DALMEK_BUILD_DIR=build .venv/bin/python bench/bench_l1_adaptive_deadline.py [--rows N]
"""

import argparse

import numpy as np

from support import best_time, core, threads, timings

COLS, CLASSES, REPEATS = 16, 3, 5
CANDIDATES = list(range(2, 250))
TIMEOUTS = [1e-9, 0.01, 0.03, 0.05, 0.1, 0.2, 0.5]


def table(n):
    rng = np.random.default_rng(0)
    y = rng.integers(0, CLASSES, n)
    return rng.normal(size=(n, COLS)) + 0.3 * y[:, None], y


def timed_out(X, y, timeout):
    zeros = np.zeros(X.shape[1], np.uint8)
    try:
        core.prepare_and_mine_l1_adaptive(X, y, None, zeros, zeros, None, CANDIDATES,
                                          float("-inf"), K=50, timeout_s=timeout)
    except RuntimeError as err:
        assert str(err) == "dalmek_timeout: adaptive bin selection exceeded timeout_s", err
        return
    raise AssertionError("the call ended before its deadline")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    args = ap.parse_args()
    X, y = table(args.rows)
    floor, _ = best_time(REPEATS, X.sum)
    print(f"{args.rows} rows x {COLS} columns, {len(CANDIDATES)} candidates; "
          f"X.sum() {floor * 1e3:.1f} ms")
    for count in (1, core.openmp_get_max_threads()):
        with threads(count):
            for timeout in TIMEOUTS:
                times, _ = timings(REPEATS, timed_out, X, y, timeout)
                over = [(t - timeout) * 1e3 for t in times]
                print(f"  {count} threads, timeout_s {timeout:<6g}: wall {min(times):.3f} s, "
                      f"overshoot {min(over):6.1f} .. {max(over):6.1f} ms")


if __name__ == "__main__":
    main()
