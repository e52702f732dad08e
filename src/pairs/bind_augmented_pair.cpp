// Registration of the augmented-pair API, in this order: score_pair_candidates,
// score_pair_candidates_bounded, transform_pair_features,
// select_interaction_information_features, select_pair_aware_adaptive_bins,
// the class AugmentedPairCache, strict_topk_filter_dense, strict_topk_filter_csc.
#include <pybind11/stl.h>

#include "module/bindings.h"
#include "pairs/ii_selection.h"

namespace pairs = dalmek::pairs;

void bind_augmented_pair(py::module_& m) {
    m.def("select_interaction_information_features",
          &pairs::select_interaction_information_features_module, py::arg("X"), py::arg("y"),
          py::arg("col_names"), py::arg("aug_feature_size"), py::arg("ii_partner_size") = py::none(),
          "Select source features for augmented pair generation using native "
          "interaction-information scoring.");
}
