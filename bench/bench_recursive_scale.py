"""The recursive miner on large and dense tables, at 1 thread and at 8.

Tables:
  road    the main road's 1,000,000 x 50 table (B = 10, 2 classes),
          mine_patterns(L = 3, K = 100);
  wide    1,000,000 x 20, B = 8, mine_patterns(L = 3, K = 5000), also while
          two busy processes spin on the cores;
  dense   rows of 20-40 of 50 items, every row its own class,
          mine_patterns_generic(L = -1, K = 10), 100 and 200 rows
          (and 5,000 rows at 8 threads with --dense-large).

Each call is timed as the minimum of a few runs (and, at 1 thread, by the
process's CPU time, which a loaded machine disturbs less); the first run of
each thread count also measures the peak resident size over the call's start
and what stays resident after it, against the input's size. The prepared tables
print their time against one np.sort(X, axis=0) of the same table. Results at
every thread count must be equal; the run says if they are not.

--against BUILD_DIR runs the same measurements with another build (say, of
the previous commit) in a child process, table by table, and prints the
ratios old / new. Not a test: nothing is asserted against a bound.

    DALMEK_BUILD_DIR=build .venv/bin/python bench/bench_recursive_scale.py
        [table ...] [--repeats N] [--against BUILD_DIR] [--dense-large]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

from support import (best_time, busy_processes, core, labelled_table, pattern_key,
                     prepared_record, threads)

MiB = 2.0**20
SEED = 20240607
THREADS = (1, 8)


def _status_mib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def timed_with_memory(fn):
    """(seconds, result, peak MiB over the call's start, MiB still resident
    after it) of one call."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        known = True
    except OSError:
        known = False
    before = _status_mib("VmRSS:")
    start = time.perf_counter()
    result = fn()
    seconds = time.perf_counter() - start
    if not known:
        return seconds, result, float("nan"), float("nan")
    return seconds, result, _status_mib("VmHWM:") - before, _status_mib("VmRSS:") - before


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def measure(fn, repeats, input_mib):
    """Per thread count: the best of `repeats` seconds, the first call's peak
    and residue; and whether all thread counts agree."""
    out, keys = {}, set()
    for count in THREADS:
        with threads(count):
            cpu = cpu_seconds()
            seconds, result, peak, after = timed_with_memory(fn)
            cpu = cpu_seconds() - cpu
            if repeats > 1:
                seconds = min(seconds, best_time(repeats - 1, fn)[0])
        keys.add(repr(pattern_key(result)))
        out[str(count)] = {"s": seconds, "cpu": cpu,
                           "peak": peak / input_mib if input_mib else None, "after": after}
    out["identical"] = len(keys) == 1
    return out


def prepared_table(n, p, B):
    X, y = labelled_table(n, p, np.random.default_rng(SEED),
                          lambda X: X[:, 0] + 0.8 * X[:, 1] * X[:, 2] - 0.5 * X[:, 3], 0.7)
    return X, y, prepared_record(X, y, B)


def dense_record(n_rows):
    rng = np.random.default_rng(1)
    rows = []
    for _ in range(n_rows):
        items = rng.choice(50, size=int(rng.integers(20, 41)), replace=False)
        rows.append([(int(i) + 1, float(u)) for i, u in
                     zip(np.sort(items), rng.integers(1, 11, size=len(items)))])
    return core.TransactionDataCpp(rows)


def run_table(name, repeats, dense_large):
    figures = {}
    if name in ("road", "wide"):
        n, p, B, K = (1_000_000, 50, 10, 100) if name == "road" else (1_000_000, 20, 8, 5000)
        X, y, td = prepared_table(n, p, B)
        figures["sort"] = best_time(repeats, np.sort, X, 0)[0]
        call = lambda: core.mine_patterns(td, y, 2, K, 3, 0.0)  # noqa: E731
        figures["quiet"] = measure(call, repeats, X.nbytes / MiB)
        if name == "wide":
            with busy_processes(count=2, cores=4):
                figures["busy"] = measure(call, repeats, X.nbytes / MiB)
    else:
        sizes = [100, 200] + ([5000] if dense_large else [])
        for rows in sizes:
            td = dense_record(rows)
            y = np.arange(rows, dtype=np.int64)
            call = lambda: core.mine_patterns_generic(td, y, rows, 10, -1, 0.0)  # noqa: E731
            if rows > 200:
                with threads(8):
                    seconds, _ = best_time(1, call)
                figures[str(rows)] = {"8": {"s": seconds, "peak": None, "after": float("nan")},
                                      "identical": True}
            else:
                figures[str(rows)] = measure(call, repeats, 0.0)
    return figures


def print_run(label, run, old):
    line = f"  {label}:"
    for count in THREADS:
        if str(count) not in run:
            continue
        f = run[str(count)]
        line += f"  {count} thr {f['s']:.3f} s"
        if old is not None and str(count) in old:
            line += f" ({old[str(count)]['s'] / f['s']:.2f}x old)"
        if count == 1 and "cpu" in f:
            line += f" cpu {f['cpu']:.3f} s"
            if old is not None and "cpu" in old.get("1", {}):
                line += f" ({old['1']['cpu'] / f['cpu']:.2f}x old)"
        was = old.get(str(count)) if old is not None else None
        if f["peak"] is not None:
            line += f" peak {f['peak']:.2f}x input"
            if was is not None and was["peak"] is not None:
                line += f" (old {was['peak']:.2f}x)"
        if f["after"] == f["after"]:
            line += f" after {f['after']:+.0f} MiB"
            if was is not None and was["after"] == was["after"]:
                line += f" (old {was['after']:+.0f})"
    if "1" in run and "8" in run:
        line += f";  8 vs 1: {run['1']['s'] / run['8']['s']:.2f}x"
    if not run["identical"]:
        line += "  RESULTS DIFFER BETWEEN THREAD COUNTS"
    print(line, flush=True)


def report(name, new, old):
    print(f"{name}:" + (f"  np.sort(X, axis=0) {new['sort']:.3f} s" if "sort" in new else ""))
    for key, run in new.items():
        if key == "sort":
            continue
        print_run(key, run, old.get(key) if old else None)
        if "sort" in new:
            print("    per np.sort: " + ", ".join(
                f"{c} thr {run[str(c)]['s'] / new['sort']:.2f}" for c in THREADS))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tables", nargs="*", default=["road", "wide", "dense"])
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--against")
    parser.add_argument("--dense-large", action="store_true")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.json:
        print(f"load average at start: {os.getloadavg()}", flush=True)
    for name in args.tables:
        if args.json:
            print(json.dumps(run_table(name, args.repeats, args.dense_large)))
            continue
        old = None
        if args.against:
            cmd = [sys.executable, __file__, name, "--json", "--repeats", str(args.repeats)]
            if args.dense_large:
                cmd.append("--dense-large")
            env = dict(os.environ, DALMEK_BUILD_DIR=args.against)
            out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
            old = json.loads(out.stdout.strip().splitlines()[-1])
        report(name, run_table(name, args.repeats, args.dense_large), old)


if __name__ == "__main__":
    main()
