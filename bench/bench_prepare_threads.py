"""prepare_transactions at 1 thread and at all threads, 1,000,000 x 50.

For B = 10 and B = -1 prints, in one run and as the minimum of a few
repeats: the time at 1 thread and at the OpenMP maximum, their ratio, and
both against the floor S, one np.sort(X, axis=0) (NumPy sorts on one thread),
next to the time main took before preparation ran in parallel (1.71 s for
B = 10, 1 thread = 8 threads, quiet machine). The records of both thread
counts must be equal.

Then, from a fresh interpreter per thread count, the peak resident size the
call added to what was resident when it started, next to the record's size.
Not a test: nothing is asserted beyond equal records.

    DALMEK_BUILD_DIR=build .venv/bin/python bench/bench_prepare_threads.py
        [--rows N] [--repeats N]
"""
import argparse
import multiprocessing
import time

import numpy as np

from bench_main_road import N_COLS, SEED, Stage, make_data, reset_peak
from support import core, prepared_record, threads

MAIN_SECONDS = {(1_000_000, 10): 1.71}  # rows, B: main before this change, quiet machine
MiB = 2.0**20


def best_time(repeats, fn, *args):
    """Minimum wall time of `repeats` calls of fn(*args), and the last result;
    the previous result is released before a call, outside its time."""
    best, result = float("inf"), None
    for _ in range(repeats):
        result = None
        start = time.perf_counter()
        result = fn(*args)
        best = min(best, time.perf_counter() - start)
    return best, result


def record_digest(td):
    """Members that every transaction feeds into, compared bit for bit."""
    return (np.asarray(td.item_twu).tobytes(), np.asarray(td.RIU).tobytes(), td.item_map,
            [np.asarray(e).tobytes() for e in td.all_edges])


def run(X, y, B, repeats, floor):
    with threads(1):
        serial, serial_td = best_time(repeats, prepared_record, X, y, B)
    parallel, parallel_td = best_time(repeats, prepared_record, X, y, B)
    assert record_digest(serial_td) == record_digest(parallel_td), "thread count changed the record"
    count = core.openmp_get_max_threads()
    main = MAIN_SECONDS.get((len(y), B))
    main_text = f", main {main:.2f} s" if main else ""
    print(f"B = {B:3d}: 1 thread {serial:.3f} s ({serial / floor:.2f} S), "
          f"{count} threads {parallel:.3f} s ({parallel / floor:.2f} S), "
          f"ratio {serial / parallel:.2f}{main_text}")
    return serial_td.memory_usage_bytes() / MiB


def peak_added(n, B, count):
    """MiB the call added to the resident size at its start (None where the
    peak cannot be reset), in this fresh interpreter."""
    X, y = make_data(n, np.random.default_rng(SEED))
    if not reset_peak():
        return None
    with threads(count):
        return Stage(1, prepared_record, X, y, B).added


def memory_profile(n, B, count):
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        return pool.apply(peak_added, (n, B, count))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    X, y = make_data(args.rows, np.random.default_rng(SEED))
    floor, _ = best_time(args.repeats, np.sort, X, 0)
    print(f"{args.rows} x {N_COLS}; S = np.sort(X, axis=0) {floor:.3f} s")
    all_threads = core.openmp_get_max_threads()
    for B in (10, -1):
        record = run(X, y, B, args.repeats, floor)
        for count in sorted({1, all_threads}):
            added = memory_profile(args.rows, B, count)
            added_text = "unknown" if added is None else f"{added:.0f} MiB"
            print(f"  peak added at {count} threads: {added_text} (record {record:.0f} MiB)")


if __name__ == "__main__":
    main()
