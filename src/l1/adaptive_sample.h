// The stratified, seeded row sample on which adaptive bin counts are chosen.
#pragma once

#include <cstdint>
#include <vector>

namespace dalmek {

// Row indices, ascending. Label groups: class g for each g in
// [0, max(n_cls, 1)) that occurs, then one group of all other labels with
// index G = max(n_cls, 1). From each non-empty group ceil(size * frac) rows
// (at least one) are taken: the head of a shuffle by an MT19937-64 seeded
// with seed + 0x9E3779B97F4A7C15 + g * 0xBF58476D1CE4E5B9 (mod 2^64). A frac
// that is not a positive finite number below 1 takes every row, drawing
// nothing.
std::vector<int32_t> stratified_adaptive_rows(const std::vector<int32_t>& labels, int32_t n_cls,
                                              double frac, uint64_t seed);

}  // namespace dalmek
