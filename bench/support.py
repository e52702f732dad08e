"""What the benchmarks share: the built module, timing, thread and
environment switches, and the synthetic tables.

Importing this module puts DALMEK_BUILD_DIR (default "build") on sys.path, so
the built modules import after it.
"""
import contextlib
import os
import signal
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.abspath(os.environ.get("DALMEK_BUILD_DIR", "build")))

import _dalmek_core as core  # noqa: E402


# Timing -------------------------------------------------------------------------

def timings(repeats, fn, *args):
    """Wall time of each of `repeats` calls of fn(*args), and the last result."""
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn(*args)
        times.append(time.perf_counter() - start)
    return times, result


def best_time(repeats, fn, *args):
    """Minimum wall time of `repeats` calls of fn(*args), and the last result."""
    times, result = timings(repeats, fn, *args)
    return min(times), result


def timed(fn, *args):
    """Wall time of one call of fn(*args), and its result."""
    return best_time(1, fn, *args)


# Threads and environment --------------------------------------------------------

@contextlib.contextmanager
def threads(count):
    """Runs the block at `count` OpenMP threads, then restores the count."""
    before = core.openmp_get_max_threads()
    core.openmp_set_num_threads(count)
    try:
        yield
    finally:
        core.openmp_set_num_threads(before)


def one_and_all_threads(repeats, fn, *args):
    """best_time of fn(*args) at 1 thread and at the current thread count."""
    with threads(1):
        one = best_time(repeats, fn, *args)
    return one, best_time(repeats, fn, *args)


@contextlib.contextmanager
def environment(name, value):
    """Runs the block with environment variable `name` set to `value` (unset
    for None), then restores what was there."""
    saved = os.environ.get(name)
    _set_environment(name, value)
    try:
        yield
    finally:
        _set_environment(name, saved)


def _set_environment(name, value):
    if value is None:
        os.environ.pop(name, None)
    else:
        os.environ[name] = value


# Load ----------------------------------------------------------------------------

# A busy process: itself and cores - 1 forks spin until the deadline.
_SPIN = """
import os, sys, time
deadline = time.monotonic() + float(sys.argv[1])
for _ in range(int(sys.argv[2]) - 1):
    if os.fork() == 0:
        break
while time.monotonic() < deadline:
    pass
"""


@contextlib.contextmanager
def busy_processes(count=2, cores=3, seconds=300.0):
    """Runs the block while `count` busy processes spin, each on `cores` cores.
    Each stops by itself after `seconds` at the latest, and is killed with its
    forks (its own process group) when the block ends."""
    procs = []
    try:
        for _ in range(count):
            procs.append(subprocess.Popen([sys.executable, "-c", _SPIN, str(seconds), str(cores)],
                                          start_new_session=True))
        time.sleep(0.3)  # until they spin
        yield
    finally:
        for proc in procs:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()


# Tables and records -------------------------------------------------------------

def labelled_table(n, p, rng, signal, noise):
    """n x p standard normal X and y = signal(X) plus normal noise > 0."""
    X = rng.normal(size=(n, p))
    y = (signal(X) + rng.normal(scale=noise, size=n) > 0).astype(np.int64)
    return X, y


def interaction_table(n, p, seed=0):
    """A table whose label is driven by an interaction and a square."""
    return labelled_table(n, p, np.random.default_rng(seed),
                          lambda X: X[:, 0] * X[:, 1] + 0.5 * X[:, 2] - 0.3 * X[:, 3] ** 2, 0.5)


def linear_table(n, p, rng):
    """A table whose label is driven by a linear signal of three columns."""
    return labelled_table(n, p, rng, lambda X: X[:, 0] + 0.8 * X[:, 1] - 0.5 * X[:, 3], 0.7)


def prepared_record(X, y, bins):
    """prepare_transactions of an all-numeric X (no integer or categorical
    columns)."""
    zeros = np.zeros(X.shape[1], dtype=np.uint8)
    return core.prepare_transactions(X, y, bins, None, zeros, zeros, None)


# Results and reports ------------------------------------------------------------

def pattern_key(patterns):
    """Patterns as comparable values; utilities and gains compared bit for bit."""
    return [(tuple(p.items), repr(p.utility), repr(p.ig)) for p in patterns]


def thread_ratio(label, serial, parallel, count):
    """'label: 1 thread .. s, N threads .. s, ratio ..'."""
    return (f"{label}: 1 thread {serial:.3f} s, {count} threads {parallel:.3f} s, "
            f"ratio {serial / parallel:.2f}")
