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

// The class count is max(0, largest label) + 1 over every entry of y. The
// result's adaptive_cols and adaptive_num_col_indices hold the selection.
// Throws what the selection's first failing column throws (before the
// general path starts) and whatever the general path throws.
// Defined for T = double and T = float (values widened to double on reading).
template <typename T>
L1FitResult prepare_and_mine_l1_adaptive_cpp(
    const DenseView<T>& X_num, const StridedView<int64_t>& y, std::vector<std::string> col_names,
    const StridedView<uint8_t>& is_cat, const StridedView<uint8_t>& is_int,
    CategoryColumns categories, const std::vector<int32_t>& candidates, double ratio, int32_t K,
    double G, double timeout_s, bool compute_original_scores, double adaptive_binning_sample_frac,
    uint64_t adaptive_binning_sample_random_state);

}  // namespace dalmek
