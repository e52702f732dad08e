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
L1FitResult prepare_and_mine_l1_adaptive_cpp(const DenseView<T>& X, const StridedView<int64_t>& y,
                                             L1AdaptiveOptions options) {
    // One deadline for the whole call: the selection is timed, and the
    // general path gets what is left of it.
    const Deadline deadline(options.timeout_s);
    const int32_t n_cls = l1_labels(y, y.size).n_cls;
    AdaptiveBinResult selection = select_adaptive_bins_metadata_only_cpp(
        X, y, n_cls, options.is_cat, options.candidates, options.ratio, options.sample_frac,
        options.sample_seed, deadline);
    check_timeout_deadline(deadline, "adaptive bin selection");
    const double timeout_left = remaining_seconds(deadline, options.timeout_s);
    // Every non-categorical column is adaptive, so B and the pre-coded mask
    // decide no column here.
    L1GeneralOptions general;
    general.B = 2;
    general.is_cat = options.is_cat;
    general.is_int = options.is_int;
    general.categories = std::move(options.categories);
    general.adaptive_num_col_indices = &selection.num_col_indices;
    general.adaptive_cols = &selection.cols;
    // Names, K, G and the original scores go on as given; the time is what is left.
    static_cast<L1FusedOptions&>(general) = std::move(options);
    general.timeout_s = timeout_left;
    L1FitResult result = prepare_and_mine_l1_cpp(X, y, std::move(general));
    result.adaptive_cols = std::move(selection.cols);
    result.adaptive_num_col_indices = std::move(selection.num_col_indices);
    return result;
}

template L1FitResult prepare_and_mine_l1_adaptive_cpp<double>(const DenseView<double>&,
                                                              const StridedView<int64_t>&,
                                                              L1AdaptiveOptions);
template L1FitResult prepare_and_mine_l1_adaptive_cpp<float>(const DenseView<float>&,
                                                             const StridedView<int64_t>&,
                                                             L1AdaptiveOptions);

}  // namespace dalmek
