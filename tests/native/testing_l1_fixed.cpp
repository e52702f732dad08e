// Internals of the fixed-bin dense numeric L = 1 path.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "l1/l1_bind_helpers.h"
#include "l1/l1_common.h"
#include "l1/l1_fixed_numeric.h"
#include "testing_bindings.h"

namespace {

using Labels = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using Mask = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;

// The path with the plain column preparation, in the dtype of X.
dalmek::L1FitResult fixed_plain(const py::array& X, const Labels& y, int32_t B,
                                std::vector<std::string> names, const Mask& is_int, int32_t K,
                                double G, bool compute_original_scores) {
    // y is forced to contiguous int64 and viewed as one flat run with stride 1.
    const dalmek::StridedView<int64_t> labels{y.data(), static_cast<int64_t>(y.size()), 1};
    auto options = dalmek::fused_options<dalmek::L1FixedOptions>(std::move(names), K, G, 0.0,
                                                                 compute_original_scores);
    options.B = B;
    // The integer mask is viewed the same way, over all of its elements.
    options.is_int = {is_int.data(), static_cast<int64_t>(is_int.size()), 1};
    // dispatch_by_dtype chooses the element type from X's dtype and passes a typed view. The
    // lambda captures options by reference and moves them into the call, so they serve exactly one
    // mining run.
    return dispatch_by_dtype(X, [&](const auto& Xv) {
        // The GIL is released inside the lambda, after X has already been typed and viewed.
        py::gil_scoped_release release;
        return dalmek::prepare_and_mine_l1_fixed_numeric_cpp<dalmek::L1Form::Plain>(
            Xv, labels, std::move(options));
    });
}

}  // namespace

void bind_testing_l1_fixed(py::module_& m) {
    m.def("l1_repeated_sum", &dalmek::l1_repeated_sum, py::arg("q"),
          py::arg("count"));
    m.def("l1_fixed_plain", &fixed_plain, py::arg("X"), py::arg("y"), py::arg("B"),
          py::arg("names"), py::arg("is_int"), py::arg("K") = 200, py::arg("G") = 0.0,
          py::arg("compute_original_scores") = false);
}
