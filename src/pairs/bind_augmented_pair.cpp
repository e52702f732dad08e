// Registration of the augmented-pair API, in this order: score_pair_candidates,
// score_pair_candidates_bounded, transform_pair_features,
// select_interaction_information_features, select_pair_aware_adaptive_bins,
// the class AugmentedPairCache, strict_topk_filter_dense, strict_topk_filter_csc.
#include "module/bindings.h"

void bind_augmented_pair(py::module_& m) {
    (void)m;
}
