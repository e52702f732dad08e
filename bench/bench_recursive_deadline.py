"""How closely the recursive miner (L = -1) keeps a 1 s timeout on dense rows.

A 2 x 10,000 numeric table gives two rows of 10,000 consecutive candidates,
whose leaf statistics alone would take about 10^8 entries. Prints the wall
time of mine_patterns(L = -1, timeout_s = 1) and its overshoot, against the
floor of one pass over the record (reading its transactions), best of a few
runs. Run without a memory budget, so the deadline alone stops the call.
"""

import os

import numpy as np

from support import core, prepared_record, timings

COLS, TIMEOUT, REPEATS = 10_000, 1.0, 3


def dense_record():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(2, COLS))
    y = np.array([0, 1])
    return prepared_record(X, y, -1), y


def best(fn):
    times, _ = timings(REPEATS, fn)
    return min(times), max(times)


def main():
    os.environ.pop("DALMEK_MAX_NATIVE_BYTES", None)
    td, y = dense_record()
    floor, _ = best(lambda: td.transactions)
    fastest, slowest = best(lambda: core.mine_patterns(td, y, 2, 100, -1, 0.0, timeout_s=TIMEOUT))
    print(f"one pass over the record: {floor * 1e3:.1f} ms")
    print(f"mine_patterns(L=-1, timeout_s={TIMEOUT}): best {fastest:.3f} s, worst {slowest:.3f} s")
    print(f"overshoot: best {fastest - TIMEOUT:.3f} s, worst {slowest - TIMEOUT:.3f} s")


if __name__ == "__main__":
    main()
