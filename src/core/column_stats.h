// Column scores against the class labels; natural logarithms throughout.
#pragma once

#include <cstdint>
#include <vector>

namespace dalmek {

// Entropy of the label distribution; N counts every label, the histogram only
// the non-negative ones. Clamped at 0.
double entropy_vec(const std::vector<int32_t>& labels);

// H(labels) - H(labels | codes); every distinct code is its own group.
double ig_col_cpp(const std::vector<int32_t>& codes, const std::vector<int32_t>& labels,
                  int32_t n_classes);

// Pearson r over the first len(x) pairs; 0 when undefined or not finite.
double pearson_cpp(const std::vector<double>& x, const std::vector<double>& y);

// Normalised mutual information of an indicator with the labels, in [0, 1].
double nmi_binary_cpp(const std::vector<int32_t>& x, const std::vector<int32_t>& y,
                      int32_t n_classes);

}  // namespace dalmek
