// Label entropies over the rows shared by two coded columns, for the pair
// scores of the interaction-information and pair-aware bin selections.
//
// The joint table has nu x nv cells x C classes. Bin counts and class counts
// come from the caller, so that product can dwarf the rows (or not fit in 64
// bits): the table is counted densely only while it is no larger than the
// rows, and otherwise as the sorted list of its non-zero (cell, class)
// counts. Both layouts sum the same terms in the same order, so they give the
// same entropies bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "pairs/pair_entropy.h"

namespace dalmek::pairs {

// One column coded into at most `bins` quantile bins (non-finite values
// missing), its code count max(1 + largest code, 1) and its own gain about
// the labels over the rows it codes.
struct CodedColumn {
    std::vector<int32_t> codes;
    int64_t count = 1;
    double marginal = 0.0;
};

// Column j of the row-major n x p matrix X.
CodedColumn code_column(const double* X, int64_t n, int64_t p, int64_t j, int32_t bins,
                        const int64_t* y, int64_t C);

// A column's values in ascending order, non-finite ones last as NaN, with
// their rows. A value's code depends only on the value and the multiset of
// finite values (equal values always share a code), so coding the sorted
// values and scattering the codes back to their rows gives exactly the
// column's codes, while the coder's own sort meets ordered input: a column
// coded at several bin counts is sorted once.
struct SortedColumn {
    std::vector<double> values;
    std::vector<int64_t> rows;
};

SortedColumn sort_column(const double* X, int64_t n, int64_t p, int64_t j);

// The same as code_column on the column that was sorted.
CodedColumn code_sorted_column(const SortedColumn& column, int32_t bins, const int64_t* y,
                               int64_t C);

// Over the rows r with 0 <= u[r] < nu, 0 <= v[r] < nv and 0 <= y[r] < C:
// their number, the entropy term of their class counts, and the conditional
// entropies given the joint cell u * nv + v, given u alone and given v alone
// (the last two only when with_marginals). All in bits, none clamped.
struct PairEntropies {
    int64_t rows = 0;
    double label = 0.0;
    double joint = 0.0;
    double first = 0.0;
    double second = 0.0;
};

// nu * nv overflowing 64 bits raises NativeMemoryError.
PairEntropies pair_entropies(const int32_t* u, int64_t nu, const int32_t* v, int64_t nv,
                             const int64_t* y, int64_t n, int64_t C, bool with_marginals,
                             TableLayout layout = TableLayout::automatic);

}  // namespace dalmek::pairs
