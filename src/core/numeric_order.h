// Total orders on doubles for sorting: NaN sorts after every number, so a
// comparison sort never sees NaN under a plain `<`.
#pragma once

#include <algorithm>
#include <cmath>

namespace dalmek {

// a before b in ascending order, NaN last. Equal to `a < b` for non-NaN input.
inline bool less_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// a before b in descending order, NaN last. Equal to `a > b` for non-NaN input.
inline bool greater_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

// Sorts doubles ascending with NaN last: the NaNs are moved to the end first,
// so the numbers are sorted with the plain, inlined `<`.
template <typename It>
void sort_nan_last(It first, It last) {
    It nan_begin = std::partition(first, last, [](double v) { return !std::isnan(v); });
    std::sort(first, nan_begin);
}

}  // namespace dalmek
