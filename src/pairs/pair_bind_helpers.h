// Python side of the augmented-pair API: the argument types, the labels'
// loader, and each module operation as the bindings run it (checks and
// conversions with the interpreter lock held, the kernel with it released
// where the operation says so, the Python results built with it held).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/arg_helpers.h"
#include "pairs/pair_aware_bins.h"
#include "pairs/pair_scoring.h"

namespace dalmek::pairs {

namespace py = pybind11;

// C-contiguous arrays of the element type, any array-like converted (unsafe
// casts too).
template <typename T>
using ConvertedArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

using FloatMatrix = ConvertedArray<double>;
using Float32Array = ConvertedArray<float>;
using IndexArray = ConvertedArray<int32_t>;
using MaskArray = ConvertedArray<uint8_t>;

// y as the miners take their labels: any array-like cast to int64, except
// that floating-point input must hold integers within the int64 range (the
// cast would turn 0.7 or NaN into class 0). The refusal ("y contains
// non-integer label at index i, got v") is thrown once the operation's own
// argument checks have passed.
struct PairLabels : LabelInput {
    // The int64 labels; only once the refusal is known to be empty.
    const int64_t* data() const { return static_cast<const int64_t*>(values.data()); }
};

// Row indices or column pointers of a CSC matrix, typed for Python as an
// int32 array-like. A C-contiguous int32 array is read in place; anything
// else is converted to int64 instead (SciPy's int64 index arrays then cost
// no copy), so that a value outside int32 can be refused rather than wrap.
struct CscIndexArray {
    using Wide = ConvertedArray<int64_t>;
    py::array array;  // an IndexArray or a Wide array
};

// Every candidate in generation order.
py::list score_pair_candidates_py(const FloatMatrix& X, const PairLabels& y,
                                  const std::vector<std::string>& col_names);
// (best min(top_k, total) candidates best first, or all for top_k < 0,
// total_candidate_count).
py::tuple score_pair_candidates_bounded_py(const FloatMatrix& X, const PairLabels& y,
                                           const std::vector<std::string>& col_names,
                                           int64_t top_k);

// The Python dict of one record, keys in their fixed order.
py::dict pair_candidate_to_dict(const PairCandidateRecord& record,
                                const std::vector<std::string>& col_names);

// The pool size as the selection takes it: None -> nullopt, else the value as
// a signed 64-bit integer (pybind11's cast error, RuntimeError, otherwise).
std::optional<int64_t> ii_partner_size_value(const py::handle& ii_partner_size);

// The selection with the pool size already converted.
py::list select_interaction_information_features_py(const FloatMatrix& X, const PairLabels& y,
                                                     const std::vector<std::string>& col_names,
                                                     int64_t aug_feature_size,
                                                     std::optional<int64_t> ii_partner_size);

// The same taking ii_partner_size as the caller gave it; it is converted
// only when there is something to select.
py::list select_interaction_information_features_module(const FloatMatrix& X, const PairLabels& y,
                                                         const std::vector<std::string>& col_names,
                                                         int64_t aug_feature_size,
                                                         const py::object& ii_partner_size);

// The nested result dicts of the pair-aware bin selection.
py::dict select_pair_aware_adaptive_bins_py(
    const FloatMatrix& X, const PairLabels& y, const std::vector<std::string>& col_names,
    const std::vector<int64_t>& candidate_bins,
    const std::vector<std::pair<int64_t, int64_t>>& pair_indices,
    const PairAwareSettings& settings);

// The float32 features; checks with the lock held, the row loop without it.
py::array_t<float> transform_pair_features(
    const ConvertedArray<double>& X, const ConvertedArray<int64_t>& left_indices,
    const ConvertedArray<int64_t>& right_indices, const ConvertedArray<int8_t>& op_codes,
    const ConvertedArray<double>& reference_values, const ConvertedArray<double>& means,
    const ConvertedArray<double>& scales);

// The strict top-k filters, run with the lock held: (float64 scores, uint8
// mask). Index values of the CSC form outside int32 are refused up front.
py::tuple strict_topk_filter_dense(const Float32Array& X, const PairLabels& y,
                                   const MaskArray& discrete_mask, int64_t top_k, int32_t max_bins);
py::tuple strict_topk_filter_csc(const Float32Array& data, const CscIndexArray& indices,
                                 const CscIndexArray& indptr, int64_t n_rows, int64_t n_cols,
                                 const PairLabels& y, const MaskArray& discrete_mask, int64_t top_k,
                                 int32_t max_bins);

}  // namespace dalmek::pairs

namespace pybind11::detail {

template <>
struct type_caster<dalmek::pairs::PairLabels> {
    using LabelArray = dalmek::pairs::ConvertedArray<int64_t>;
    PYBIND11_TYPE_CASTER(dalmek::pairs::PairLabels, handle_type_name<LabelArray>::name);
    bool load(handle src, bool convert) {
        return load_label_input(src, convert, value, [](const py::array& raw) {
            return int64_label_refusal(raw, "y");
        });
    }
};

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
