// Internals of the fused L = 1 area: result records built from given members,
// so their accessors can be tested without running a core.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "l1/l1_general.h"
#include "l1/l1_results.h"
#include "testing_bindings.h"

using dalmek::AdaptiveBinResult;
using dalmek::ColAdaptResult;
using dalmek::L1FitResult;

namespace {

using ColTuple = std::tuple<int32_t, std::vector<double>, std::vector<double>>;

// Converts each (b, edges, gains) tuple into a ColAdaptResult, keeping input order; an empty list
// gives no columns.
std::vector<ColAdaptResult> cols_from(const std::vector<ColTuple>& cols) {
    std::vector<ColAdaptResult> out;
    // The tuple's order must match the aggregate's field order, with the bin count first, then
    // edges, then gains.
    for (const auto& [b, edges, gains] : cols) out.push_back({b, edges, gains});
    return out;
}

// Builds a result straight from its members without cross-checks. For example, codes need not hold
// n_rows * n_num_cols entries, so inconsistent records can be built to probe the accessors.
AdaptiveBinResult make_adaptive_bin_result(const std::vector<ColTuple>& cols,
                                           std::vector<int32_t> codes, int32_t n_rows,
                                           int32_t n_num_cols, std::vector<int32_t> indices) {
    AdaptiveBinResult r;
    r.cols = cols_from(cols);
    // The codes and indices are taken by value and moved in, so the vectors pybind11 converted are
    // not copied again.
    r.X_codes_flat = std::move(codes);
    r.n_rows = n_rows;
    r.n_num_cols = n_num_cols;
    r.num_col_indices = std::move(indices);
    return r;
}

L1FitResult make_l1_fit_result(std::vector<int32_t> coo_rows, std::vector<int32_t> coo_cols,
                               const std::vector<ColTuple>& adaptive_cols) {
    // Only the COO coordinates and the adaptive columns are set; every other member keeps its
    // default.
    L1FitResult r;
    r.coo_rows = std::move(coo_rows);
    r.coo_cols = std::move(coo_cols);
    r.adaptive_cols = cols_from(adaptive_cols);
    return r;
}

// forcecast plus c_style means pybind11 copies an argument of another dtype or layout into a
// contiguous buffer of T. This lets data() be read as one dense run.
template <typename T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
using Labels = Array<int64_t>;
using Mask = Array<uint8_t>;

// Views the whole array as a single flat run with stride 1, whatever its dimensions. The length is
// the total element count, which is valid only because Array is C-contiguous.
template <typename T>
dalmek::StridedView<T> view_of(const Array<T>& a) {
    return {a.data(), static_cast<int64_t>(a.size()), 1};
}

// The general implementation called directly: category lists as given (no
// extraction), optional adaptive columns as (column index, edges) pairs, and
// the plain reference path on request.
template <typename T>
L1FitResult general_core(const Array<T>& X, const Labels& y, int32_t B,
                         std::vector<std::string> names, const Mask& is_cat, const Mask& is_int,
                         std::vector<bool> is_precoded, std::vector<std::vector<std::string>> texts,
                         std::vector<std::vector<uint8_t>> present, int32_t K, double G,
                         bool compute_original_scores,
                         const std::vector<std::pair<int32_t, std::vector<double>>>& adaptive,
                         bool plain) {
    // X must be two-dimensional: rows come from shape(0) and columns from shape(1).
    const dalmek::DenseView<T> Xv{X.data(), static_cast<int64_t>(X.shape(0)),
                                  static_cast<int64_t>(X.shape(1))};
    std::vector<int32_t> indices;
    std::vector<ColAdaptResult> cols;
    // Each pair gives a column index and its edges. The bin count is edges.size() - 1, so edges
    // [0, 1, 2, 5] give 3 bins. Gains are left empty.
    for (const auto& [column, edges] : adaptive) {
        indices.push_back(column);
        cols.push_back({static_cast<int32_t>(edges.size()) - 1, edges, {}});
    }
    // K, G and the score flag go through fused_options; B, the masks, the precoded flags and the
    // category lists are set on the result afterwards.
    auto options = dalmek::fused_options<dalmek::L1GeneralOptions>(std::move(names), K, G, 0.0,
                                                                   compute_original_scores);
    options.B = B;
    options.is_cat = view_of(is_cat);
    options.is_int = view_of(is_int);
    options.is_precoded = std::move(is_precoded);
    options.categories = {std::move(texts), std::move(present)};
    // The pointers are set only when pairs were given, so an empty list leaves the options'
    // defaults. indices and cols are locals that outlive the mining call below, so the pointers
    // stay valid throughout.
    if (!adaptive.empty()) {
        options.adaptive_num_col_indices = &indices;
        options.adaptive_cols = &cols;
    }
    // The GIL is released only after the options are complete. The views still point into X, y and
    // the masks, which stay alive as parameters until return.
    py::gil_scoped_release release;
    // plain selects the L1Form::Plain instantiation; otherwise the function's default form is
    // used.
    if (plain)
        return dalmek::prepare_and_mine_l1_cpp<dalmek::L1Form::Plain>(Xv, view_of(y),
                                                                      std::move(options));
    return dalmek::prepare_and_mine_l1_cpp(Xv, view_of(y), std::move(options));
}

// Registers one instantiation with Python defaults for K, G, the score flag, the adaptive pairs
// and plain. It is called below once for float64 X and once for float32 X.
template <typename T>
void def_general_core(py::module_& m, const char* name) {
    m.def(name, &general_core<T>, py::arg("X"), py::arg("y"), py::arg("B"), py::arg("names"),
          py::arg("is_cat"), py::arg("is_int"), py::arg("is_precoded"), py::arg("texts"),
          py::arg("present"), py::arg("K") = 200, py::arg("G") = 0.0,
          py::arg("compute_original_scores") = false,
          py::arg("adaptive") = std::vector<std::pair<int32_t, std::vector<double>>>{},
          py::arg("plain") = false);
}

}  // namespace

void bind_testing_l1(py::module_& m) {
    m.def("make_adaptive_bin_result", &make_adaptive_bin_result, py::arg("cols"),
          py::arg("codes"), py::arg("n_rows"), py::arg("n_num_cols"),
          py::arg("num_col_indices"));
    m.def("make_l1_fit_result", &make_l1_fit_result, py::arg("coo_rows"), py::arg("coo_cols"),
          py::arg("adaptive_cols") = std::vector<ColTuple>{});
    def_general_core<double>(m, "l1_general_core");
    def_general_core<float>(m, "l1_general_core_f32");
}
