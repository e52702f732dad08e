#include "core/order_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dalmek {

namespace {

// Below this many values one nested selection beats another histogram pass.
constexpr std::size_t kDirectSelection = 2048;
// Histogram levels before the rest is left to nested selection, which bounds
// the passes over values whose spread keeps collapsing into one bucket.
constexpr int kMaxLevels = 4;

// About 32 values a bucket, and the counts within the per-core cache.
std::size_t bucket_count_for(std::size_t n) {
    std::size_t count = 256;
    while (count < 32768 && count * 32 < n) count *= 2;
    return count;
}

// A rank request: ranks [first, last) of one value set, answers at out.
struct RankRequest {
    const std::size_t* first;
    const std::size_t* last;
    double* out;
};

void select_directly(double* v, std::size_t n, const RankRequest& req) {
    select_ranks(v, 0, n, req.first, req.last);
    for (const std::size_t* r = req.first; r != req.last; ++r) req.out[r - req.first] = v[*r];
}

void min_max(const double* v, std::size_t n, double& lo, double& hi) {
    lo = hi = v[0];
    for (std::size_t i = 1; i < n; ++i) {
        lo = v[i] < lo ? v[i] : lo;
        hi = v[i] > hi ? v[i] : hi;
    }
}

// One bucket that holds requested ranks: its values start at `base` in the
// ascending order, and its share of the request.
struct NeededBucket {
    std::size_t bucket;
    std::size_t base;
    std::size_t size;
    std::size_t rank_begin;  // index into the request's ranks
    std::size_t rank_end;
};

// `writable` is v itself when v is scratch of an upper level that may be
// reordered, else null.
void select_values(const double* v, double* writable, std::size_t n, double lo, double hi,
                   const RankRequest& req, int level) {
    if (!(lo < hi)) {
        // All values are equal numbers.
        std::fill(req.out, req.out + (req.last - req.first), lo);
        return;
    }
    if (n <= kDirectSelection || level >= kMaxLevels ||
        n > std::numeric_limits<uint32_t>::max()) {
        if (writable) {
            select_directly(writable, n, req);
        } else {
            std::vector<double> copy(v, v + n);
            select_directly(copy.data(), n, req);
        }
        return;
    }

    const ValueBuckets buckets(lo, hi, bucket_count_for(n));
    std::vector<uint32_t> counts(buckets.count(), 0);
    for (std::size_t i = 0; i < n; ++i) ++counts[buckets.of(v[i])];

    // The buckets of the ranks, walking both in ascending order.
    std::vector<NeededBucket> needed;
    std::size_t below = 0, b = 0;
    for (const std::size_t* r = req.first; r != req.last; ++r) {
        while (below + counts[b] <= *r) below += counts[b++];
        const auto index = static_cast<std::size_t>(r - req.first);
        if (needed.empty() || needed.back().bucket != b)
            needed.push_back({b, below, counts[b], index, index});
        needed.back().rank_end = index + 1;
    }
    if (needed.size() == 1 && needed[0].size == n) {
        // The histogram does not split these values.
        select_values(v, writable, n, lo, hi, req, kMaxLevels);
        return;
    }

    std::vector<int32_t> slot(buckets.count(), -1);
    std::vector<std::size_t> next(needed.size());
    std::size_t total = 0;
    for (std::size_t k = 0; k < needed.size(); ++k) {
        slot[needed[k].bucket] = static_cast<int32_t>(k);
        next[k] = total;
        total += needed[k].size;
    }
    std::vector<double> gathered(total);
    for (std::size_t i = 0; i < n; ++i) {
        const int32_t k = slot[buckets.of(v[i])];
        if (k >= 0) gathered[next[k]++] = v[i];
    }

    std::vector<std::size_t> local;
    std::size_t offset = 0;
    for (const NeededBucket& nb : needed) {
        local.assign(req.first + nb.rank_begin, req.first + nb.rank_end);
        for (std::size_t& r : local) r -= nb.base;
        double* values = gathered.data() + offset;
        double sub_lo, sub_hi;
        min_max(values, nb.size, sub_lo, sub_hi);
        select_values(values, values, nb.size, sub_lo, sub_hi,
                      {local.data(), local.data() + local.size(), req.out + nb.rank_begin},
                      level + 1);
        offset += nb.size;
    }
}

}  // namespace

ValueBuckets::ValueBuckets(double lo, double hi, std::size_t count)
    : lo_(lo), scale_(0.0), top_(static_cast<double>(count)), count_(count) {
    const double scale = static_cast<double>(count) / (hi - lo);
    if (hi > lo && std::isfinite(scale) && scale > 0.0) scale_ = scale;
}

void select_ranks(double* v, std::size_t lo, std::size_t hi, const std::size_t* rank_first,
                  const std::size_t* rank_last) {
    while (rank_first != rank_last) {
        const std::size_t* mid = rank_first + (rank_last - rank_first) / 2;
        std::nth_element(v + lo, v + *mid, v + hi);
        select_ranks(v, lo, *mid, rank_first, mid);
        lo = *mid + 1;
        rank_first = mid + 1;
    }
}

std::vector<double> order_statistics(const double* x, std::size_t n, double lo, double hi,
                                     const std::vector<std::size_t>& ranks) {
    std::vector<double> out(ranks.size());
    if (ranks.empty()) return out;
    select_values(x, nullptr, n, lo, hi, {ranks.data(), ranks.data() + ranks.size(), out.data()},
                  0);
    return out;
}

ThresholdCounter::ThresholdCounter(const std::vector<double>& thresholds)
    : thresholds_(thresholds),
      buckets_(0.0, 0.0, std::clamp<std::size_t>(64 * thresholds.size(), 256, 65536)) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (double t : thresholds) {
        if (!std::isfinite(t)) continue;
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    if (lo < hi) {
        // Two empty buckets pad each end, so the many values beyond the
        // outer thresholds meet no threshold in their bucket.
        const double width = (hi - lo) / static_cast<double>(buckets_.count() - 4);
        buckets_ = ValueBuckets(lo - 2 * width, hi + 2 * width, buckets_.count());
    }
    first_.assign(buckets_.count() + 1, 0);
    for (double t : thresholds) ++first_[buckets_.of(t) + 1];
    for (std::size_t b = 0; b < buckets_.count(); ++b) first_[b + 1] += first_[b];
}

}  // namespace dalmek
