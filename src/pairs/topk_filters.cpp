#include "pairs/topk_filters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "pairs/native_errors.h"
#include "pairs/pair_entropy.h"

namespace dalmek::pairs {

namespace {

constexpr double kDiscreteThreshold = 0.5;

// Marks the top_k best columns when 0 <= top_k < n_cols; else all stay kept.
void keep_best_columns(const double* scores, uint8_t* mask, int64_t n_cols, int64_t top_k) {
    if (top_k < 0 || top_k >= n_cols) return;
    std::vector<int64_t> order(static_cast<size_t>(n_cols));
    std::iota(order.begin(), order.end(), int64_t{0});
    // Scores are never NaN, so this order is total.
    const auto ranks_before = [scores](int64_t a, int64_t b) {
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
py::tuple filter_columns(const int64_t* y, int64_t n_rows, int64_t n_cols, int64_t top_k,
                         ColumnCodes&& column_codes) {
    py::array_t<double> scores(n_cols);
    py::array_t<uint8_t> mask(n_cols);
    double* score = scores.mutable_data();
    uint8_t* keep = mask.mutable_data();
    std::fill(score, score + n_cols, 0.0);
    std::fill(keep, keep + n_cols, uint8_t{1});
    const py::tuple result = py::make_tuple(scores, mask);
    if (n_rows == 0 || n_cols == 0) return result;

    const RankedLabels ranked = rank_labels_densely(y, n_rows);
    if (!ranked.has_positive) {
        if (top_k >= 0 && top_k < n_cols) std::fill(keep + top_k, keep + n_cols, uint8_t{0});
        return result;
    }
    const int64_t C = ranked.distinct;
    const double h_y = entropy_labels(ranked.labels.data(), n_rows, C);
    if (!(h_y > 0.0)) return result;

    std::vector<int32_t> codes(static_cast<size_t>(n_rows));
    for (int64_t j = 0; j < n_cols; ++j) {
        column_codes(j, codes);
        const double gain = discrete_ig(codes, ranked.labels.data(), n_rows, C, h_y);
        score[j] = gain > 0.0 ? gain : 0.0;
    }
    keep_best_columns(score, keep, n_cols, top_k);
    return result;
}

// pybind11's dimension error unless the array is 1-D.
py::detail::unchecked_reference<uint8_t, 1> one_dimensional(const CscIndexArray& a) {
    return a.array.unchecked<uint8_t, 1>();
}

// Index arrays given wider than int32 hold only values that int32 can hold.
void check_fits_int32(const CscIndexArray& a, int64_t size) {
    if (!a.wide()) return;
    const int64_t* v = static_cast<const int64_t*>(a.array.data());
    for (int64_t i = 0; i < size; ++i)
        if (v[i] < std::numeric_limits<int32_t>::min() || v[i] > std::numeric_limits<int32_t>::max())
            throw std::invalid_argument("CSC indices and indptr must fit in int32.");
}

// Codes of one CSC column: its stored entries [begin, end) over zeros, a row
// stored twice taking the later entry. The structure is checked as it is read.
template <typename Index>
void csc_column_codes(const float* stored, const Index* rows, int64_t begin, int64_t end,
                      int64_t n_stored, int64_t n_rows, bool is_discrete, int32_t bins,
                      std::vector<double>& values, std::vector<int32_t>& codes) {
    if (begin < 0 || end < begin || end > n_stored) throw std::invalid_argument("Invalid CSC indptr.");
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

void check_labels_and_mask(int64_t y_length, int64_t mask_length, int64_t n_rows, int64_t n_cols) {
    if (y_length != n_rows) throw std::invalid_argument("y length does not match n_rows.");
    if (mask_length != n_cols)
        throw std::invalid_argument("discrete_mask length does not match n_cols.");
}

}  // namespace

py::tuple strict_topk_filter_dense(const Float32Array& X, const LabelArray& y,
                                   const MaskArray& discrete_mask, int64_t top_k, int32_t max_bins) {
    const auto x = X.unchecked<2>();
    const auto labels = y.unchecked<1>();
    const auto discrete = discrete_mask.unchecked<1>();
    const int64_t n_rows = x.shape(0);
    const int64_t n_cols = x.shape(1);
    check_labels_and_mask(labels.shape(0), discrete.shape(0), n_rows, n_cols);
    const int32_t bins = std::max<int32_t>(max_bins, 2);
    const float* cells = X.data();
    std::vector<double> values(static_cast<size_t>(n_rows));
    return with_memory_errors([&] {
        return filter_columns(y.data(), n_rows, n_cols, top_k, [&](int64_t j, std::vector<int32_t>& codes) {
            if (discrete(j) != 0) {
                for (int64_t r = 0; r < n_rows; ++r) {
                    const float v = cells[r * n_cols + j];
                    codes[r] = std::isfinite(v) && v > kDiscreteThreshold ? 1 : 0;
                }
                return;
            }
            for (int64_t r = 0; r < n_rows; ++r) {
                const float v = cells[r * n_cols + j];
                values[r] = std::isfinite(v) ? static_cast<double>(v)
                                             : std::numeric_limits<double>::quiet_NaN();
            }
            codes = continuous_to_quantile_codes_fixed(values, bins);
        });
    });
}

py::tuple strict_topk_filter_csc(const Float32Array& data, const CscIndexArray& indices,
                                 const CscIndexArray& indptr, int64_t n_rows, int64_t n_cols,
                                 const LabelArray& y, const MaskArray& discrete_mask, int64_t top_k,
                                 int32_t max_bins) {
    if (n_rows < 0 || n_cols < 0)
        throw std::invalid_argument("n_rows and n_cols must be non-negative.");
    const auto stored = data.unchecked<1>();
    const int64_t n_indices = one_dimensional(indices).shape(0);
    const int64_t n_starts = one_dimensional(indptr).shape(0);
    const auto labels = y.unchecked<1>();
    const auto discrete = discrete_mask.unchecked<1>();
    check_labels_and_mask(labels.shape(0), discrete.shape(0), n_rows, n_cols);
    // n_cols is the mask's length here, so n_cols + 1 cannot overflow.
    if (n_starts != n_cols + 1)
        throw std::invalid_argument("indptr length does not match n_cols + 1.");
    check_fits_int32(indices, n_indices);
    check_fits_int32(indptr, n_starts);
    const int64_t n_stored = std::min<int64_t>(stored.shape(0), n_indices);
    const int32_t bins = std::max<int32_t>(max_bins, 2);
    std::vector<double> values(static_cast<size_t>(n_rows));
    return with_memory_errors([&] {
        return indices.visit([&](const auto* rows) {
            return indptr.visit([&](const auto* starts) {
                return filter_columns(
                    y.data(), n_rows, n_cols, top_k, [&](int64_t j, std::vector<int32_t>& codes) {
                        csc_column_codes(stored.data(0), rows, starts[j], starts[j + 1], n_stored,
                                         n_rows, discrete(j) != 0, bins, values, codes);
                    });
            });
        });
    });
}

}  // namespace dalmek::pairs
