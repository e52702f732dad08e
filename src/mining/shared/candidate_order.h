// The miners' candidate order: item TWU ascending, ties by item id ascending.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/numeric_order.h"

namespace dalmek {

// Sorts item ids (1-based) into candidate order. A NaN TWU (possible only for
// an item admitted regardless of its TWU) sorts last.
inline auto candidate_before(const std::vector<double>& item_twu) {
    return [&item_twu](int32_t a, int32_t b) {
        const double ta = item_twu[a - 1], tb = item_twu[b - 1];
        if (less_nan_last(ta, tb)) return true;
        if (less_nan_last(tb, ta)) return false;
        return a < b;
    };
}

inline void sort_candidate_order(std::vector<int32_t>& ids, const std::vector<double>& item_twu) {
    std::sort(ids.begin(), ids.end(), candidate_before(item_twu));
}

// The same order (no two ids are equivalent, so every sort gives it) in
// pieces of kOrderStep ids, calling step() after each: runs sorted, then
// merged pairwise. A run already in order after its left neighbour, as the
// many ids of equal TWU in ascending id order are, is merged by copying.
constexpr std::size_t kOrderStep = 256;

template <typename Step>
void sort_candidate_order_in_steps(std::vector<int32_t>& ids, const std::vector<double>& item_twu,
                                   Step step) {
    const auto before = candidate_before(item_twu);
    const std::size_t n = ids.size();
    for (std::size_t first = 0; first < n; first += kOrderStep) {
        std::sort(ids.begin() + static_cast<std::ptrdiff_t>(first),
                  ids.begin() + static_cast<std::ptrdiff_t>(std::min(n, first + kOrderStep)), before);
        step();
    }
    if (n <= kOrderStep) return;
    std::vector<int32_t> merged(n);
    for (std::size_t width = kOrderStep; width < n; width *= 2) {
        for (std::size_t first = 0; first < n; first += 2 * width) {
            const std::size_t mid = std::min(n, first + width), last = std::min(n, first + 2 * width);
            const bool ordered = mid == last || !before(ids[mid], ids[mid - 1]);
            std::size_t a = first, b = mid;
            for (std::size_t k = first; k < last;) {
                const std::size_t end = std::min(last, k + kOrderStep);
                if (ordered)
                    for (; k < end; ++k) merged[k] = ids[k];
                else
                    for (; k < end; ++k)
                        merged[k] = b < last && (a >= mid || before(ids[b], ids[a])) ? ids[b++]
                                                                                     : ids[a++];
                step();
            }
        }
        ids.swap(merged);
    }
}

}  // namespace dalmek
