#include "matrix/build_matrix.h"

#include <algorithm>
#include <cstddef>

#include <omp.h>

#include "core/memory_guard.h"
#include "core/parallel.h"

namespace dalmek {
namespace {

constexpr int64_t kSerialMaxPairs = 100000;
constexpr int kPatternChunk = 16;

// Items of one row, whatever container the rows come in.
struct RowSpan {
    const int32_t* begin = nullptr;
    const int32_t* end = nullptr;
};

struct NestedRowSource {
    const std::vector<std::vector<int32_t>>& transactions;
    int64_t n;
    int64_t stored() const { return std::min<int64_t>(n, static_cast<int64_t>(transactions.size())); }
    RowSpan row(int64_t i) const {
        const auto& t = transactions[static_cast<std::size_t>(i)];
        return {t.data(), t.data() + t.size()};
    }
};

struct FlatRowSource {
    const FlatRows& rows;
    int64_t stored() const { return static_cast<int64_t>(rows.offsets.size()) - 1; }
    RowSpan row(int64_t i) const {
        const int32_t* base = rows.items.data();
        return {base + rows.offsets[i], base + rows.offsets[i + 1]};
    }
};

// Row bitmaps stored word-major (word k of row i at bits[k * n + i]) so that
// testing one pattern word against every row reads contiguous memory.
struct RowBitmaps {
    int64_t n = 0;
    std::vector<uint64_t> bits;
    const uint64_t* word(int64_t k) const { return bits.data() + k * n; }
};

struct MaskWord {
    int64_t word;
    uint64_t bits;
};

// A pattern as its non-zero bitmap words; zero words pass every subset test,
// so only these are tested.
struct PatternMask {
    std::vector<MaskWord> words;
    bool matches_nothing = false;
};

template <typename Source>
int32_t largest_row_item(const Source& source) {
    int32_t m = 0;
    for (int64_t i = 0; i < source.stored(); ++i) {
        const RowSpan r = source.row(i);
        for (const int32_t* p = r.begin; p != r.end; ++p) m = std::max(m, *p);
    }
    return m;
}

template <typename Source>
RowBitmaps make_row_bitmaps(const Source& source, int64_t n, int64_t words) {
    RowBitmaps rb;
    rb.n = n;
    rb.bits.assign(static_cast<std::size_t>(
                       checked_mul_size_t(static_cast<uint64_t>(n), static_cast<uint64_t>(words),
                                          "build_matrix row bitmaps")),
                   0);
    for (int64_t i = 0; i < source.stored(); ++i) {
        const RowSpan r = source.row(i);
        for (const int32_t* p = r.begin; p != r.end; ++p) {
            if (*p <= 0) continue;
            rb.bits[static_cast<std::size_t>(*p >> 6) * n + i] |= uint64_t{1} << (*p & 63);
        }
    }
    return rb;
}

// Bitmaps are sized by the largest row item, not by the pattern items: a
// pattern item above it can never match, and sizing by it would let one
// unpickled pattern with a huge id blow the bitmaps up (or overflow W).
PatternMask make_pattern_mask(const std::vector<int32_t>& items, int32_t largest_row_item) {
    PatternMask mask;
    for (const int32_t item : items) {
        if (item < 0) continue;
        // Rows never set bit 0, so item 0 matches no row either.
        if (item == 0 || item > largest_row_item) {
            mask.matches_nothing = true;
            mask.words.clear();
            return mask;
        }
        mask.words.push_back({item >> 6, uint64_t{1} << (item & 63)});
    }
    std::sort(mask.words.begin(), mask.words.end(),
              [](const MaskWord& a, const MaskWord& b) { return a.word < b.word; });
    std::size_t kept = 0;
    for (const MaskWord& w : mask.words) {
        if (kept > 0 && mask.words[kept - 1].word == w.word)
            mask.words[kept - 1].bits |= w.bits;
        else
            mask.words[kept++] = w;
    }
    mask.words.resize(kept);
    return mask;
}

// Appends (i, j) for every row i, ascending, that holds all of pattern j.
void append_hits(const RowBitmaps& rb, const PatternMask& mask, int32_t j, CooMatrix& out) {
    if (mask.matches_nothing) return;
    const int64_t n = rb.n;
    auto hit = [&](int64_t i) {
        out.rows.push_back(static_cast<int32_t>(i));
        out.cols.push_back(j);
    };
    if (mask.words.empty()) {
        for (int64_t i = 0; i < n; ++i) hit(i);
    } else if (mask.words.size() == 1) {
        const uint64_t* w = rb.word(mask.words[0].word);
        const uint64_t bits = mask.words[0].bits;
        for (int64_t i = 0; i < n; ++i)
            if ((w[i] & bits) == bits) hit(i);
    } else {
        for (int64_t i = 0; i < n; ++i) {
            bool holds = true;
            for (const MaskWord& mw : mask.words) {
                if (~rb.word(mw.word)[i] & mw.bits) {
                    holds = false;
                    break;
                }
            }
            if (holds) hit(i);
        }
    }
}

CooMatrix collect_serial(const RowBitmaps& rb, const std::vector<PatternMask>& masks) {
    CooMatrix out;
    out.rows.reserve(static_cast<std::size_t>(rb.n));
    out.cols.reserve(static_cast<std::size_t>(rb.n));
    for (std::size_t j = 0; j < masks.size(); ++j)
        append_hits(rb, masks[j], static_cast<int32_t>(j), out);
    return out;
}

// Patterns are handed out in dynamic chunks; each thread appends to its own
// buffer, and the buffers are concatenated in thread order afterwards.
CooMatrix collect_parallel(const RowBitmaps& rb, const std::vector<PatternMask>& masks,
                           const ParallelPatternHook& hook) {
    const int threads = std::max(1, omp_get_max_threads());
    const uint64_t pairs = static_cast<uint64_t>(rb.n) * masks.size();
    const std::size_t reserve_each = static_cast<std::size_t>(pairs / threads / 4);
    std::vector<CooMatrix> per_thread(static_cast<std::size_t>(threads));
    for (auto& buffer : per_thread) {
        buffer.rows.reserve(reserve_each);
        buffer.cols.reserve(reserve_each);
    }
    parallel_for(static_cast<int64_t>(masks.size()), true, Schedule::Dynamic, kPatternChunk,
                 [&](int64_t j, int thread) {
                     if (hook) hook(j);
                     append_hits(rb, masks[static_cast<std::size_t>(j)], static_cast<int32_t>(j),
                                 per_thread[static_cast<std::size_t>(thread)]);
                 });
    std::size_t total = 0;
    for (const auto& buffer : per_thread) total += buffer.rows.size();
    CooMatrix out;
    out.rows.reserve(total);
    out.cols.reserve(total);
    for (auto& buffer : per_thread) {
        out.rows.insert(out.rows.end(), buffer.rows.begin(), buffer.rows.end());
        out.cols.insert(out.cols.end(), buffer.cols.begin(), buffer.cols.end());
        buffer = CooMatrix{};
    }
    return out;
}

template <typename Source>
CooMatrix build_matrix_from(const Source& source, int64_t n,
                            const std::vector<PatternEntry>& patterns,
                            const ParallelPatternHook& hook) {
    if (n <= 0 || patterns.empty()) return {};
    const int32_t m = largest_row_item(source);
    const int64_t words = (static_cast<int64_t>(m) + 65) / 64;
    const uint64_t P = patterns.size();
    const uint64_t un = static_cast<uint64_t>(n);
    ensure_native_memory_available(
        8 * (un * std::max<uint64_t>(P, 1) / 4) + 8 * static_cast<uint64_t>(words) * (un + P),
        "build_matrix bitmap/COO buffers", 0.9);

    const RowBitmaps rb = make_row_bitmaps(source, n, words);
    std::vector<PatternMask> masks;
    masks.reserve(patterns.size());
    for (const auto& p : patterns) masks.push_back(make_pattern_mask(p.items, m));

    if (un * P <= static_cast<uint64_t>(kSerialMaxPairs)) return collect_serial(rb, masks);
    return collect_parallel(rb, masks, hook);
}

}  // namespace

CooMatrix build_matrix_cpp(const std::vector<std::vector<int32_t>>& transactions,
                           const std::vector<PatternEntry>& patterns, int32_t n,
                           const ParallelPatternHook& hook) {
    return build_matrix_from(NestedRowSource{transactions, n}, n, patterns, hook);
}

CooMatrix build_matrix_cpp(const FlatRows& rows, const std::vector<PatternEntry>& patterns,
                           const ParallelPatternHook& hook) {
    const int64_t n = static_cast<int64_t>(rows.offsets.size()) - 1;
    return build_matrix_from(FlatRowSource{rows}, n, patterns, hook);
}

CooMatrix build_train_matrix_cpp(const TransactionDataCpp& td,
                                 const std::vector<PatternEntry>& patterns) {
    return build_matrix_cpp(td.transactions, patterns,
                            static_cast<int32_t>(td.transactions.size()));
}

}  // namespace dalmek
