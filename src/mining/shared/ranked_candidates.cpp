/*
 * Computes the information gain, in nats, of a row subset against all rows from the global and
 * subset class counts, deriving the complement's counts on the fly rather than storing them.
 */
#include "mining/shared/ranked_candidates.h"

#include <limits>

#include "core/entropy.h"

namespace dalmek {

double l2_ig_global(const int32_t* global_counts, const int32_t* subset_counts, int64_t support,
                    int64_t total, int32_t n_cls) {
    const int64_t rest = total - support;
    // A subset covering every row gives NaN before any entropy is computed.
    if (rest == 0) return std::numeric_limits<double>::quiet_NaN();
    const double h_parent = entropy_nats_of(global_counts, n_cls, static_cast<double>(total));
    const double h_subset = entropy_nats_of(subset_counts, n_cls, static_cast<double>(support));
    // The complement's counts are global minus subset, class by class.
    const double h_rest = entropy_nats(
        [&](int64_t c) { return global_counts[c] - subset_counts[c]; }, n_cls,
        static_cast<double>(rest));
    const double n = static_cast<double>(total);
    return h_parent - ((static_cast<double>(support) / n) * h_subset +
                       (static_cast<double>(rest) / n) * h_rest);
}

}  // namespace dalmek
