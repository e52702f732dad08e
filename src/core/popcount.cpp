/*
 * Counts set bits in the AND of two bitmaps, either in total or per class mask, through kernels
 * chosen once per process. Each loop body is forced inline into two wrappers: one compiled for the
 * baseline and, on x86-64 with GCC-compatible compilers, one with the popcnt target. kernels()
 * picks a pair on its first call by a CPU check, and every later count goes through the same
 * function pointers.
 */
#include "core/popcount.h"

namespace dalmek {

namespace {

// The loop bodies, inlined into a plain and (on x86-64) a popcnt-enabled
// wrapper so that __builtin_popcountll compiles to the instruction there.
inline __attribute__((always_inline)) uint64_t and_count_body(const uint64_t* a,
                                                              const uint64_t* b, std::size_t lo,
                                                              std::size_t hi) {
    uint64_t n = 0;
    for (std::size_t i = lo; i < hi; ++i) n += static_cast<uint64_t>(__builtin_popcountll(a[i] & b[i]));
    return n;
}

inline __attribute__((always_inline)) void masked_count_body(const uint64_t* a, const uint64_t* b,
                                                             const uint64_t* masks,
                                                             std::size_t stride, int32_t n_masks,
                                                             std::size_t lo, std::size_t hi,
                                                             int64_t* out) {
    if (n_masks == 1) {  // two classes: one straight pass
        int64_t n = 0;
        for (std::size_t i = lo; i < hi; ++i) n += __builtin_popcountll(a[i] & b[i] & masks[i]);
        // The local sum is added to out[0] once after the loop rather than once per word, and it
        // adds to out instead of overwriting it.
        out[0] += n;
        return;
    }
    for (std::size_t i = lo; i < hi; ++i) {
        const uint64_t x = a[i] & b[i];
        // A word with no common bits adds nothing to any class, so the per-mask loop is skipped
        // for it.
        if (x == 0) continue;
        for (int32_t c = 0; c < n_masks; ++c)
            out[c] += __builtin_popcountll(x & masks[static_cast<std::size_t>(c) * stride + i]);
    }
}

uint64_t and_count_plain(const uint64_t* a, const uint64_t* b, std::size_t lo, std::size_t hi) {
    return and_count_body(a, b, lo, hi);
}
void masked_count_plain(const uint64_t* a, const uint64_t* b, const uint64_t* masks,
                        std::size_t stride, int32_t n_masks, std::size_t lo, std::size_t hi,
                        int64_t* out) {
    masked_count_body(a, b, masks, stride, n_masks, lo, hi, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("popcnt"))) uint64_t and_count_hw(const uint64_t* a, const uint64_t* b,
                                                        std::size_t lo, std::size_t hi) {
    return and_count_body(a, b, lo, hi);
}
__attribute__((target("popcnt"))) void masked_count_hw(const uint64_t* a, const uint64_t* b,
                                                       const uint64_t* masks, std::size_t stride,
                                                       int32_t n_masks, std::size_t lo,
                                                       std::size_t hi, int64_t* out) {
    masked_count_body(a, b, masks, stride, n_masks, lo, hi, out);
}
bool cpu_has_popcount() {
    // Readies the CPU feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt");
}
#else
bool cpu_has_popcount() { return false; }
#endif

struct Kernels {
    decltype(&and_count_plain) and_count = and_count_plain;
    decltype(&masked_count_plain) masked_count = masked_count_plain;
    bool hardware = false;
};

const Kernels& kernels() {
    // A function-local static is initialised once and thread-safely, so concurrent first calls
    // probe the CPU only once and all see the same pair.
    static const Kernels chosen = [] {
        Kernels k;
#if defined(__x86_64__) && defined(__GNUC__)
        if (cpu_has_popcount()) k = Kernels{and_count_hw, masked_count_hw, true};
#endif
        return k;
    }();
    return chosen;
}

}  // namespace

uint64_t and_popcount(const uint64_t* a, const uint64_t* b, std::size_t lo, std::size_t hi) {
    return kernels().and_count(a, b, lo, hi);
}

void and_popcount_masked(const uint64_t* a, const uint64_t* b, const uint64_t* masks,
                            std::size_t stride, int32_t n_masks, std::size_t lo, std::size_t hi,
                            int64_t* out) {
    kernels().masked_count(a, b, masks, stride, n_masks, lo, hi, out);
}

// Calling this also makes the kernel choice if no count has been made yet.
bool popcount_in_hardware() { return kernels().hardware; }

}  // namespace dalmek
