// The plain matrix builders the fast ones are checked against: one bitmap
// per pattern item over all rows, patterns tested in parallel into
// per-thread buffers merged pattern by pattern, the CSR by a counting sort of
// the COO entries; test rows binned serially into a flat list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/prepare_transactions.h"
#include "core/transaction_data.h"
#include "core/pattern.h"

namespace dalmek_reference {

struct CooMatrix {
    std::vector<int32_t> rows;
    std::vector<int32_t> cols;
};

// The items of row i are items[offsets[i] .. offsets[i + 1]).
struct FlatRows {
    std::vector<int64_t> offsets{0};
    std::vector<int32_t> items;
};

// Pattern-major, rows ascending.
CooMatrix build_matrix(const std::vector<std::vector<int32_t>>& transactions,
                       const std::vector<dalmek::PatternEntry>& patterns, int32_t n);
CooMatrix build_matrix(const FlatRows& rows, const std::vector<dalmek::PatternEntry>& patterns);

FlatRows bin_test_rows(const dalmek::MatrixView& X_raw, const dalmek::TransactionDataCpp& td,
                       const std::vector<std::vector<std::string>>& cat_raw_strs,
                       const std::vector<std::vector<uint8_t>>& cat_present);

}  // namespace dalmek_reference
