// Internals of the augmented-pair unit: the entropy and coding helpers, the
// label ranking, the candidate scorer with its plain reference and the native
// scoring routine with a class count of the caller's choosing.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "module/native_call.h"
#include "pairs/pair_bind_helpers.h"
#include "pairs/pair_entropy.h"
#include "pairs/pair_scoring.h"
#include "testing_bindings.h"
#include "testing_pair_layout.h"

namespace pairs = dalmek::pairs;

namespace {

using Labels = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

void bind_entropy_helpers(py::module_& m) {
    // The class count C is passed as given, and the row count is taken from y's length.
    m.def("pairs_entropy_labels", [](const Labels& y, int64_t C) {
        return pairs::entropy_labels(y.data(), y.size(), C);
    });
    m.def(
        "pairs_discrete_ig",
        [](const std::vector<int32_t>& codes, const Labels& y, int64_t C, double H_y,
           const std::string& layout) {
            // The layout string goes through layout_named, which throws invalid_argument for any
            // name other than dense, sparse or automatic; "automatic" is the default.
            return translate_memory_errors([&] {
                return pairs::discrete_ig(codes, y.data(), y.size(), C, H_y, layout_named(layout));
            });
        },
        py::arg("codes"), py::arg("y"), py::arg("C"), py::arg("H_y"),
        py::arg("layout") = "automatic");
    // This is bound directly, with no argument names, so tests pass it positionally.
    m.def("pairs_quantile_codes", &pairs::continuous_to_quantile_codes_fixed);
    m.def(
        "pairs_marginal_ig",
        [](const std::vector<int32_t>& codes, const Labels& y, int64_t C, int32_t B,
           const std::string& layout) {
            // B is passed on as given, next to the codes, labels and class count.
            return translate_memory_errors([&] {
                return pairs::marginal_ig_skip_missing(codes, y.data(), y.size(), C, B,
                                                       layout_named(layout));
            });
        },
        py::arg("codes"), py::arg("y"), py::arg("C"), py::arg("B"),
        py::arg("layout") = "automatic");
    m.def("pairs_conditional_entropy", &pairs::conditional_entropy_from_table);
    // Returns the densely ranked labels, the distinct count and has_positive as one tuple.
    m.def("pairs_rank_labels", [](const Labels& y) {
        pairs::RankedLabels r = pairs::rank_labels_densely(y.data(), y.size());
        return py::make_tuple(r.labels, r.distinct, r.has_positive);
    });
    // The label "test table" is passed on to checked_table_entries; the row and column counts are
    // unsigned 64-bit.
    m.def("pairs_checked_table_entries", [](uint64_t rows, uint64_t cols) {
        return translate_memory_errors([&] { return pairs::checked_table_entries(rows, cols, "test table"); });
    });
}

// Both scorers are reported through this helper, so their results compare as plain (gain, edges)
// tuples.
py::tuple score_to_tuple(const pairs::CandidateScore& score) {
    return py::make_tuple(score.gain, score.edges);
}

void bind_pair_scoring(py::module_& m) {
    // The fast scorer and its plain reference take identical arguments, so a test can feed both
    // the same values and compare the tuples.
    m.def("pairs_score_candidate", [](const std::vector<double>& values,
                                      const std::vector<int64_t>& labels, int64_t C) {
        return score_to_tuple(pairs::score_candidate_values(values, labels, C));
    });
    m.def("pairs_score_candidate_plain", [](const std::vector<double>& values,
                                            const std::vector<int64_t>& labels, int64_t C) {
        return score_to_tuple(pairs::score_candidate_values_plain(values, labels, C));
    });
    // The records as dicts, labels passed through unranked with the given C.
    m.def("pairs_compute_native", [](const pairs::FloatMatrix& X, const Labels& y, int64_t C,
                                     const std::vector<std::string>& col_names, int64_t top_k,
                                     bool sort) {
        // Rows and columns come from X's shape; y and C go in unchanged, so the labels are not
        // ranked first.
        const pairs::PairCandidateResult result = pairs::compute_pair_candidates_native(
            X.data(), y.data(), X.shape(0), X.shape(1), C, col_names, top_k, sort);
        py::list records;
        // Each record is converted with the same col_names that were passed to the scoring call.
        for (const pairs::PairCandidateRecord& r : result.records)
            records.append(pairs::pair_candidate_to_dict(r, col_names));
        // The total candidate count is returned beside the records and may exceed the number of
        // records when top_k limits them.
        return py::make_tuple(records, result.total_candidate_count);
    });
}

}  // namespace

void bind_testing_pairs(py::module_& m) {
    bind_entropy_helpers(m);
    bind_pair_scoring(m);
}
