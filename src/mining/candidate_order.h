// The miners' candidate order: item TWU ascending, ties by item id ascending.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/numeric_order.h"

namespace dalmek {

// Sorts item ids (1-based) into candidate order. A NaN TWU (possible only for
// an item admitted regardless of its TWU) sorts last.
inline void sort_candidate_order(std::vector<int32_t>& ids, const std::vector<double>& item_twu) {
    std::sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) {
        const double ta = item_twu[a - 1], tb = item_twu[b - 1];
        if (less_nan_last(ta, tb)) return true;
        if (less_nan_last(tb, ta)) return false;
        return a < b;
    });
}

}  // namespace dalmek
