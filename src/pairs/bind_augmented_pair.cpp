// Registration of the augmented-pair API, in this order: score_pair_candidates,
// score_pair_candidates_bounded, transform_pair_features,
// select_interaction_information_features, select_pair_aware_adaptive_bins,
// the class AugmentedPairCache, strict_topk_filter_dense, strict_topk_filter_csc.
#include "module/bindings.h"
#include "pairs/pair_transform.h"

namespace pairs = dalmek::pairs;

void bind_augmented_pair(py::module_& m) {
    m.def("transform_pair_features", &pairs::transform_pair_features,
          "Generate standardized augmented pair features natively; unavailable pairs use per-pair "
          "reference values.",
          py::arg("X"), py::arg("left_indices"), py::arg("right_indices"), py::arg("op_codes"),
          py::arg("reference_values"), py::arg("means"), py::arg("scales"));
}
