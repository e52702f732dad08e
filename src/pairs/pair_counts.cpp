/*
 * Computes label entropies over the rows that two coded columns share, and codes single columns
 * into quantile bins along with their own gain. pair_entropies checks the joint cell count and
 * then builds either a dense cells x C table or a merged list of non-zero (cell, class) counts.
 * Each form is folded into label-only, first-column and second-column tables, and every table goes
 * through the same per-cell entropy sum. code_column codes a strided column directly, while
 * sort_column followed by code_sorted_column sorts once and scatters the codes back by row.
 */
#include "pairs/pair_counts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/memory_guard.h"
#include "pairs/pair_entropy.h"

namespace dalmek::pairs {

namespace {

// A code below 0 (the coder's -1 for a missing value) or at or past its bin count, or a label
// outside [0, C), drops the row from every table, so only rows valid in all three are counted.
bool counts_for_pair(int64_t a, int64_t nu, int64_t b, int64_t nv, int64_t label, int64_t C) {
    return a >= 0 && a < nu && b >= 0 && b < nv && label >= 0 && label < C;
}

// ---- dense layout: cells x C table, class fastest ----

struct DenseTable {
    std::vector<int64_t> counts;
    std::vector<int64_t> totals;
};

DenseTable empty_dense_table(uint64_t cells, int64_t C) {
    const uint64_t entries =
        checked_table_entries(cells, static_cast<uint64_t>(C), "pair joint count table");
    // Eight bytes per int64 entry, for the class counts plus one total per cell;
    // checked_table_entries has already raised if cells x C overflows.
    ensure_native_memory_available(8 * (entries + cells), "pair joint count table", 0.9);
    return DenseTable{std::vector<int64_t>(entries, 0), std::vector<int64_t>(cells, 0)};
}

// Sums the joint table into the table of cell_of(joint cell), which must
// map onto 0 ... cells - 1; integer sums, so exactly the counts a direct
// pass over the rows would give.
template <typename CellOf>
DenseTable fold_dense(const DenseTable& joint, int64_t C, uint64_t cells, CellOf cell_of) {
    DenseTable out = empty_dense_table(cells, C);
    for (size_t cell = 0; cell < joint.totals.size(); ++cell) {
        // Empty joint cells add nothing to any target, so they are skipped.
        if (joint.totals[cell] == 0) continue;
        const size_t target = cell_of(static_cast<int64_t>(cell));
        out.totals[target] += joint.totals[cell];
        for (int64_t c = 0; c < C; ++c) out.counts[target * C + c] += joint.counts[cell * C + c];
    }
    return out;
}

PairEntropies dense_pair_entropies(const int32_t* u, int64_t nu, const int32_t* v, int64_t nv,
                                   const int64_t* y, int64_t n, int64_t C, uint64_t cells,
                                   bool with_marginals) {
    DenseTable joint = empty_dense_table(cells, C);
    for (int64_t r = 0; r < n; ++r) {
        if (!counts_for_pair(u[r], nu, v[r], nv, y[r], C)) continue;
        // Row-major cell id: with nv = 4, u = 2 and v = 1 give cell 9, which the folds below map
        // back to 9 / 4 = 2 and 9 % 4 = 1.
        const int64_t cell = static_cast<int64_t>(u[r]) * nv + v[r];
        ++joint.counts[cell * C + y[r]];
        ++joint.totals[cell];
    }
    PairEntropies out;
    // Each counted row added exactly 1 to one total, so this is the counted-row count; it is the
    // weight denominator of every entropy below.
    for (int64_t t : joint.totals) out.rows += t;
    // Folding every cell onto cell 0 yields the plain class counts of the counted rows.
    const DenseTable labels = fold_dense(joint, C, 1, [](int64_t) { return 0; });
    out.label = entropy_term(labels.counts.data(), C, out.rows);
    out.joint = conditional_entropy_from_table(joint.counts, joint.totals, C, out.rows);
    // Without with_marginals, first and second keep their default 0.0.
    if (with_marginals) {
        const DenseTable first = fold_dense(joint, C, nu, [nv](int64_t cell) { return cell / nv; });
        const DenseTable second =
            fold_dense(joint, C, nv, [nv](int64_t cell) { return cell % nv; });
        out.first = conditional_entropy_from_table(first.counts, first.totals, C, out.rows);
        out.second = conditional_entropy_from_table(second.counts, second.totals, C, out.rows);
    }
    return out;
}

// ---- sparse layout: non-zero counts sorted by (cell, class) ----

struct CellClassCount {
    int64_t cell;
    int64_t label;
    int64_t count;
};

// Sorts by (cell, class) and merges equal keys.
std::vector<CellClassCount> merge_counts(std::vector<CellClassCount> entries) {
    // sparse_conditional_entropy relies on ascending (cell, class) order: it groups runs of equal
    // cells and reads the counts in class order, matching the dense table's traversal.
    std::sort(entries.begin(), entries.end(), [](const CellClassCount& a, const CellClassCount& b) {
        return a.cell != b.cell ? a.cell < b.cell : a.label < b.label;
    });
    std::vector<CellClassCount> merged;
    for (const CellClassCount& e : entries) {
        // Comparing only with the last merged entry suffices, because equal keys are adjacent
        // after the sort.
        if (!merged.empty() && merged.back().cell == e.cell && merged.back().label == e.label)
            merged.back().count += e.count;
        else
            merged.push_back(e);
    }
    return merged;
}

template <typename CellOf>
std::vector<CellClassCount> fold_sparse(const std::vector<CellClassCount>& joint, CellOf cell_of) {
    // Remapped cells are no longer sorted (cell % nv jumps back at each new u), and several joint
    // cells can collapse onto one, so the copy is re-sorted and re-merged.
    std::vector<CellClassCount> folded = joint;
    for (CellClassCount& e : folded) e.cell = cell_of(e.cell);
    return merge_counts(std::move(folded));
}

// The dense table's conditional entropy: cells ascending, each cell's entropy
// term over its non-zero class counts in class order (the zeros the dense
// term skips are simply absent here).
double sparse_conditional_entropy(const std::vector<CellClassCount>& entries, int64_t total) {
    double sum = 0.0;
    std::vector<int64_t> cell_counts;
    for (size_t begin = 0; begin < entries.size();) {
        size_t end = begin;
        int64_t cell_total = 0;
        cell_counts.clear();
        // Entries of one cell are contiguous because the input is sorted by cell.
        while (end < entries.size() && entries[end].cell == entries[begin].cell) {
            cell_counts.push_back(entries[end].count);
            cell_total += entries[end].count;
            ++end;
        }
        // Each cell is weighted by its share of all counted rows; for example, a cell holding 3 of
        // 12 rows contributes 0.25 times its entropy term.
        const double weight = static_cast<double>(cell_total) / static_cast<double>(total);
        sum = sum + weight * entropy_term(cell_counts.data(),
                                          static_cast<int64_t>(cell_counts.size()), cell_total);
        begin = end;
    }
    return sum;
}

PairEntropies sparse_pair_entropies(const int32_t* u, int64_t nu, const int32_t* v, int64_t nv,
                                    const int64_t* y, int64_t n, int64_t C, bool with_marginals) {
    std::vector<CellClassCount> rows;
    for (int64_t r = 0; r < n; ++r) {
        if (!counts_for_pair(u[r], nu, v[r], nv, y[r], C)) continue;
        // Each counted row enters with count 1, so memory grows with the counted rows rather than
        // with nu x nv x C.
        rows.push_back({static_cast<int64_t>(u[r]) * nv + v[r], y[r], 1});
    }
    PairEntropies out;
    // Taken before merging, while each entry still stands for one row.
    out.rows = static_cast<int64_t>(rows.size());
    const std::vector<CellClassCount> joint = merge_counts(std::move(rows));
    // One cell holding every row: weight Z / Z = 1 exactly, so this is the
    // class counts' own entropy term.
    out.label = sparse_conditional_entropy(fold_sparse(joint, [](int64_t) { return 0; }), out.rows);
    out.joint = sparse_conditional_entropy(joint, out.rows);
    if (with_marginals) {
        out.first = sparse_conditional_entropy(
            fold_sparse(joint, [nv](int64_t cell) { return cell / nv; }), out.rows);
        out.second = sparse_conditional_entropy(
            fold_sparse(joint, [nv](int64_t cell) { return cell % nv; }), out.rows);
    }
    return out;
}

// cells x C no larger than the rows (a product that overflows is not).
bool dense_table_is_small(uint64_t cells, int64_t C, int64_t n) {
    uint64_t entries = 0;
    if (__builtin_mul_overflow(cells, static_cast<uint64_t>(C), &entries)) return false;
    // A negative n counts as 0, so in that case only a table with zero entries is small.
    return entries <= static_cast<uint64_t>(std::max<int64_t>(n, 0));
}

// Infinities become NaN so that sort_column's isnan partition places them with the missing values
// at the end; the coder gives any non-finite value -1 either way.
double finite_or_nan(double v) {
    return std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN();
}

CodedColumn coded_with_gain(std::vector<int32_t> codes, const int64_t* y, int64_t n, int64_t C) {
    CodedColumn column;
    column.codes = std::move(codes);
    // The count is 1 + the largest code and never below 1; codes {-1, 0, 3} give 4, and -1 codes
    // never raise it.
    for (int32_t code : column.codes)
        column.count = std::max<int64_t>(column.count, int64_t{code} + 1);
    // Codes stay below the coder's bin count, so the count fits in 32 bits.
    column.marginal =
        marginal_ig_skip_missing(column.codes, y, n, C, static_cast<int32_t>(column.count));
    return column;
}

}  // namespace

CodedColumn code_column(const double* X, int64_t n, int64_t p, int64_t j, int32_t bins,
                        const int64_t* y, int64_t C) {
    std::vector<double> values(static_cast<size_t>(n));
    // Column j is read every p values in the row-major matrix.
    for (int64_t r = 0; r < n; ++r) values[r] = finite_or_nan(X[r * p + j]);
    return coded_with_gain(continuous_to_quantile_codes_fixed(values, bins), y, n, C);
}

SortedColumn sort_column(const double* X, int64_t n, int64_t p, int64_t j) {
    std::vector<std::pair<double, int64_t>> entries(static_cast<size_t>(n));
    for (int64_t r = 0; r < n; ++r) entries[r] = {finite_or_nan(X[r * p + j]), r};
    // Finite values are moved first. Neither the partition nor the sort is stable, so rows with
    // equal values can come in any order; equal values share a code, so the scatter does not
    // depend on that order.
    const auto finite_end = std::partition(entries.begin(), entries.end(),
                                           [](const auto& e) { return !std::isnan(e.first); });
    std::sort(entries.begin(), finite_end,
              [](const auto& a, const auto& b) { return a.first < b.first; });
    SortedColumn sorted;
    sorted.values.reserve(entries.size());
    sorted.rows.reserve(entries.size());
    for (const auto& [value, row] : entries) {
        sorted.values.push_back(value);
        sorted.rows.push_back(row);
    }
    return sorted;
}

CodedColumn code_sorted_column(const SortedColumn& column, int32_t bins, const int64_t* y,
                               int64_t C) {
    const std::vector<int32_t> sorted_codes =
        continuous_to_quantile_codes_fixed(column.values, bins);
    // values holds every row, including the NaN ones, so n is the column length; the trailing NaN
    // values receive -1 from the coder.
    const int64_t n = static_cast<int64_t>(sorted_codes.size());
    std::vector<int32_t> codes(sorted_codes.size());
    // Sorted position k belongs to row rows[k], so each row gets the code of its own value.
    for (int64_t k = 0; k < n; ++k) codes[column.rows[k]] = sorted_codes[k];
    return coded_with_gain(std::move(codes), y, n, C);
}

PairEntropies pair_entropies(const int32_t* u, int64_t nu, const int32_t* v, int64_t nv,
                             const int64_t* y, int64_t n, int64_t C, bool with_marginals,
                             TableLayout layout) {
    // A negative bin count is treated as 0 cells.
    const uint64_t cells = checked_mul_size_t(static_cast<uint64_t>(std::max<int64_t>(nu, 0)),
                                              static_cast<uint64_t>(std::max<int64_t>(nv, 0)),
                                              "pair joint cell ids");
    // Cell ids are held in int64, so u * nv + v must stay representable.
    if (cells > static_cast<uint64_t>(INT64_MAX))
        throw NativeMemoryError(
            "DALMEK native memory request overflows int64 in pair joint cell ids");
    // An explicit sparse layout, or automatic with a table larger than the rows, takes the sparse
    // path.
    const bool dense = layout == TableLayout::dense ||
                       (layout == TableLayout::automatic && dense_table_is_small(cells, C, n));
    return dense ? dense_pair_entropies(u, nu, v, nv, y, n, C, cells, with_marginals)
                 : sparse_pair_entropies(u, nu, v, nv, y, n, C, with_marginals);
}

}  // namespace dalmek::pairs
