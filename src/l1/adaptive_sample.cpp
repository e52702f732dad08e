#include "l1/adaptive_sample.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "core/column_stats.h"

namespace dalmek {

namespace {

// frac when it is a positive finite number (capped at 1), else 1: a
// fraction that cannot mean "part of the rows" means all of them.
double effective_fraction(double frac) {
    if (!std::isfinite(frac) || frac <= 0.0) return 1.0;
    return std::min(frac, 1.0);
}

// Uniform on 0 .. d (d >= 1) by masking each 64-bit output to the fewest
// bits that cover d and rejecting results above d. Written out rather than
// taken from <random>: samples must match across standard libraries.
uint64_t draw_uniform(std::mt19937_64& gen, uint64_t d) {
    uint64_t mask = d;
    for (int shift = 1; shift < 64; shift <<= 1) mask |= mask >> shift;
    for (;;) {
        const uint64_t v = gen() & mask;
        if (v <= d) return v;
    }
}

// The first k entries of a forward Fisher-Yates shuffle of the whole group:
// step q fixes position q and later steps only touch positions above it, so
// the steps past k cannot change the part that is kept.
void append_group_sample(std::vector<int32_t>& group, uint64_t seed, double f,
                         std::vector<int32_t>& sample) {
    const uint64_t m = group.size();
    const uint64_t k = std::min<uint64_t>(
        std::max<uint64_t>(static_cast<uint64_t>(std::ceil(static_cast<double>(m) * f)), 1), m);
    std::mt19937_64 gen(seed);
    for (uint64_t q = 0; q + 1 < m && q < k; ++q) {
        const uint64_t j = draw_uniform(gen, m - 1 - q);
        if (j != 0) std::swap(group[q], group[q + j]);
    }
    sample.insert(sample.end(), group.begin(), group.begin() + static_cast<std::ptrdiff_t>(k));
}

uint64_t group_seed(uint64_t seed, uint64_t g) {
    return seed + 0x9E3779B97F4A7C15ULL + g * 0xBF58476D1CE4E5B9ULL;
}

}  // namespace

std::vector<int32_t> stratified_adaptive_rows(const std::vector<int32_t>& labels, int32_t n_cls,
                                              double frac, uint64_t seed) {
    const double f = effective_fraction(frac);
    const std::size_t n = labels.size();
    std::vector<int32_t> sample;
    if (n == 0) return sample;
    if (f >= 1.0) {
        sample.resize(n);
        std::iota(sample.begin(), sample.end(), 0);
        return sample;
    }

    // Only the classes that occur get a group, so a huge class count costs
    // nothing; group g keeps the seed of its class index.
    const int64_t n_groups = std::max<int64_t>(n_cls, 1);
    const ValueIndex classes = index_values(labels.data(), n, 0, n_groups);
    const std::size_t n_present = classes.values.size();
    // Rows by group (the remainder last), ascending within each: a counting sort.
    std::vector<std::size_t> begin(n_present + 2, 0);
    auto slot = [&](std::size_t i) {
        const int64_t k = classes.index[i];
        return k < 0 ? n_present : static_cast<std::size_t>(k);
    };
    for (std::size_t i = 0; i < n; ++i) ++begin[slot(i) + 1];
    for (std::size_t s = 0; s <= n_present; ++s) begin[s + 1] += begin[s];
    std::vector<int32_t> by_group(n);
    {
        std::vector<std::size_t> next(begin.begin(), begin.end() - 1);
        for (std::size_t i = 0; i < n; ++i) by_group[next[slot(i)]++] = static_cast<int32_t>(i);
    }

    std::vector<int32_t> group;
    for (std::size_t s = 0; s <= n_present; ++s) {
        if (begin[s] == begin[s + 1]) continue;
        const uint64_t g = s < n_present ? static_cast<uint64_t>(classes.values[s])
                                         : static_cast<uint64_t>(n_groups);
        group.assign(by_group.begin() + static_cast<std::ptrdiff_t>(begin[s]),
                     by_group.begin() + static_cast<std::ptrdiff_t>(begin[s + 1]));
        append_group_sample(group, group_seed(seed, g), f, sample);
    }

    // Every row is in one group, so marking the drawn rows sorts them.
    std::vector<char> drawn(n, 0);
    for (int32_t r : sample) drawn[static_cast<std::size_t>(r)] = 1;
    sample.clear();
    for (std::size_t i = 0; i < n; ++i)
        if (drawn[i]) sample.push_back(static_cast<int32_t>(i));
    return sample;
}

}  // namespace dalmek
