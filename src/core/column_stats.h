// Column scores against the class labels; natural logarithms throughout.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dalmek {

// The distinct values of v[0 .. n) that lie in [lo, hi), ascending, and per
// element the position of its value in that list (-1 outside the range).
// Scratch stays proportional to n whatever the values are, so a label such
// as 2^31 - 1 costs no more than the label 1.
struct ValueIndex {
    std::vector<int32_t> values;
    std::vector<int64_t> index;
};
ValueIndex index_values(const int32_t* v, std::size_t n, int64_t lo, int64_t hi);

// Joint counts of (group, label) over rows 0 .. n of group indices in
// [0, n_groups) and label indices in [0, n_labels) (-1 = no label): groups
// ascending, within a group the cells of its labels ascending, only cells with
// a count > 0. rows_in_group counts every row, also those without a label. A
// dense table while it stays proportional to n, else sorted keys, so many
// groups and many labels cannot multiply.
struct JointCounts {
    std::vector<int64_t> rows_in_group;
    std::vector<std::size_t> cell_begin;  // one more entry than groups
    std::vector<std::size_t> cell_label;
    std::vector<int64_t> cell_count;
};
JointCounts joint_counts(const std::vector<int64_t>& group, std::size_t n_groups,
                         const std::vector<int64_t>& label, std::size_t n_labels, std::size_t n);

// Entropy of the label distribution; N counts every label, the histogram only
// the non-negative ones. Clamped at 0.
double entropy_vec(const std::vector<int32_t>& labels);

// The classes of a label vector (its distinct non-negative labels, ascending,
// and each label's position among them, -1 for a negative one) with its
// entropy_vec, for callers that score many columns against the same labels.
struct LabelClasses {
    ValueIndex classes;
    double entropy = 0.0;
};
LabelClasses label_classes(const std::vector<int32_t>& labels);

// H(labels) - H(labels | codes); every distinct code is its own group, summed
// in ascending code order. labels must be at least as long as codes
// (std::invalid_argument otherwise).
double ig_col_cpp(const std::vector<int32_t>& codes, const std::vector<int32_t>& labels,
                  int32_t n_classes);

// Pearson r over the first len(x) pairs; 0 when undefined or not finite.
// y must be at least as long as x (std::invalid_argument otherwise).
double pearson_cpp(const std::vector<double>& x, const std::vector<double>& y);

// pearson_cpp over the n pairs (x_at(i), y_at(i)), i ascending, for values
// that are not doubles in vectors: the same sums in the same order.
template <typename XAt, typename YAt>
double pearson_of(std::size_t n, XAt x_at, YAt y_at) {
    if (n == 0) return 0.0;
    double sum_x = 0.0, sum_y = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sum_x += x_at(i);
        sum_y += y_at(i);
    }
    const double mean_x = sum_x / static_cast<double>(n);
    const double mean_y = sum_y / static_cast<double>(n);
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = x_at(i) - mean_x;
        const double dy = y_at(i) - mean_y;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    if (sxx == 0.0 || syy == 0.0) return 0.0;
    const double r = sxy / std::sqrt(sxx * syy);
    return std::isfinite(r) ? r : 0.0;
}

// Normalised mutual information of an indicator with the labels, in [0, 1];
// values of x in ascending order. y must be at least as long as x
// (std::invalid_argument otherwise).
double nmi_binary_cpp(const std::vector<int32_t>& x, const std::vector<int32_t>& y,
                      int32_t n_classes);

}  // namespace dalmek
