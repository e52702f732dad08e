// Argument steps shared by the bindings of the fused L = 1 paths. They run
// with the interpreter lock held.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "l1/l1_general.h"
#include "module/arg_helpers.h"

namespace py = pybind11;

// y of the fused paths and of select_adaptive_bins: any array-like cast to
// int64, except that float and unsigned input is checked first, since the
// cast would turn 0.5 or NaN into class 0 and wrap values beyond int64. The
// refusal waits until the shape of y has been checked.
struct FusedLabels : LabelInput {};

// Throws the waiting refusal, or the first label outside the 32-bit range
// (std::invalid_argument "y contains label above 2147483647 at index i, got
// v", or "below -2147483648"): the cores read each label's low 32 bits, so a
// label beyond that range would count as another class. Negative labels
// within it stay: they count in no class. y must be 1-D.
void check_label_range(const FusedLabels& y);

// The rules of validate_2d_array without the C-contiguity rule.
void validate_2d_shape(const py::array& array, const std::string& name);

// None gives no names; otherwise any iterable, each element a str (its UTF-8
// text) or bytes (its bytes, which must be UTF-8: std::invalid_argument
// otherwise); any other element raises pybind11's cast error.
std::vector<std::string> fused_column_names(const py::object& col_names);

// Calls run(DenseView<float>) for a native float32 X_num, taken C-contiguous,
// and run(DenseView<double>) for anything else, converted to C-contiguous
// float64. The array stays alive for the length of the call.
template <typename Run>
auto dispatch_by_dtype(const py::array& X_num, Run&& run) {
    using F32 = py::array_t<float, py::array::c_style | py::array::forcecast>;
    using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
    const auto view_of = [](const auto& arr) {
        using T = typename std::decay_t<decltype(arr)>::value_type;
        return dalmek::DenseView<T>{arr.data(), static_cast<int64_t>(arr.shape(0)),
                                    static_cast<int64_t>(arr.shape(1))};
    };
    if (py::isinstance<py::array_t<float>>(X_num)) {
        const F32 arr = F32::ensure(X_num);
        if (!arr) {
            PyErr_Clear();
            throw std::invalid_argument("X_num float32 input must be C-contiguous");
        }
        return run(view_of(arr));
    }
    const F64 arr = F64::ensure(X_num);
    if (!arr) {
        PyErr_Clear();
        throw std::invalid_argument("X_num must be convertible to a C-contiguous float64 array");
    }
    return run(view_of(arr));
}

namespace pybind11::detail {

template <>
struct type_caster<FusedLabels> {
    using LabelArray = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
    PYBIND11_TYPE_CASTER(FusedLabels, handle_type_name<LabelArray>::name);
    bool load(handle src, bool convert);
};

}  // namespace pybind11::detail
