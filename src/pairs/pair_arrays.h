// The NumPy argument types of the augmented-pair bindings: C-contiguous
// arrays of the element type, any array-like converted (unsafe casts too).
#pragma once

#include <cstdint>

#include <pybind11/numpy.h>

namespace dalmek::pairs {

namespace py = pybind11;

template <typename T>
using ConvertedArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

using FloatMatrix = ConvertedArray<double>;
using LabelArray = ConvertedArray<int64_t>;
using Float32Array = ConvertedArray<float>;
using IndexArray = ConvertedArray<int32_t>;
using MaskArray = ConvertedArray<uint8_t>;

}  // namespace dalmek::pairs
