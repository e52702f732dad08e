// Width of the miners' class-count tables.
#pragma once

#include <cstdint>
#include <vector>

namespace dalmek {

// Class counts can only be non-zero below the largest valid label + 1, and a
// zero count adds nothing to an entropy, so the count tables are sized to that
// width (at least 1) instead of n_cls, which the bindings only check to be
// >= 2: a huge n_cls must not allocate huge tables. Results are unchanged.
inline int32_t effective_class_count(const std::vector<int32_t>& y, int32_t n_cls) {
    int32_t width = 1;
    for (int32_t label : y)
        if (label >= 0 && label < n_cls && label >= width) width = label + 1;
    return width;
}

}  // namespace dalmek
