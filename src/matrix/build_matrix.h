// The binary rows x patterns matrix: entry (i, j) is present when row i holds
// every item of pattern j. The subset tests run on bitmaps, 64 rows per word,
// serially for small matrices and over patterns with OpenMP for large ones.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/transaction_data.h"
#include "matrix/coo_csr.h"
#include "mining/pattern.h"

namespace dalmek {

// Rows as one flat list: the items of row i are items[offsets[i] ..
// offsets[i + 1]). A row without positive items stands for an empty row.
struct FlatRows {
    std::vector<int64_t> offsets{0};
    std::vector<int32_t> items;
};

// Runs on the worker thread before each pattern of the parallel path; lets
// the test module inject a failure into the region. Empty in production.
using ParallelPatternHook = std::function<void(int64_t pattern)>;

// Rows 0 .. n-1 of `transactions` (a row beyond the list counts as empty;
// items <= 0 are ignored) against every pattern (column j = pattern j; items
// < 0 ignored, so a pattern without items >= 0 matches every row, one holding
// 0 or an item no row holds matches none). Serially (n * P <= 100000) the
// entries are pattern-major, rows ascending; in parallel the threads' hits
// are concatenated in thread order. Throws NativeMemoryError from the memory
// guard, std::bad_alloc when memory runs out (also from inside the region).
CooMatrix build_matrix_cpp(const std::vector<std::vector<int32_t>>& transactions,
                           const std::vector<PatternEntry>& patterns, int32_t n,
                           const ParallelPatternHook& hook = {});

// The same over flat rows (n = number of rows).
CooMatrix build_matrix_cpp(const FlatRows& rows, const std::vector<PatternEntry>& patterns,
                           const ParallelPatternHook& hook = {});

// The matrix of the training transactions of td.
CooMatrix build_train_matrix_cpp(const TransactionDataCpp& td,
                                 const std::vector<PatternEntry>& patterns);

}  // namespace dalmek
