// The fused adaptive-bin L = 1 path: bin counts and edges of every
// non-categorical column chosen on the stratified row sample (no code
// matrix), then the general fused path with those columns as adaptive ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/prepare_transactions.h"
#include "l1/l1_general.h"
#include "l1/l1_results.h"

namespace dalmek {

// The adaptive path's options: K, G, timeout_s, compute_original_scores,
// the names, masks and categories are handed on to the general path.
struct L1AdaptiveOptions : L1FusedOptions {
    StridedView<uint8_t> is_cat;
    StridedView<uint8_t> is_int;
    CategoryColumns categories;
    std::vector<int32_t> candidates;  // bin counts the elbow rule tries, in order
    double ratio = 0.0;               // relative-gain stop ratio of the elbow rule
    double sample_frac = 1.0;         // fraction of each label group sampled
    uint64_t sample_seed = 42;        // seed of the row sample
};

// The class count is max(0, largest label) + 1 over every entry of y. The
// result's adaptive_cols and adaptive_num_col_indices hold the selection.
// Throws what the selection's first failing column throws (before the
// general path starts) and whatever the general path throws.
// Defined for T = double and T = float (values widened to double on reading).
template <typename T>
L1FitResult prepare_and_mine_l1_adaptive_cpp(const DenseView<T>& X_num,
                                             const StridedView<int64_t>& y,
                                             L1AdaptiveOptions options);

}  // namespace dalmek
