// Bit counts over row bitmaps, for the L = 2 pair phase and the matrix
// builder. The baseline x86-64 build has no popcount instruction, so a
// variant compiled for it is chosen once at run time when the CPU has one;
// both give the same counts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dalmek {

// Bits set in a[i] & b[i] over i in [lo, hi).
uint64_t and_popcount(const uint64_t* a, const uint64_t* b, std::size_t lo, std::size_t hi);

// Over the same words, out[c] += bits set in a[i] & b[i] & masks[c * stride + i]
// for c in [0, n_masks).
void and_popcount_masked(const uint64_t* a, const uint64_t* b, const uint64_t* masks,
                            std::size_t stride, int32_t n_masks, std::size_t lo, std::size_t hi,
                            int64_t* out);

// True when the hardware instruction is in use.
bool popcount_in_hardware();

}  // namespace dalmek
