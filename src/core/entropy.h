// Entropies of class-count vectors, one function per rounding convention.
//
// Every caller's results are fixed bit for bit, and the callers do not all
// round alike: the base of the logarithm, how p is formed (a division per
// count or one reciprocal multiplied), a small constant added inside the
// logarithm or a floor under p, and a clamp at 0 all differ between them.
// Each convention below is one function over one summation loop, so a
// convention is written once and no caller spells its own loop. All of them
// skip counts <= 0 and add the terms in the order given.
//
// A count comes from count_at(k), k = 0 .. size - 1 (none for size <= 0),
// so the same kernel serves a plain array, a difference of two arrays or an
// index list without a copy; the `_of` forms take the plain array. All is
// inline: these sit in the innermost loops of the miners and the pair
// scoring.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace dalmek {

namespace entropy_detail {

// h = h - term(count) over the counts > 0, k ascending.
template <typename CountAt, typename Term>
inline double subtract_terms(CountAt count_at, int64_t size, Term term) {
    double h = 0.0;
    for (int64_t k = 0; k < size; ++k) {
        const auto count = count_at(k);
        if (count <= 0) continue;
        h = h - term(count);
    }
    return h;
}

// -sum log2(p + eps) * p with p = count * (1 / total).
template <typename CountAt>
inline double subtract_bits_terms(CountAt count_at, int64_t size, double total, double eps) {
    const double inv = 1.0 / total;
    return subtract_terms(count_at, size, [inv, eps](auto count) {
        const double p = static_cast<double>(count) * inv;
        return std::log2(p + eps) * p;
    });
}

template <typename Count>
inline auto array_at(const Count* counts) {
    return [counts](int64_t k) { return counts[k]; };
}

}  // namespace entropy_detail

// Nats, p = count / N (one division per count): max(0, -sum p ln p). The
// column scores (entropy_vec, ig_col_cpp) and the bin-count rule round so.
template <typename CountAt>
inline double entropy_nats_divided(CountAt count_at, int64_t size, double N) {
    const double h = entropy_detail::subtract_terms(count_at, size, [N](auto count) {
        const double p = static_cast<double>(count) / N;
        return p * std::log(p);
    });
    return std::max(h, 0.0);
}
template <typename Count>
inline double entropy_nats_divided_of(const Count* counts, int64_t size, double N) {
    return entropy_nats_divided(entropy_detail::array_at(counts), size, N);
}

// Nats, p = count * (1 / total) (the reciprocal taken once): max(0, -sum
// p ln p), 0 when total is not > 0. The information gain of the miners and
// of the fused L = 1 paths. A term depends on its count alone, so a run of
// equal counts (every row its own class gives thousands of ones) reuses the
// last term instead of taking another logarithm; the sum is unchanged.
template <typename CountAt>
inline double entropy_nats(CountAt count_at, int64_t size, double total) {
    if (!(total > 0.0)) return 0.0;
    const double inv = 1.0 / total;
    std::decay_t<decltype(count_at(0))> last = 0;
    double last_term = 0.0;
    const double h = entropy_detail::subtract_terms(count_at, size, [&](auto count) {
        if (count != last) {
            const double p = static_cast<double>(count) * inv;
            last_term = p * std::log(p);
            last = count;
        }
        return last_term;
    });
    return std::max(h, 0.0);
}
template <typename Count>
inline double entropy_nats_of(const Count* counts, int64_t size, double total) {
    return entropy_nats(entropy_detail::array_at(counts), size, total);
}

// Nats, p = count / N, a term with p <= 1e-15 left out, not clamped: the
// entropies of the normalised mutual information (nmi_binary_cpp and the
// category scores of the fused general path).
template <typename Count>
inline double entropy_nats_floored_of(const Count* counts, int64_t size, double N) {
    return entropy_detail::subtract_terms(entropy_detail::array_at(counts), size,
                                          [N](auto count) {
                                              const double p = static_cast<double>(count) / N;
                                              return p > 1e-15 ? p * std::log(p) : 0.0;
                                          });
}

// Bits, p = count * (1 / total), -sum log2(p + 1e-15) * p, not clamped: the
// entropy term of the augmented-pair unit. A single class gives a value just
// below 0, which its callers rely on to pass such a set over.
template <typename CountAt>
inline double entropy_bits(CountAt count_at, int64_t size, double total) {
    return entropy_detail::subtract_bits_terms(count_at, size, total, 1e-15);
}
template <typename Count>
inline double entropy_bits_of(const Count* counts, int64_t size, double total) {
    return entropy_bits(entropy_detail::array_at(counts), size, total);
}

// Bits as entropy_bits but log2(p + 1e-12) and clamped at 0: the gains of
// the elbow bin-count rule.
template <typename CountAt>
inline double entropy_bits_clamped(CountAt count_at, int64_t size, double total) {
    return std::max(entropy_detail::subtract_bits_terms(count_at, size, total, 1e-12), 0.0);
}

}  // namespace dalmek
