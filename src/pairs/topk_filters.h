// Strict top-k column filters: every column of a final feature matrix is
// scored by its information gain (bits) about the labels, discrete columns
// coded as value > 0.5 and the others by fixed quantile codes, and exactly
// the top_k best columns (score descending, index ascending) are marked.
// Both write n_cols scores (never NaN, never negative) and n_cols mask flags;
// a top_k below 0 or not below n_cols keeps every column.
#pragma once

#include <cstdint>

namespace dalmek::pairs {

// Row-major n_rows x n_cols X; discrete[j] != 0 marks column j discrete.
void strict_topk_dense(const float* X, int64_t n_rows, int64_t n_cols, const int64_t* y,
                       const uint8_t* discrete, int64_t top_k, int32_t max_bins, double* scores,
                       uint8_t* mask);

// Row indices or column starts of a CSC matrix as given: int32 or int64
// entries.
struct CscIndexView {
    const void* data = nullptr;
    int64_t size = 0;
    bool wide = false;  // int64 entries
};

// std::invalid_argument "CSC indices and indptr must fit in int32." for an
// int64 view holding a value outside int32.
void check_fits_int32(const CscIndexView& v);

// Column c holds the entries p in [indptr[c], indptr[c + 1]) (indptr holds
// n_cols + 1 entries): value data[p] in row indices[p]; absent entries are
// zeros; entries beyond the shorter of data (n_data) and indices are out of
// bounds. A column's structure is checked only when that column is read:
// std::invalid_argument "Invalid CSC indptr." or "Invalid CSC row index.".
void strict_topk_csc(const float* data, int64_t n_data, const CscIndexView& indices,
                     const CscIndexView& indptr, int64_t n_rows, int64_t n_cols, const int64_t* y,
                     const uint8_t* discrete, int64_t top_k, int32_t max_bins, double* scores,
                     uint8_t* mask);

}  // namespace dalmek::pairs
