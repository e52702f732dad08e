// The binary rows x patterns matrix: entry (i, j) is present when row i holds
// every item of pattern j. Rows are taken in blocks of 4,096: each block gets
// one bitmap per pattern item over its rows, a pattern's rows are the AND of
// its items' bitmaps, and every block writes its own slice of the output, so
// the result is the same at any thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/transaction_data.h"
#include "matrix/coo_csr.h"
#include "core/pattern.h"

namespace dalmek {

// Binned rows of equal capacity: the items of row i are items[i * width ..
// i * width + lengths[i]); the rest of each row's room is never read (nor
// initialised, so that the threads binning the rows are the first to touch
// their pages).
struct BinnedRows {
    int64_t width = 0;
    std::unique_ptr<int32_t[]> items;
    std::vector<int32_t> lengths;
    int64_t size() const { return static_cast<int64_t>(lengths.size()); }
    const int32_t* row(int64_t i) const { return items.get() + i * width; }
};

// Runs on the worker thread before each row block of the parallel path; lets
// the test module inject a failure into the region. Empty in production.
using BlockHook = std::function<void(int64_t block)>;

// Rows 0 .. n-1 of `transactions` (a row beyond the list counts as empty;
// items <= 0 are ignored) against every pattern (column j = pattern j; items
// < 0 ignored, so a pattern without items >= 0 matches every row, one holding
// 0 or an item no row holds matches none). COO entries are pattern-major,
// rows ascending; CSR rows list their patterns ascending. Throws
// NativeMemoryError from the memory guard, std::overflow_error when the CSR
// entries do not fit its int32 offsets, std::bad_alloc when memory runs out
// (also from inside the region), and whatever the allocator throws.
void build_matrix_coo(const std::vector<std::vector<int32_t>>& transactions,
                      const std::vector<PatternEntry>& patterns, int32_t n,
                      const CooAllocator& allocate, const BlockHook& hook = {});
void build_matrix_csr(const std::vector<std::vector<int32_t>>& transactions,
                      const std::vector<PatternEntry>& patterns, int32_t n,
                      const CsrAllocator& allocate, const BlockHook& hook = {});

// The same over binned rows (n = their number).
void build_matrix_coo(const BinnedRows& rows, const std::vector<PatternEntry>& patterns,
                      const CooAllocator& allocate);
void build_matrix_csr(const BinnedRows& rows, const std::vector<PatternEntry>& patterns,
                      const CsrAllocator& allocate);

}  // namespace dalmek
