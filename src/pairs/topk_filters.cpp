/*
 * Scores each column of a float matrix, dense row-major or CSC, by the information gain of its
 * codes about the labels, and marks the top_k best in a mask. The two entry points differ only in
 * how a column becomes codes: a column flagged discrete becomes 0/1 by a 0.5 threshold, and any
 * other is binned into at least two quantile codes. filter_columns ranks the labels once, scores
 * every column with discrete_ig against the label entropy, and hands the scores to
 * keep_best_columns. The CSC path validates indptr and row indices as each column is read.
 */
#include "pairs/topk_filters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "pairs/pair_entropy.h"

namespace dalmek::pairs {

namespace {

// A discrete value above this codes as 1; anything else, including NaN, codes as 0.
constexpr double kDiscreteThreshold = 0.5;

// Marks the top_k best columns when 0 <= top_k < n_cols; else all stay kept.
void keep_best_columns(const double* scores, uint8_t* mask, int64_t n_cols, int64_t top_k) {
    // top_k = 0 goes on and clears every mask entry.
    if (top_k < 0 || top_k >= n_cols) return;
    std::vector<int64_t> order(static_cast<size_t>(n_cols));
    std::iota(order.begin(), order.end(), int64_t{0});
    // Scores are never NaN, so this order is total.
    const auto ranks_before = [scores](int64_t a, int64_t b) {
        // Ties go to the lower index: with scores {0.2, 0.5, 0.2} and top_k = 2, columns 1 and 0
        // are kept and column 2 is dropped.
        return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
    };
    std::nth_element(order.begin(), order.begin() + top_k, order.end(), ranks_before);
    std::fill(mask, mask + n_cols, uint8_t{0});
    for (int64_t i = 0; i < top_k; ++i) mask[order[i]] = 1;
}

// Scores every column from the codes that column_codes(j, codes) fills, then
// selects. Labels are ranked densely first (tables as wide as the number of
// distinct labels); whether any label is above 0 decides the no-class case.
template <typename ColumnCodes>
void filter_columns(const int64_t* y, int64_t n_rows, int64_t n_cols, int64_t top_k,
                    ColumnCodes&& column_codes, double* score, uint8_t* keep) {
    std::fill(score, score + n_cols, 0.0);
    std::fill(keep, keep + n_cols, uint8_t{1});
    // Empty input returns with zero scores and every column kept.
    if (n_rows == 0 || n_cols == 0) return;

    const RankedLabels ranked = rank_labels_densely(y, n_rows);
    if (!ranked.has_positive) {
        // With no label above 0, every score stays 0 and the first top_k columns by index are
        // kept.
        if (top_k >= 0 && top_k < n_cols) std::fill(keep + top_k, keep + n_cols, uint8_t{0});
        return;
    }
    const int64_t C = ranked.distinct;
    const double h_y = entropy_labels(ranked.labels.data(), n_rows, C);
    // A single-class label set (zero entropy) leaves every score at 0 and every column kept,
    // whatever top_k is.
    if (!(h_y > 0.0)) return;

    // One code buffer is reused for every column; column_codes overwrites all n_rows entries.
    std::vector<int32_t> codes(static_cast<size_t>(n_rows));
    for (int64_t j = 0; j < n_cols; ++j) {
        column_codes(j, codes);
        const double gain = discrete_ig(codes, ranked.labels.data(), n_rows, C, h_y);
        // Negative or NaN gains become 0, which keeps the ordering in keep_best_columns total.
        score[j] = gain > 0.0 ? gain : 0.0;
    }
    keep_best_columns(score, keep, n_cols, top_k);
}

// f(pointer to the first entry) with the pointer of the stored type.
template <typename F>
decltype(auto) visit(const CscIndexView& v, F&& f) {
    // Each call instantiates f for the stored index type, so the nested calls in strict_topk_csc
    // yield four int32/int64 combinations.
    if (v.wide) return f(static_cast<const int64_t*>(v.data));
    return f(static_cast<const int32_t*>(v.data));
}

// Codes of one CSC column: its stored entries [begin, end) over zeros, a row
// stored twice taking the later entry. The structure is checked as it is read.
template <typename Index>
void csc_column_codes(const float* stored, const Index* rows, int64_t begin, int64_t end,
                      int64_t n_stored, int64_t n_rows, bool is_discrete, int32_t bins,
                      std::vector<double>& values, std::vector<int32_t>& codes) {
    // Bounds are checked against n_stored so that neither data nor indices is read past its end.
    if (begin < 0 || end < begin || end > n_stored) throw std::invalid_argument("Invalid CSC indptr.");
    // Rows with no stored entry keep these zeros.
    if (is_discrete)
        std::fill(codes.begin(), codes.end(), 0);
    else
        std::fill(values.begin(), values.end(), 0.0);
    for (int64_t p = begin; p < end; ++p) {
        const int64_t row = rows[p];
        if (row < 0 || row >= n_rows) throw std::invalid_argument("Invalid CSC row index.");
        if (is_discrete)
            codes[row] = stored[p] > kDiscreteThreshold ? 1 : 0;
        else
            values[row] = static_cast<double>(stored[p]);
    }
    if (!is_discrete) codes = continuous_to_quantile_codes_fixed(values, bins);
}

}  // namespace

void check_fits_int32(const CscIndexView& v) {
    // int32 views need no check; wide views are scanned entry by entry.
    if (!v.wide) return;
    const int64_t* values = static_cast<const int64_t*>(v.data);
    for (int64_t i = 0; i < v.size; ++i)
        if (values[i] < std::numeric_limits<int32_t>::min() ||
            values[i] > std::numeric_limits<int32_t>::max())
            throw std::invalid_argument("CSC indices and indptr must fit in int32.");
}

void strict_topk_dense(const float* X, int64_t n_rows, int64_t n_cols, const int64_t* y,
                       const uint8_t* discrete, int64_t top_k, int32_t max_bins, double* scores,
                       uint8_t* mask) {
    // Fewer than 2 bins is raised to 2.
    const int32_t bins = std::max<int32_t>(max_bins, 2);
    std::vector<double> values(static_cast<size_t>(n_rows));
    const auto column_codes = [&](int64_t j, std::vector<int32_t>& codes) {
        if (discrete[j] != 0) {
            for (int64_t r = 0; r < n_rows; ++r) {
                const float v = X[r * n_cols + j];
                codes[r] = std::isfinite(v) && v > kDiscreteThreshold ? 1 : 0;
            }
            return;
        }
        for (int64_t r = 0; r < n_rows; ++r) {
            const float v = X[r * n_cols + j];
            // Non-finite values enter the quantile coding as NaN.
            values[r] = std::isfinite(v) ? static_cast<double>(v)
                                         : std::numeric_limits<double>::quiet_NaN();
        }
        codes = continuous_to_quantile_codes_fixed(values, bins);
    };
    filter_columns(y, n_rows, n_cols, top_k, column_codes, scores, mask);
}

void strict_topk_csc(const float* data, int64_t n_data, const CscIndexView& indices,
                     const CscIndexView& indptr, int64_t n_rows, int64_t n_cols, const int64_t* y,
                     const uint8_t* discrete, int64_t top_k, int32_t max_bins, double* scores,
                     uint8_t* mask) {
    // The shorter of data and indices bounds every column's entry range.
    const int64_t n_stored = std::min<int64_t>(n_data, indices.size);
    const int32_t bins = std::max<int32_t>(max_bins, 2);
    std::vector<double> values(static_cast<size_t>(n_rows));
    visit(indices, [&](const auto* rows) {
        visit(indptr, [&](const auto* starts) {
            const auto column_codes = [&](int64_t j, std::vector<int32_t>& codes) {
                csc_column_codes(data, rows, starts[j], starts[j + 1], n_stored, n_rows,
                                 discrete[j] != 0, bins, values, codes);
            };
            filter_columns(y, n_rows, n_cols, top_k, column_codes, scores, mask);
        });
    });
}

}  // namespace dalmek::pairs
