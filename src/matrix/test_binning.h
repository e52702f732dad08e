// New rows binned with the training artefacts of a TransactionDataCpp, then
// tested against the training patterns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/prepare_transactions.h"
#include "core/transaction_data.h"
#include "matrix/build_matrix.h"
#include "core/pattern.h"

namespace dalmek {

// Throws std::invalid_argument when a test matrix of rows x cols cannot be
// binned with td: more columns than td has binning artefacts for (a record
// built from transactions has none), or more rows than int32 row indices
// address.
void check_test_shape(int64_t rows, int64_t cols, const TransactionDataCpp& td);

struct ColumnPlan;

// How every column of one test matrix is read. Categorical columns read
// cat_raw_strs and cat_present, used only when both have one list per column
// of X_raw; pre-coded columns read 0-based codes; other columns are binned by
// the training edges (after MinMax scaling unless integer). Missing,
// non-finite and unknown values give no item. Reading rows is thread-safe.
class TestRowBinner {
public:
    // Throws as check_test_shape. The arguments must outlive the binner.
    TestRowBinner(const MatrixView& X_raw, const TransactionDataCpp& td,
                  const std::vector<std::vector<std::string>>& cat_raw_strs,
                  const std::vector<std::vector<uint8_t>>& cat_present);
    ~TestRowBinner();
    TestRowBinner(const TestRowBinner&) = delete;
    TestRowBinner& operator=(const TestRowBinner&) = delete;

    int64_t rows() const { return X_raw_.rows; }
    int64_t cols() const { return X_raw_.cols; }
    // The items of rows [first, last) in column order: row r's go to
    // items[(r - first) * cols() ..], their number to lengths[r - first].
    void bin_rows(int64_t first, int64_t last, int32_t* items, int32_t* lengths) const;

private:
    MatrixView X_raw_;
    std::vector<ColumnPlan> plans_;
};

// Items of every test row (see TestRowBinner), rows binned in parallel
// blocks. Throws as check_test_shape, and NativeMemoryError from the memory
// guard.
BinnedRows bin_test_rows(const MatrixView& X_raw, const TransactionDataCpp& td,
                         const std::vector<std::vector<std::string>>& cat_raw_strs,
                         const std::vector<std::vector<uint8_t>>& cat_present);

// The pattern matrix of the binned test rows (see build_matrix_coo / _csr).
void build_test_matrix_coo(const MatrixView& X_raw, const TransactionDataCpp& td,
                           const std::vector<std::vector<std::string>>& cat_raw_strs,
                           const std::vector<std::vector<uint8_t>>& cat_present,
                           const std::vector<PatternEntry>& patterns,
                           const CooAllocator& allocate);
void build_test_matrix_csr(const MatrixView& X_raw, const TransactionDataCpp& td,
                           const std::vector<std::vector<std::string>>& cat_raw_strs,
                           const std::vector<std::vector<uint8_t>>& cat_present,
                           const std::vector<PatternEntry>& patterns,
                           const CsrAllocator& allocate);

}  // namespace dalmek
