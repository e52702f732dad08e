// Internals of the fused L = 1 area: result records built from given members,
// so their accessors can be tested without running a core.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/stl.h>

#include "l1/l1_results.h"
#include "testing_bindings.h"

using dalmek::AdaptiveBinResult;
using dalmek::ColAdaptResult;
using dalmek::L1FitResult;

namespace {

using ColTuple = std::tuple<int32_t, std::vector<double>, std::vector<double>>;

std::vector<ColAdaptResult> cols_from(const std::vector<ColTuple>& cols) {
    std::vector<ColAdaptResult> out;
    for (const auto& [b, edges, gains] : cols) out.push_back({b, edges, gains});
    return out;
}

AdaptiveBinResult make_adaptive_bin_result(const std::vector<ColTuple>& cols,
                                           std::vector<int32_t> codes, int32_t n_rows,
                                           int32_t n_num_cols, std::vector<int32_t> indices) {
    AdaptiveBinResult r;
    r.cols = cols_from(cols);
    r.X_codes_flat = std::move(codes);
    r.n_rows = n_rows;
    r.n_num_cols = n_num_cols;
    r.num_col_indices = std::move(indices);
    return r;
}

L1FitResult make_l1_fit_result(std::vector<int32_t> coo_rows, std::vector<int32_t> coo_cols,
                               const std::vector<ColTuple>& adaptive_cols) {
    L1FitResult r;
    r.coo_rows = std::move(coo_rows);
    r.coo_cols = std::move(coo_cols);
    r.adaptive_cols = cols_from(adaptive_cols);
    return r;
}

}  // namespace

void bind_testing_l1(py::module_& m) {
    m.def("make_adaptive_bin_result", &make_adaptive_bin_result, py::arg("cols"),
          py::arg("codes"), py::arg("n_rows"), py::arg("n_num_cols"),
          py::arg("num_col_indices"));
    m.def("make_l1_fit_result", &make_l1_fit_result, py::arg("coo_rows"), py::arg("coo_cols"),
          py::arg("adaptive_cols") = std::vector<ColTuple>{});
}
