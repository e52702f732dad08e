/*
 * Builds the decimal and range texts of binned items, and rejects a column before binning when its
 * bin keys would not fit in int32.
 */
#include "core/item_labels.h"

#include <charconv>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace dalmek {

std::string fixed_text(double v, int decimals) {
    char buf[400];  // enough for any double in fixed notation
    // to_chars writes no terminator, so the string is taken from buf up to res.ptr, the end of the
    // digits.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return std::string(buf, res.ptr);
}

std::string range_label(const std::string& name, const std::string& lo, const std::string& hi) {
    return name + "=[" + lo + "," + hi + "]";
}

void check_bin_key_range(double nb, int32_t stride, int64_t column, const std::string& name) {
    // For example, nb 1000, stride 10 and column 3 give 10003, far below the int32 maximum, so the
    // check returns without throwing.
    const double top_key = nb * static_cast<double>(stride) + static_cast<double>(column);
    if (top_key <= static_cast<double>(std::numeric_limits<int32_t>::max())) return;
    throw std::invalid_argument("column " + std::to_string(column) + " ('" + name +
                                "') has too many bins for int32 bin keys: " + fixed_text(nb, 0) +
                                " bins with bkey_stride " + std::to_string(stride));
}

}  // namespace dalmek
