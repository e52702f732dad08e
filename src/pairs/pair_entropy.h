// Discretisation and entropy helpers of the augmented-pair scoring paths.
// Everything is in bits: each probability p enters as log2(p + 1e-15), and no
// entropy is clamped here (only marginal_ig_skip_missing clamps its result),
// so a one-class label set has an entropy just below zero. Labels count only
// when 0 <= label < C. The helpers keep no state and touch no Python object:
// safe without the interpreter lock and from any number of threads.
#pragma once

#include <cstdint>
#include <vector>

namespace dalmek::pairs {

// How a count table of cells x classes is held: dense, or as its rows sorted
// by (cell, class) so that only what occurs takes room. Both give the same
// entropies bit for bit; automatic picks dense while the table is no larger
// than the rows that can count.
enum class TableLayout { automatic, dense, sparse };

// Entropy of counts[0 .. C) over `total`: zero counts skipped, summed in class
// order (entropy_bits of core/entropy.h). Every entropy of this unit is this
// sum.
double entropy_term(const int64_t* counts, int64_t C, int64_t total);

// Entropy of labels[0 .. n) with the full row count n as the total, labels
// outside [0, C) included in n but not counted. 0.0 for n <= 0.
double entropy_labels(const int64_t* labels, int64_t n, int64_t C);

// H_y minus the conditional entropy of the labels given codes[0 .. n), codes
// below 1 sharing cell 0; the table has one cell per code up to the largest
// code of the whole vector. Unclamped; 0.0 for n < 1.
double discrete_ig(const std::vector<int32_t>& codes, const int64_t* labels, int64_t n, int64_t C,
                   double H_y, TableLayout layout = TableLayout::automatic);

// Codes of one column: -1 for a non-finite value; level codes (index among the
// distinct finite values) when there are at most max(B, 1) of them; else 0 for
// every finite value when B < 2; else the number of interpolated quantile
// edges (of all finite values, duplicates weighted) that are <= the value.
std::vector<int32_t> continuous_to_quantile_codes_fixed(const std::vector<double>& values, int32_t B);

// Information gain over the rows with 0 <= code < B and 0 <= label < C, 0.0
// when fewer than 3 such rows or a non-positive label entropy; clamped at 0.
double marginal_ig_skip_missing(const std::vector<int32_t>& codes, const int64_t* labels, int64_t n,
                                int64_t C, int32_t B, TableLayout layout = TableLayout::automatic);

// Sum over cells with a positive total t of (t / total) * entropy of the
// cell's C counts (row-major table, class fastest). Unclamped.
double conditional_entropy_from_table(const std::vector<int64_t>& table,
                                      const std::vector<int64_t>& totals, int64_t C, int64_t total);

// Labels with the non-negative values replaced by their dense rank in
// ascending order (negative labels unchanged), so count tables are as wide as
// the number of distinct labels instead of the largest label + 1. Every
// entropy is unchanged bit for bit: the non-zero counts keep their order.
struct RankedLabels {
    std::vector<int64_t> labels;
    int64_t distinct = 0;       // number of distinct non-negative labels
    bool has_positive = false;  // some label >= 1, i.e. largest label + 1 >= 2
};
RankedLabels rank_labels_densely(const int64_t* labels, int64_t n);

// rows * cols for a count table, NativeMemoryError when the entries or their
// bytes do not fit in 64 bits.
uint64_t checked_table_entries(uint64_t rows, uint64_t cols, const char* context);

}  // namespace dalmek::pairs
