/*
 * Builds the EUCS cells between candidates of different columns, one column at a time. plan gives
 * each rank a column and a code (its place among its column's ranks, ascending) and refuses
 * codings whose per-pass table would be too large. Rows are then coded as one code per column.
 * fill, for column a, sums each row's utility into a small dense table of a's codes by the later
 * columns' codes, rows ascending. It then copies those sums into the triangular table.
 */
#include "mining/recursive/column_eucs.h"

#include <algorithm>
#include <utility>

#include "mining/shared/eucs_switches.h"

namespace dalmek {

bool ColumnCodes::plan(const std::vector<int32_t>& rank_column) {
    const auto H = static_cast<int32_t>(rank_column.size());
    std::vector<std::pair<int32_t, int32_t>> by_column;  // (column, rank)
    by_column.reserve(rank_column.size());
    for (int32_t x = 0; x < H; ++x) by_column.emplace_back(rank_column[static_cast<std::size_t>(x)], x);
    // Sorting by (column, rank) groups each column's ranks together, in ascending rank, so codes
    // follow rank order within a column.
    std::sort(by_column.begin(), by_column.end());
    column_of_.assign(rank_column.size(), 0);
    code_of_.assign(rank_column.size(), 0);
    none_row_.clear();
    first_.assign(1, 0);
    rank_at_.clear();
    for (std::size_t k = 0; k < by_column.size(); ++k) {
        // A change of column value starts a new column at index k; first_.back() is where the
        // current column's codes start.
        if (k > 0 && by_column[k].first != by_column[k - 1].first) first_.push_back(static_cast<int32_t>(k));
        const auto c = static_cast<int32_t>(first_.size()) - 1;
        const int32_t code = static_cast<int32_t>(k) - first_.back();
        // The none code equals the column's width and must still fit a Code, so a column of
        // kMaxWidth or more candidates cannot be coded.
        if (code >= kMaxWidth) return false;
        column_of_[static_cast<std::size_t>(by_column[k].second)] = c;
        code_of_[static_cast<std::size_t>(by_column[k].second)] = static_cast<Code>(code);
        rank_at_.push_back(by_column[k].second);
    }
    first_.push_back(H);
    n_columns_ = static_cast<int32_t>(first_.size()) - 1;
    // With one column there are no pairs from different columns to sum.
    if (n_columns_ < 2) return false;
    uint64_t later_cells = 0;  // the widths (with none) of the columns after the first
    for (int32_t c = 0; c < n_columns_; ++c) {
        const int32_t width = first_[static_cast<std::size_t>(c) + 1] - first_[static_cast<std::size_t>(c)];
        none_row_.push_back(static_cast<Code>(width));
        if (c > 0) later_cells += static_cast<uint64_t>(width) + 1;
    }
    // The first column's pass has the most later columns; a wide column
    // further on is checked against those after it.
    uint64_t after = later_cells;
    for (int32_t c = 0; c + 1 < n_columns_; ++c) {
        // Column c's pass table has width(c) times (the later columns' widths plus one each)
        // cells. For widths 3, 2, 4 that is 3 × 8 = 24 for column 0, then 2 × 5 = 10 for column 1.
        if (static_cast<uint64_t>(none_row_[static_cast<std::size_t>(c)]) * after > kMaxPassCells) return false;
        after -= static_cast<uint64_t>(none_row_[static_cast<std::size_t>(c) + 1]) + 1;
    }
    return true;
}

void ColumnCodes::fill(int32_t a, const Code* codes, const double* row_tu, int64_t n_rows,
                       double* table, uint64_t H, StepClock& clock) const {
    const auto C = static_cast<std::size_t>(n_columns_);
    const auto ua = static_cast<std::size_t>(a);
    const int32_t wa = none_row_[ua];
    // The later columns' cells of one code of a: column b's from at[b - a - 1],
    // its none code's last.
    std::vector<int32_t> at;
    // stride is one code's row of later cells; each later column's none slot is included, so a
    // row's additions need no branch.
    int32_t stride = 0;
    for (std::size_t b = ua + 1; b < C; ++b) {
        at.push_back(stride);
        stride += none_row_[b] + 1;
    }
    std::vector<double> local(static_cast<std::size_t>(wa) * static_cast<std::size_t>(stride), 0.0);
    const auto later = static_cast<int64_t>(C - ua - 1);
    const int32_t* offset = at.data();
    for (int64_t r = 0; r < n_rows; ++r) {
        const Code* row = codes + static_cast<std::size_t>(r) * C;
        const int32_t ca = row[ua];
        // A row coding no candidate of a adds to no cell but still counts one step.
        if (ca >= wa) {
            clock.count(1);
            continue;
        }
        const double tu = row_tu[r];
        double* cells = local.data() + static_cast<std::size_t>(ca) * static_cast<std::size_t>(stride);
        const Code* rest = row + ua + 1;
        // Additions into a none slot land in that slot. These are never copied out below.
        for (int64_t k = 0; k < later; ++k) cells[offset[k] + rest[k]] += tu;
        clock.count_many(static_cast<uint64_t>(later) + 1);
    }
    for (int32_t ca = 0; ca < wa; ++ca) {
        const int32_t x = rank_at_[static_cast<std::size_t>(first_[ua] + ca)];
        const double* cells = local.data() + static_cast<std::size_t>(ca) * static_cast<std::size_t>(stride);
        for (std::size_t b = ua + 1; b < C; ++b) {
            const int32_t wb = none_row_[b];
            const double* from = cells + offset[b - ua - 1];
            for (int32_t cb = 0; cb < wb; ++cb) {
                const int32_t z = rank_at_[static_cast<std::size_t>(first_[b] + cb)];
                // eucs_cell_index takes the lower rank first. The two ranks differ, since each
                // rank belongs to one column.
                const auto lo = static_cast<uint64_t>(std::min(x, z));
                const auto hi = static_cast<uint64_t>(std::max(x, z));
                table[eucs_cell_index(H, lo, hi)] = from[cb];
            }
        }
        clock.count_many(static_cast<uint64_t>(stride));
    }
}

}  // namespace dalmek
