// Transaction preparation: a training matrix with class labels becomes the
// training-artefact record with utility-annotated transactions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/transaction_data.h"

namespace dalmek {

// A read-only n x p row-major matrix of doubles.
struct MatrixView {
    const double* data = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;
    double at(int64_t r, int64_t c) const { return data[r * cols + c]; }
};

// A read-only 1-D view with a stride in elements (masks may arrive strided).
template <typename T>
struct StridedView {
    const T* data = nullptr;
    int64_t size = 0;
    int64_t stride = 1;
    T operator[](int64_t i) const { return data[i * stride]; }
};

// Per-column category texts and presence flags, as extract_cat_data fills
// them; a column without raw categorical data has two empty lists.
struct CategoryColumns {
    std::vector<std::vector<std::string>> texts;
    std::vector<std::vector<uint8_t>> present;
};

// Throws std::invalid_argument for bad arguments (also for a column whose bin
// keys would not fit in int32), NativeMemoryError from the memory guard,
// std::bad_alloc when memory runs out. Masks shorter than p count as 0 beyond
// their end. eu_pair_left/right may be null (no interaction pairs).
TransactionDataCpp prepare_transactions_cpp(
    const MatrixView& X, const StridedView<int64_t>& y, int32_t B,
    std::vector<std::string> col_names, const StridedView<uint8_t>& is_cat,
    const StridedView<uint8_t>& is_int, std::vector<bool> is_precoded, CategoryColumns categories,
    const std::vector<int32_t>* eu_pair_left, const std::vector<int32_t>* eu_pair_right);

}  // namespace dalmek
