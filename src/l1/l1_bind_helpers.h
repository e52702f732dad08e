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

namespace py = pybind11;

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
