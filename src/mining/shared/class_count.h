// Class labels as the miners count them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace dalmek {

// Each label replaced by its rank among the distinct labels in [0, n_cls)
// that occur (ascending), -1 for a label outside that range; `n_cls` is the
// number of such labels, at least 1, and is the width of every class-count
// table. Tables therefore scale with the labels present, never with a label's
// value or with n_cls (which the bindings only check to be >= 2). Ranking
// keeps the non-zero counts in ascending label order and an entropy skips
// zero counts, so every sum and gain is bit-identical to counting by label.
struct RankedLabels {
    std::vector<int32_t> labels;
    int32_t n_cls = 1;
};

inline RankedLabels rank_class_labels(const std::vector<int32_t>& y, int32_t n_cls) {
    auto valid = [n_cls](int32_t label) { return label >= 0 && label < n_cls; };
    std::vector<int32_t> present;  // distinct valid labels, ascending
    int64_t width = 0;             // largest valid label + 1
    for (int32_t label : y)
        if (valid(label)) width = std::max<int64_t>(width, static_cast<int64_t>(label) + 1);
    if (width <= static_cast<int64_t>(y.size()) + 1) {
        // Small labels: a presence table no larger than the labels themselves.
        std::vector<char> seen(static_cast<std::size_t>(width), 0);
        for (int32_t label : y)
            if (valid(label)) seen[static_cast<std::size_t>(label)] = 1;
        for (int64_t label = 0; label < width; ++label)
            if (seen[static_cast<std::size_t>(label)]) present.push_back(static_cast<int32_t>(label));
    } else {
        for (int32_t label : y)
            if (valid(label)) present.push_back(label);
        std::sort(present.begin(), present.end());
        present.erase(std::unique(present.begin(), present.end()), present.end());
    }
    RankedLabels out;
    out.labels.resize(y.size(), -1);
    for (std::size_t i = 0; i < y.size(); ++i)
        if (valid(y[i]))
            out.labels[i] = static_cast<int32_t>(
                std::lower_bound(present.begin(), present.end(), y[i]) - present.begin());
    out.n_cls = std::max(static_cast<int32_t>(present.size()), 1);
    return out;
}

}  // namespace dalmek
