// Order statistics and threshold counts of a column of numbers without
// sorting it: a histogram over the value range narrows every question to the
// few values of one bucket.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dalmek {

// A non-decreasing map of doubles onto buckets 0 .. count - 1, linear over
// [lo, hi]: v <= w implies of(v) <= of(w), so a bucket below another holds
// only smaller values. Values below lo go to bucket 0, above hi to the last.
// A range that is empty or not representable maps everything to bucket 0.
class ValueBuckets {
public:
    ValueBuckets(double lo, double hi, std::size_t count);

    std::size_t count() const { return count_; }

    std::size_t of(double v) const {
        const double t = (v - lo_) * scale_;
        // NaN t (from a zero scale) lands in bucket 0 with everything else.
        if (!(t > 0.0)) return 0;
        return t < top_ ? static_cast<std::size_t>(static_cast<int64_t>(t)) : count_ - 1;
    }

private:
    double lo_;
    double scale_;
    double top_;  // count as a double
    std::size_t count_;
};

// Places, within v[lo, hi), the order statistic of every rank in
// [rank_first, rank_last) (ascending ranks inside [lo, hi)) exactly where a
// full sort would put it, by nested selection around the middle rank. The
// values must not hold NaN.
void select_ranks(double* v, std::size_t lo, std::size_t hi, const std::size_t* rank_first,
                  const std::size_t* rank_last);

// The values of the given ranks (ascending, distinct, each below n) in the
// ascending order of x[0 .. n), which must hold no NaN; lo and hi are the
// smallest and the largest value of x. out[i] is the value of rank ranks[i].
// Equal numbers are interchangeable here, so of a 0.0 and a -0.0 of equal
// rank either may come back.
std::vector<double> order_statistics(const double* x, std::size_t n, double lo, double hi,
                                     const std::vector<std::size_t>& ranks);

// How many of an ascending list of thresholds (no NaN) are <= v, for non-NaN
// v: the thresholds of buckets below v's are all smaller than v, those above
// all larger, so only the thresholds sharing v's bucket are compared. The
// buckets span the thresholds' own range, where the quantiles of a skewed
// column still spread out, and outnumber them so that few values share a
// bucket with one. The list must outlive the counter.
class ThresholdCounter {
public:
    explicit ThresholdCounter(const std::vector<double>& thresholds);

    // out[i] = offset + (number of thresholds <= v[i]) for i < n. The members
    // are read once, so stores through a narrow `out` cannot make the loop
    // reload them.
    template <typename T>
    void count_into(const double* v, std::size_t n, std::size_t offset, T* out) const {
        const ValueBuckets buckets = buckets_;
        const uint32_t* first = first_.data();
        const double* thresholds = thresholds_.data();
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<T>(offset + count(v[i], buckets, first, thresholds));
    }

private:
    static constexpr std::size_t kLinearScan = 8;

    static std::size_t count(double v, const ValueBuckets& buckets, const uint32_t* first,
                             const double* thresholds) {
        const std::size_t b = buckets.of(v);
        std::size_t i = first[b];
        const std::size_t end = first[b + 1];
        if (end - i > kLinearScan)
            return static_cast<std::size_t>(
                std::upper_bound(thresholds + i, thresholds + end, v) - thresholds);
        while (i < end && thresholds[i] <= v) ++i;
        return i;
    }

    const std::vector<double>& thresholds_;
    ValueBuckets buckets_;
    std::vector<uint32_t> first_;  // per bucket: thresholds in lower buckets; one extra entry
};

}  // namespace dalmek
