// The miner's gain gate (drop a child whose gain is <= G) decided from a
// cheap form of the gain. The exact gain sums an entropy term for every class
// of the reference set, which with many classes costs far more than the join
// that made the child. The cheap form needs only the classes the child
// touches: with xlogx(c) = c ln c,
//   sum_c q ln q over counts x_c of total n = (sum_c xlogx(x_c)) / n - ln n * (sum_c x_c) / n,
// and the rest counts differ from the reference counts only in touched
// classes, so their xlogx sum is the reference's minus a correction. Both
// forms carry rounding error; the gate bounds the two errors together and
// decides only when the cheap value lies farther from G than that bound.
// Otherwise, and wherever the gain itself is kept, the caller computes the
// exact gain (information_gain_against), so every result stays bit-identical.
#pragma once

#include <cstdint>
#include <vector>

#include "mining/recursive/utility_list.h"

namespace dalmek {

enum class GainVerdict { Fails, Passes, Undecided };

class GainGate {
public:
    // What one thread counts a child's classes in: n_cls counts, all zero
    // between calls, and room for the classes the current call touches.
    struct Scratch {
        void prepare(int32_t n_cls);
        std::vector<int32_t> counts;
        std::vector<int32_t> touched;
    };

    // Tables for counts and row totals up to max_rows (weighed first).
    void reset(std::size_t max_rows);

    // What the gate keeps of one reference row set.
    struct Reference {
        const ReferenceCounts* counts = nullptr;
        double xlogx_sum = 0.0;  // sum over classes of xlogx(count), class order
        int64_t valid = 0;       // rows with a valid label
        bool usable = true;      // every count lies within the tables
    };
    Reference reference(const ReferenceCounts& counts) const;

    // Whether the exact gain of `tids` against `ref` is > G, when the cheap
    // form can tell. The caller handles NaN gains (the child covering the
    // whole reference set) before asking.
    // The tables are only read, so threads share one gate, each with its
    // own scratch.
    GainVerdict decide(const Reference& ref, const std::vector<int32_t>& tids,
                       const std::vector<int32_t>& y, double G, Scratch& scratch) const;

private:
    std::vector<double> xlogx_;  // c ln c for c = 0 .. max_rows
    std::vector<double> log_;    // ln n for n = 0 .. max_rows (entry 0 unused)
};

}  // namespace dalmek
