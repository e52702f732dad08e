// Strict top-k column filters: every column of a final feature matrix is
// scored by its information gain (bits) about the labels, discrete columns
// coded as value > 0.5 and the others by fixed quantile codes, and exactly
// the top_k best columns (score descending, index ascending) are marked.
// Both run with the interpreter lock held and return (float64 scores,
// uint8 mask).
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

#include "pairs/pair_arrays.h"

namespace dalmek::pairs {

py::tuple strict_topk_filter_dense(const Float32Array& X, const LabelArray& y,
                                   const MaskArray& discrete_mask, int64_t top_k, int32_t max_bins);

// Column c holds the entries p in [indptr[c], indptr[c + 1]): value data[p]
// in row indices[p]; absent entries are zeros. Index values outside int32
// are refused up front; a column's structure is checked only when that
// column is read.
py::tuple strict_topk_filter_csc(const Float32Array& data, const CscIndexArray& indices,
                                 const CscIndexArray& indptr, int64_t n_rows, int64_t n_cols,
                                 const LabelArray& y, const MaskArray& discrete_mask, int64_t top_k,
                                 int32_t max_bins);

}  // namespace dalmek::pairs
