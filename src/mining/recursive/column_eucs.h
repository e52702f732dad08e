// The EUCS table by column pairs, for tables whose rows hold at most one
// candidate of each column (as every table from prepare_transactions does).
// Each row is coded by column: the code of its candidate there, or the
// column's "none" code. The cell of two candidates of different columns is
// then the sum, over the rows coding both, of the rows' utility sums; one
// pass over the rows per column a sums every cell of a with the later
// columns into a table small enough for the first-level cache, rows
// ascending, so each cell gets its rows' additions in the order of the
// row-by-row scan.
#pragma once

#include <cstdint>
#include <vector>

#include "core/deadline.h"

namespace dalmek {

class ColumnCodes {
public:
    using Code = uint8_t;

    // The coding of H candidates whose columns are `rank_column` (per rank,
    // its column value), or false where a column has more candidates than
    // a code holds, fewer than two columns exist, or the table of one pass
    // would be large.
    bool plan(const std::vector<int32_t>& rank_column);

    int32_t columns() const { return n_columns_; }
    int32_t column(int32_t rank) const { return column_of_[static_cast<std::size_t>(rank)]; }
    Code code(int32_t rank) const { return code_of_[static_cast<std::size_t>(rank)]; }
    // A row coding no candidate: each column's "none" code.
    const Code* none_row() const { return none_row_.data(); }

    // The EUCS cells of column a with every later column, from `codes`
    // (n_rows rows of columns() codes) and the rows' utility sums `row_tu`
    // (read only for rows coding a candidate of a), written into the
    // triangular table of H candidates; other cells are left alone. Counts
    // a step per row and per cell addition on `clock`.
    void fill(int32_t a, const Code* codes, const double* row_tu, int64_t n_rows, double* table,
              uint64_t H, StepClock& clock) const;

private:
    static constexpr int32_t kMaxWidth = 254;  // the codes 0 .. width - 1, and width for none
    static constexpr uint64_t kMaxPassCells = uint64_t{1} << 16;

    int32_t n_columns_ = 0;
    std::vector<int32_t> column_of_;  // per rank
    std::vector<Code> code_of_;       // per rank
    std::vector<Code> none_row_;      // per column: its width, the none code
    std::vector<int32_t> first_;      // per column: its first entry of rank_at_; columns + 1
    std::vector<int32_t> rank_at_;    // per column and code: the candidate's rank
};

}  // namespace dalmek
