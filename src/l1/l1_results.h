// Result records of adaptive bin selection and of the fused L = 1 paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/transaction_data.h"
#include "core/pattern.h"

namespace dalmek {

// The adaptive choice for one numeric column.
struct ColAdaptResult {
    int32_t chosen_b = 0;
    std::vector<double> edges;      // edges of the chosen binning, in the column's raw units
    std::vector<double> ig_scores;  // gain of each candidate tried, in the order tried
};

// Result of adaptive bin selection: per-column choices and the pre-coded matrix.
struct AdaptiveBinResult {
    std::vector<ColAdaptResult> cols;      // one per numeric column, in column order
    std::vector<int32_t> X_codes_flat;     // row-major n_rows x n_num_cols, -1 = missing
    int32_t n_rows = 0;
    int32_t n_num_cols = 0;
    std::vector<int32_t> num_col_indices;  // source column of each numeric column
};

// Result of the fused L = 1 paths: artefacts (no transactions), patterns and
// the training matrix in COO form.
struct L1FitResult {
    TransactionDataCpp td;
    std::vector<PatternEntry> patterns;
    std::vector<int32_t> coo_rows;  // row of each non-zero
    std::vector<int32_t> coo_cols;  // pattern index of each non-zero
    std::vector<ColAdaptResult> adaptive_cols;      // adaptive path only
    std::vector<int32_t> adaptive_num_col_indices;  // adaptive path only
    std::vector<std::string> original_feature_names;
    std::vector<double> original_feature_scores;
};

}  // namespace dalmek
