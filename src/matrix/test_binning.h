// New rows binned with the training artefacts of a TransactionDataCpp, then
// tested against the training patterns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/prepare_transactions.h"
#include "core/transaction_data.h"
#include "matrix/build_matrix.h"
#include "mining/pattern.h"

namespace dalmek {

// Throws std::invalid_argument when a test matrix of rows x cols cannot be
// binned with td: more columns than td has binning artefacts for (a record
// built from transactions has none), or more rows than int32 row indices
// address.
void check_test_shape(int64_t rows, int64_t cols, const TransactionDataCpp& td);

// Items of every test row in column order (a row without items holds none,
// the builder's empty row). Categorical columns read cat_raw_strs and
// cat_present, used only when both have one list per column of X_raw;
// pre-coded columns read 0-based codes; other columns are binned by the
// training edges (after MinMax scaling unless integer). Missing, non-finite
// and unknown values give no item. Throws as check_test_shape, and
// NativeMemoryError from the memory guard.
FlatRows bin_test_rows(const MatrixView& X_raw, const TransactionDataCpp& td,
                       const std::vector<std::vector<std::string>>& cat_raw_strs,
                       const std::vector<std::vector<uint8_t>>& cat_present);

// The pattern matrix of the binned test rows (see build_matrix_cpp).
CooMatrix build_test_matrix_cpp(const MatrixView& X_raw, const TransactionDataCpp& td,
                                const std::vector<std::vector<std::string>>& cat_raw_strs,
                                const std::vector<std::vector<uint8_t>>& cat_present,
                                const std::vector<PatternEntry>& patterns);

}  // namespace dalmek
