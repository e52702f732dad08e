// Registration of the augmented-pair API, in this order: score_pair_candidates,
// score_pair_candidates_bounded, transform_pair_features,
// select_interaction_information_features, select_pair_aware_adaptive_bins,
// the class AugmentedPairCache, strict_topk_filter_dense, strict_topk_filter_csc.
#include <pybind11/stl.h>

#include "module/bindings.h"
#include "pairs/ii_selection.h"
#include "pairs/pair_aware_bins.h"

namespace pairs = dalmek::pairs;

void bind_augmented_pair(py::module_& m) {
    m.def("select_interaction_information_features",
          &pairs::select_interaction_information_features_module, py::arg("X"), py::arg("y"),
          py::arg("col_names"), py::arg("aug_feature_size"), py::arg("ii_partner_size") = py::none(),
          "Select source features for augmented pair generation using native "
          "interaction-information scoring.");
    m.def(
        "select_pair_aware_adaptive_bins",
        [](const pairs::DoubleArray& X, const pairs::LabelArray& y,
           const std::vector<std::string>& col_names, const std::vector<int64_t>& candidate_bins,
           const std::vector<std::pair<int64_t, int64_t>>& pair_indices,
           double min_marginal_gain_ratio, double pair_aware_threshold_ratio,
           int64_t pair_aware_max_bins) {
            return pairs::select_pair_aware_adaptive_bins_py(
                X, y, col_names, candidate_bins, pair_indices,
                {min_marginal_gain_ratio, pair_aware_threshold_ratio, pair_aware_max_bins});
        },
        py::arg("X"), py::arg("y"), py::arg("col_names"), py::arg("candidate_bins"),
        py::arg("pair_indices"), py::arg("min_marginal_gain_ratio"),
        py::arg("pair_aware_threshold_ratio"), py::arg("pair_aware_max_bins"),
        "Native pair-aware adaptive bin-count selection for interaction_relaxed_mining: scores "
        "candidate bin counts per column by joint information against its known best-partner "
        "column(s) instead of purely marginal information against the target.");
}
