"""L = 2 mining on a prepared 100k x 50 table: one thread against all threads.

Prints the wall time of mine_patterns_l2 (best of a few runs) at 1 thread and
at the OpenMP maximum, and their ratio, with the EUCS pre-filter as the
environment leaves it and with it switched off. A prepared record takes the
row bitmaps, whose row pass and pair phase run in parallel (the pre-filter
changes neither the work nor the result); bench_l2_speed.py sets the times
against the plain path. Results must not depend on the thread count.

The record comes from prepare_transactions on a synthetic numeric table with
an interaction-driven label.
"""

from support import (core, environment, interaction_table, one_and_all_threads, pattern_key,
                     prepared_record, thread_ratio)

N_ROWS, N_COLS, BINS, K, G, REPEATS = 100_000, 50, 5, 200, 0.0, 2


def compare_threads(td, y, label):
    (serial, serial_result), (parallel, parallel_result) = one_and_all_threads(
        REPEATS, core.mine_patterns_l2, td, y, 2, K, G)
    assert pattern_key(serial_result) == pattern_key(parallel_result), \
        "thread count changed the result"
    print(thread_ratio(label, serial, parallel, core.openmp_get_max_threads()))


def main():
    X, y = interaction_table(N_ROWS, N_COLS)
    td = prepared_record(X, y, BINS)
    print(f"prepared record: {N_ROWS} rows x {N_COLS} columns, {len(td.item_twu)} items; K={K}, G={G}")
    compare_threads(td, y, "EUCS as configured")
    with environment("DALMEK_EUCS_ENABLE", "off"):
        compare_threads(td, y, "EUCS off          ")


if __name__ == "__main__":
    main()
