// Pair feature transform: chosen pair candidates become standardised float32
// columns, one per requested feature.
#pragma once

#include <cstdint>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "pairs/pair_arrays.h"

namespace dalmek::pairs {

// Feature f combines columns left_indices[f] and right_indices[f] of X with
// op_codes[f] (0 product, 1 |a - b|, 2 a + b, 3 a - b); a row that cannot form
// it gets the reference value; the value is then standardised by means[f] and
// scales[f]. Checks run with the lock held, the row loop without it.
py::array_t<float> transform_pair_features(
    const ConvertedArray<double>& X, const ConvertedArray<int64_t>& left_indices,
    const ConvertedArray<int64_t>& right_indices, const ConvertedArray<int8_t>& op_codes,
    const ConvertedArray<double>& reference_values, const ConvertedArray<double>& means,
    const ConvertedArray<double>& scales);

}  // namespace dalmek::pairs
