#include "l1/l1_adaptive.h"

#include <algorithm>
#include <utility>

#include "l1/adaptive_bins.h"
#include "l1/l1_common.h"

namespace dalmek {

namespace {

// The timeout that leaves the general path the rest of `deadline` (whose
// deadline has not passed); the given timeout_s when none is active.
double remaining_seconds(const Deadline& deadline, double timeout_s) {
    if (!deadline.active()) return timeout_s;
    const int64_t left_ns = std::max<int64_t>(deadline.at_ns() - monotonic_now_ns(), 1);
    return static_cast<double>(left_ns) * 1e-9;
}

}  // namespace

template <typename T>
L1FitResult prepare_and_mine_l1_adaptive_cpp(
    const DenseView<T>& X, const StridedView<int64_t>& y, std::vector<std::string> col_names,
    const StridedView<uint8_t>& is_cat, const StridedView<uint8_t>& is_int,
    CategoryColumns categories, const std::vector<int32_t>& candidates, double ratio, int32_t K,
    double G, double timeout_s, bool compute_original_scores, double frac, uint64_t seed) {
    // One deadline for the whole call: the selection is timed, and the
    // general path gets what is left of it.
    const Deadline deadline(timeout_s);
    const int32_t n_cls = l1_labels(y, y.size).n_cls;
    AdaptiveBinResult selection = select_adaptive_bins_metadata_only_cpp(
        X, y, n_cls, is_cat, candidates, ratio, frac, seed, deadline);
    check_timeout_deadline(deadline, "adaptive bin selection");
    // Every non-categorical column is adaptive, so B and the pre-coded mask
    // decide no column here.
    L1FitResult result = prepare_and_mine_l1_cpp_impl(
        X, y, 2, std::move(col_names), is_cat, is_int, {}, std::move(categories), K, G,
        remaining_seconds(deadline, timeout_s), compute_original_scores,
        &selection.num_col_indices, &selection.cols);
    result.adaptive_cols = std::move(selection.cols);
    result.adaptive_num_col_indices = std::move(selection.num_col_indices);
    return result;
}

template L1FitResult prepare_and_mine_l1_adaptive_cpp<double>(
    const DenseView<double>&, const StridedView<int64_t>&, std::vector<std::string>,
    const StridedView<uint8_t>&, const StridedView<uint8_t>&, CategoryColumns,
    const std::vector<int32_t>&, double, int32_t, double, double, bool, double, uint64_t);
template L1FitResult prepare_and_mine_l1_adaptive_cpp<float>(
    const DenseView<float>&, const StridedView<int64_t>&, std::vector<std::string>,
    const StridedView<uint8_t>&, const StridedView<uint8_t>&, CategoryColumns,
    const std::vector<int32_t>&, double, int32_t, double, double, bool, double, uint64_t);

}  // namespace dalmek
