// Texts and keys of binned items, shared by transaction preparation and the
// fused L = 1 paths.
#pragma once

#include <cstdint>
#include <string>

namespace dalmek {

// Locale-independent decimal text of a double: fixed notation with
// `decimals` digits after the point (as printf's %.Nf in the C locale).
std::string fixed_text(double v, int decimals);

// name=[lo,hi]
std::string range_label(const std::string& name, const std::string& lo, const std::string& hi);

// Bin keys are int32 in the record. Throws std::invalid_argument naming the
// column when its largest key, nb * stride + column, would not fit; checked
// in double, so a huge nb cannot overflow, before any bin is made.
void check_bin_key_range(double nb, int32_t stride, int64_t column, const std::string& name);

}  // namespace dalmek
