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

// Row indices or column pointers of a CSC matrix, typed for Python as an
// int32 array-like. A C-contiguous int32 array is read in place; anything
// else is converted to int64 instead (SciPy's int64 index arrays then cost
// no copy), so that a value outside int32 can be refused rather than wrap.
struct CscIndexArray {
    using Wide = ConvertedArray<int64_t>;
    py::array array;  // an IndexArray or a Wide array

    bool wide() const { return Wide::check_(array); }

    // f(pointer to the first entry) with the pointer of the stored type.
    template <typename F>
    decltype(auto) visit(F&& f) const {
        if (wide()) return f(static_cast<const int64_t*>(array.data()));
        return f(static_cast<const int32_t*>(array.data()));
    }
};

}  // namespace dalmek::pairs

namespace pybind11::detail {

template <>
struct type_caster<dalmek::pairs::CscIndexArray> {
    using Narrow = dalmek::pairs::IndexArray;
    using Wide = dalmek::pairs::CscIndexArray::Wide;
    PYBIND11_TYPE_CASTER(dalmek::pairs::CscIndexArray, make_caster<Narrow>::name);

    bool load(handle src, bool convert) {
        if (Narrow::check_(src)) {
            value.array = reinterpret_borrow<Narrow>(src);
            return true;
        }
        if (!convert && !Wide::check_(src)) return false;
        Wide converted = Wide::ensure(src);
        if (!converted) return false;
        value.array = std::move(converted);
        return true;
    }
};

}  // namespace pybind11::detail
