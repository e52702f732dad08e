// Registration of the augmented-pair API, in this order: score_pair_candidates,
// score_pair_candidates_bounded, transform_pair_features,
// select_interaction_information_features, select_pair_aware_adaptive_bins,
// the class AugmentedPairCache, strict_topk_filter_dense, strict_topk_filter_csc.
#include <pybind11/stl.h>

#include "module/bindings.h"
#include "pairs/bind_pair_cache.h"
#include "pairs/pair_bind_helpers.h"

namespace pairs = dalmek::pairs;

// Each m.def binds a C++ function under its Python name with keyword argument names; only top_k
// and ii_partner_size carry defaults, so every other argument is required.
void bind_augmented_pair(py::module_& m) {
    m.def("score_pair_candidates", &pairs::score_pair_candidates_py, py::arg("X"), py::arg("y"),
          py::arg("col_names"),
          "Score product/absolute-difference/sum/signed-difference pair candidates on observed "
          "source pairs with adaptive-binned IG.");
    // With the default -1, the docstring's top_k >= 0 case does not apply.
    m.def("score_pair_candidates_bounded", &pairs::score_pair_candidates_bounded_py, py::arg("X"),
          py::arg("y"), py::arg("col_names"), py::arg("top_k") = -1,
          "Score pair candidates natively and return (candidates, total_candidate_count). When "
          "top_k >= 0, every candidate is still scored exactly, but only the same sorted top-k "
          "candidates are materialized as Python dictionaries.");
    // pybind11 accepts the docstring and the py::arg entries in any order after the function, so
    // placing the text first here changes nothing.
    m.def("transform_pair_features", &pairs::transform_pair_features,
          "Generate standardized augmented pair features natively; unavailable pairs use per-pair "
          "reference values.",
          py::arg("X"), py::arg("left_indices"), py::arg("right_indices"), py::arg("op_codes"),
          py::arg("reference_values"), py::arg("means"), py::arg("scales"));
    // The None default is passed on as a Python object rather than as an integer.
    m.def("select_interaction_information_features",
          &pairs::select_interaction_information_features_module, py::arg("X"), py::arg("y"),
          py::arg("col_names"), py::arg("aug_feature_size"), py::arg("ii_partner_size") = py::none(),
          "Select source features for augmented pair generation using native "
          "interaction-information scoring.");
    // Taking the three options as separate parameters gives each its own keyword name in Python.
    m.def(
        "select_pair_aware_adaptive_bins",
        [](const pairs::FloatMatrix& X, const pairs::PairLabels& y,
           const std::vector<std::string>& col_names, const std::vector<int64_t>& candidate_bins,
           const std::vector<std::pair<int64_t, int64_t>>& pair_indices,
           double min_marginal_gain_ratio, double pair_aware_threshold_ratio,
           int64_t pair_aware_max_bins) {
            // The braced list fills the options argument positionally as gain ratio, threshold
            // ratio, max bins; reordering the lambda's parameters would swap them silently.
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
    // The cache class is registered at this point of the order; its methods reuse the names
    // select_interaction_information_features and score_pair_candidates, but as attributes of the
    // class, not of the module.
    bind_pair_cache(m);
    m.def("strict_topk_filter_dense", &pairs::strict_topk_filter_dense, py::arg("X"), py::arg("y"),
          py::arg("discrete_mask"), py::arg("top_k"), py::arg("max_bins"),
          "Score dense downstream columns by IG and return scores plus a topK mask.");
    // Takes a CSC matrix as its data, indices and indptr arrays, with n_rows and n_cols given
    // explicitly, since those arrays alone cannot give the row count.
    m.def("strict_topk_filter_csc", &pairs::strict_topk_filter_csc, py::arg("data"),
          py::arg("indices"), py::arg("indptr"), py::arg("n_rows"), py::arg("n_cols"), py::arg("y"),
          py::arg("discrete_mask"), py::arg("top_k"), py::arg("max_bins"),
          "Score final downstream CSC columns by IG and return scores plus a topK mask.");
}
