// Internals of the augmented-pair unit: the entropy and coding helpers and
// the label ranking, on NumPy inputs.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "pairs/native_errors.h"
#include "pairs/pair_entropy.h"
#include "testing_bindings.h"

namespace pairs = dalmek::pairs;

namespace {

using Labels = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

void bind_entropy_helpers(py::module_& m) {
    m.def("pairs_entropy_labels", [](const Labels& y, int64_t C) {
        return pairs::entropy_labels(y.data(), y.size(), C);
    });
    m.def("pairs_discrete_ig",
          [](const std::vector<int32_t>& codes, const Labels& y, int64_t C, double H_y) {
              return pairs::discrete_ig(codes, y.data(), y.size(), C, H_y);
          });
    m.def("pairs_quantile_codes", &pairs::continuous_to_quantile_codes_fixed);
    m.def("pairs_marginal_ig",
          [](const std::vector<int32_t>& codes, const Labels& y, int64_t C, int32_t B) {
              return pairs::marginal_ig_skip_missing(codes, y.data(), y.size(), C, B);
          });
    m.def("pairs_conditional_entropy", &pairs::conditional_entropy_from_table);
    m.def("pairs_rank_labels", [](const Labels& y) {
        pairs::RankedLabels r = pairs::rank_labels_densely(y.data(), y.size());
        return py::make_tuple(r.labels, r.distinct, r.has_positive);
    });
    m.def("pairs_checked_table_entries", [](uint64_t rows, uint64_t cols) {
        return pairs::with_memory_errors([&] { return pairs::checked_table_entries(rows, cols, "test table"); });
    });
}

}  // namespace

void bind_testing_pairs(py::module_& m) {
    bind_entropy_helpers(m);
}
