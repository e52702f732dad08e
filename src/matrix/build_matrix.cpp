#include "matrix/build_matrix.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <omp.h>

#include "core/memory_guard.h"
#include "core/parallel.h"
#include "core/popcount.h"

namespace dalmek {
namespace {

// Below this many (row, pattern) tests the thread pool costs more than it saves.
constexpr int64_t kSerialMaxPairs = 100000;
constexpr int64_t kBlockRows = 4096;
constexpr int64_t kBlockWords = kBlockRows / 64;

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
    // Bytes the rows of one block take.
    uint64_t block_bytes(int64_t first, int64_t last) const {
        uint64_t bytes = 0;
        for (int64_t i = first; i < last; ++i) {
            const auto& t = transactions[static_cast<std::size_t>(i)];
            bytes += sizeof(std::vector<int32_t>) + 4 * t.size();
        }
        return bytes;
    }
};

struct BinnedRowSource {
    const BinnedRows& rows;
    int64_t stored() const { return rows.size(); }
    RowSpan row(int64_t i) const {
        const int32_t* first = rows.row(i);
        return {first, first + rows.lengths[static_cast<std::size_t>(i)]};
    }
    uint64_t block_bytes(int64_t first, int64_t last) const {
        return static_cast<uint64_t>(last - first) * (4 + 4 * static_cast<uint64_t>(rows.width));
    }
};

int64_t block_count(int64_t rows) { return (rows + kBlockRows - 1) / kBlockRows; }

// Rows [first, last) of one block.
struct BlockRange {
    int64_t first = 0;
    int64_t last = 0;
    BlockRange(int64_t block, int64_t n)
        : first(block * kBlockRows), last(std::min(n, (block + 1) * kBlockRows)) {}
    int64_t words() const { return (last - first + 63) / 64; }
};

template <typename Source>
uint64_t rows_bytes(const Source& source, bool parallel) {
    const int64_t blocks = block_count(source.stored());
    std::vector<uint64_t> per_block(static_cast<std::size_t>(blocks), 0);
    parallel_for(blocks, parallel, Schedule::Dynamic, 1, [&](int64_t b, int) {
        const BlockRange range(b, source.stored());
        per_block[static_cast<std::size_t>(b)] = source.block_bytes(range.first, range.last);
    });
    uint64_t total = 0;
    for (const uint64_t bytes : per_block) total += bytes;
    return total;
}

// Patterns name few items, so the subset test runs transposed: every item
// that some pattern names gets a slot, and a block's bitmap of that slot has
// bit k set when the block's row k holds the item. Row items no pattern names
// land in a few spare slots (by their low bits, so that a row's writes to
// them do not all wait on one word), which keeps the row scan free of
// branches.
class ItemSlots {
public:
    // Ids up to this bound index a dense table, larger ones (possible only in
    // records built from explicit transactions, or in unpickled patterns) a
    // hash map.
    static constexpr int32_t kDenseLimit = 1 << 22;
    static constexpr int32_t kSpareSlots = 16;

    explicit ItemSlots(const std::vector<int32_t>& items) {
        int32_t largest = 0;
        for (const int32_t item : items) {
            if (item <= kDenseLimit) largest = std::max(largest, item);
            if (slot(item) < 0) {
                if (item <= kDenseLimit) {
                    if (static_cast<std::size_t>(item) >= dense_.size())
                        dense_.resize(static_cast<std::size_t>(item) + 1, -1);
                    dense_[static_cast<std::size_t>(item)] = named_;
                } else {
                    sparse_.emplace(item, named_);
                }
                ++named_;
            }
        }
        dense_.resize(static_cast<std::size_t>(largest) + 1, -1);
        dense_largest_ = largest;
        for (int32_t item = 0; item <= largest; ++item)
            if (dense_[static_cast<std::size_t>(item)] < 0)
                dense_[static_cast<std::size_t>(item)] = spare(item);
    }
    // Named items have slots 0 .. named() - 1, the spare ones follow.
    int32_t total() const { return named_ + kSpareSlots; }
    // Slot of any row item: a spare one for items <= 0 or not named.
    int32_t row_slot(int32_t item) const {
        if (static_cast<uint32_t>(item) <= static_cast<uint32_t>(dense_largest_))
            return dense_[static_cast<std::size_t>(item)];
        if (item <= 0 || sparse_.empty()) return spare(item);
        const auto found = sparse_.find(item);
        return found == sparse_.end() ? spare(item) : found->second;
    }

private:
    int32_t spare(int32_t item) const { return named_ + (item & (kSpareSlots - 1)); }
    // While the table is being built: -1 for an item without a slot.
    int32_t slot(int32_t item) const {
        const std::size_t index = static_cast<std::size_t>(item);
        if (item <= kDenseLimit) return index < dense_.size() ? dense_[index] : -1;
        const auto found = sparse_.find(item);
        return found == sparse_.end() ? -1 : found->second;
    }

    int32_t named_ = 0;
    int32_t dense_largest_ = -1;
    std::vector<int32_t> dense_;
    std::unordered_map<int32_t, int32_t> sparse_;
};

// A pattern as the slots of its distinct items; items < 0 are ignored. An
// item no row holds has an empty bitmap, so the pattern matches no row.
struct PatternPlan {
    std::vector<int32_t> slots;
    bool matches_nothing = false;  // it holds item 0, which no row sets
};

PatternPlan plan_pattern(const std::vector<int32_t>& items, const ItemSlots& slots) {
    PatternPlan plan;
    for (const int32_t item : items) {
        if (item < 0) continue;
        if (item == 0) {
            plan.matches_nothing = true;
            plan.slots.clear();
            return plan;
        }
        plan.slots.push_back(slots.row_slot(item));
    }
    std::sort(plan.slots.begin(), plan.slots.end());
    plan.slots.erase(std::unique(plan.slots.begin(), plan.slots.end()), plan.slots.end());
    return plan;
}

// Per-thread scratch of the CSR writer: a block's hits pattern by pattern
// (local rows), where each pattern's hits end, and a cursor per row.
struct CsrScratch {
    std::vector<uint16_t> hit_rows;
    std::vector<int64_t> pattern_ends;
    std::vector<int32_t> cursor;
};

// Everything the passes over the row blocks share. A block's bitmaps are
// built in the counting pass and kept for the writing pass when all of them
// take no more room than the rows themselves; otherwise the writing pass
// builds them again.
struct MatrixPlan {
    int64_t n = 0;
    int64_t blocks = 0;
    int team = 1;  // the most threads a pass over the blocks runs with
    ItemSlots slots;
    std::vector<PatternPlan> patterns;
    int64_t bitmap_words = 0;          // per block: slots x kBlockWords
    std::unique_ptr<uint64_t[]> kept;  // every block's bitmaps, or null
    // Per-thread scratch, indexed by OpenMP thread number below `team`.
    mutable std::vector<std::vector<uint64_t>> bitmaps;
    mutable std::vector<CsrScratch> csr_scratch;
};

bool within_budget(uint64_t bytes) {
    const std::optional<uint64_t> budget = native_memory_budget();
    return !budget || static_cast<double>(bytes) <= 0.9 * static_cast<double>(*budget);
}

template <typename Source>
MatrixPlan plan_matrix(const Source& source, int64_t n, const std::vector<PatternEntry>& patterns) {
    std::vector<int32_t> named;
    for (const auto& p : patterns)
        for (const int32_t item : p.items)
            if (item > 0) named.push_back(item);
    const bool parallel =
        static_cast<uint64_t>(n) * patterns.size() > static_cast<uint64_t>(kSerialMaxPairs);
    const int64_t blocks = block_count(n);
    MatrixPlan plan{n, blocks, 1, ItemSlots(named), {}, 0, nullptr, {}, {}};
    plan.patterns.reserve(patterns.size());
    for (const auto& p : patterns) plan.patterns.push_back(plan_pattern(p.items, plan.slots));

    const uint64_t slots = static_cast<uint64_t>(plan.slots.total());
    const uint64_t block_bytes = 8 * slots * kBlockWords;
    // The scratch is sized by the team the passes get, not by the thread
    // count, which may be far larger than the blocks, the address space or
    // what the budget holds of the threads' bitmaps and CSR scratch.
    const uint64_t csr_bytes = 8 * static_cast<uint64_t>(patterns.size()) + 4 * kBlockRows;
    plan.team = parallel ? team_fitting_remaining_budget(
                               loop_team(blocks, Schedule::Dynamic, 1, omp_get_max_threads()), 0,
                               block_bytes + csr_bytes)
                         : 1;
    const auto threads = static_cast<uint64_t>(plan.team);
    const std::string context = "build_matrix bitmap/COO buffers";
    ensure_native_memory_available(checked_mul_size_t(threads, block_bytes, context), context, 0.9);
    plan.bitmap_words = static_cast<int64_t>(slots) * kBlockWords;
    plan.bitmaps.resize(threads);
    plan.csr_scratch.resize(threads);
    // Below 2^19 blocks of below 2^41 bytes each: the product fits.
    const uint64_t kept_bytes = static_cast<uint64_t>(plan.blocks) * block_bytes;
    if (kept_bytes <= rows_bytes(source, parallel) && within_budget(kept_bytes))
        plan.kept.reset(new uint64_t[kept_bytes / 8]);
    return plan;
}

// Builds the block's bitmaps; returns the largest item of its rows (at least 0).
template <typename Source>
int32_t fill_block_bitmaps(const Source& source, const MatrixPlan& plan, const BlockRange& range,
                           uint64_t* bits) {
    std::fill(bits, bits + plan.bitmap_words, 0);
    int32_t largest = 0;
    const int64_t last = std::min(range.last, source.stored());
    for (int64_t i = range.first; i < last; ++i) {
        const int64_t local = i - range.first;
        const uint64_t bit = uint64_t{1} << (local & 63);
        uint64_t* word = bits + (local >> 6);
        const RowSpan r = source.row(i);
        for (const int32_t* p = r.begin; p != r.end; ++p) {
            largest = std::max(largest, *p);
            word[static_cast<int64_t>(plan.slots.row_slot(*p)) * kBlockWords] |= bit;
        }
    }
    return largest;
}

// The bitmaps of block b: built into the kept ones or the thread's scratch
// in the counting pass (which gets the block's largest item); in the writing
// pass the kept ones, else built again.
template <typename Source>
const uint64_t* block_bitmaps(const Source& source, const MatrixPlan& plan, int64_t b,
                              int thread, int32_t* largest) {
    uint64_t* bits = nullptr;
    if (plan.kept) {
        bits = plan.kept.get() + b * plan.bitmap_words;
        if (largest == nullptr) return bits;
    } else {
        auto& scratch = plan.bitmaps[static_cast<std::size_t>(thread)];
        scratch.resize(static_cast<std::size_t>(plan.bitmap_words));
        bits = scratch.data();
    }
    const int32_t block_largest = fill_block_bitmaps(source, plan, BlockRange(b, plan.n), bits);
    if (largest != nullptr) *largest = block_largest;
    return bits;
}

// The block's rows holding the pattern, as range.words() words in `hits`;
// false when none can.
bool match_block(const PatternPlan& pattern, const uint64_t* bits, const BlockRange& range,
                 uint64_t* hits) {
    if (pattern.matches_nothing) return false;
    const int64_t words = range.words();
    if (pattern.slots.empty()) {
        std::fill(hits, hits + words, ~uint64_t{0});
    } else {
        const uint64_t* first = bits + static_cast<int64_t>(pattern.slots[0]) * kBlockWords;
        std::copy(first, first + words, hits);
        for (std::size_t s = 1; s < pattern.slots.size(); ++s) {
            const uint64_t* other = bits + static_cast<int64_t>(pattern.slots[s]) * kBlockWords;
            for (int64_t w = 0; w < words; ++w) hits[w] &= other[w];
        }
    }
    const int tail = static_cast<int>((range.last - range.first) & 63);
    if (tail != 0) hits[words - 1] &= (uint64_t{1} << tail) - 1;
    return true;
}

// Bit count by halves, quarters and bytes: the build targets plain x86-64,
// where __builtin_popcountll is a library call. Pairs (most patterns) are
// counted by the shared kernel of core/popcount.h, which uses the instruction
// when the CPU has it.
inline int64_t popcount(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<int64_t>((x * 0x0101010101010101ULL) >> 56);
}

// The number of the block's rows holding the pattern (match_block without
// storing the words for one or two items).
int64_t count_block(const PatternPlan& pattern, const uint64_t* bits, const BlockRange& range) {
    if (pattern.matches_nothing) return 0;
    const int64_t rows = range.last - range.first;
    if (pattern.slots.empty()) return rows;
    const int64_t words = range.words();
    const uint64_t* a = bits + static_cast<int64_t>(pattern.slots[0]) * kBlockWords;
    const int tail = static_cast<int>(rows & 63);
    const uint64_t last_mask = tail != 0 ? (uint64_t{1} << tail) - 1 : ~uint64_t{0};
    if (pattern.slots.size() <= 2) {
        const uint64_t* b = bits + static_cast<int64_t>(pattern.slots.back()) * kBlockWords;
        const std::size_t full = static_cast<std::size_t>(words - 1);
        return static_cast<int64_t>(and_popcount(a, b, 0, full)) +
               popcount(a[full] & b[full] & last_mask);
    }
    uint64_t hits[kBlockWords];
    match_block(pattern, bits, range, hits);
    int64_t count = 0;
    for (int64_t w = 0; w < words; ++w) count += popcount(hits[w]);
    return count;
}

// Calls visit(local row) for every set bit, rows ascending.
template <typename Visit>
void for_each_hit(const uint64_t* hits, int64_t words, Visit&& visit) {
    for (int64_t w = 0; w < words; ++w)
        for (uint64_t acc = hits[w]; acc != 0; acc &= acc - 1)
            visit(static_cast<int32_t>(w * 64 + __builtin_ctzll(acc)));
}

// The counting pass: the hits of every (pattern, block) cell of `cells`
// (pattern-major for COO, one cell per block for CSR) turned into each cell's
// first entry, and the largest row item. The memory guard then weighs the
// request by that item, before the output is made.
struct Counts {
    std::vector<int64_t> starts;  // one more than the cells; the last is the total
    int32_t largest = 0;
};

template <typename Source>
Counts count_entries(const Source& source, const MatrixPlan& plan, bool per_pattern,
                     const BlockHook& hook) {
    const uint64_t P = plan.patterns.size();
    const uint64_t cells = per_pattern ? P * static_cast<uint64_t>(plan.blocks)
                                       : static_cast<uint64_t>(plan.blocks);
    ensure_table_fits(cells + static_cast<uint64_t>(plan.blocks), sizeof(int64_t),
                      "build_matrix block counts");
    Counts counts;
    counts.starts.assign(static_cast<std::size_t>(cells) + 1, 0);
    std::vector<int32_t> block_largest(static_cast<std::size_t>(plan.blocks), 0);
    parallel_for_team(plan.team, plan.blocks, Schedule::Dynamic, 1, [&](int64_t b, int thread) {
        if (hook) hook(b);
        const uint64_t* bits =
            block_bitmaps(source, plan, b, thread, &block_largest[static_cast<std::size_t>(b)]);
        const BlockRange range(b, plan.n);
        int64_t total = 0;
        for (std::size_t j = 0; j < plan.patterns.size(); ++j) {
            const int64_t found = count_block(plan.patterns[j], bits, range);
            if (per_pattern)
                counts.starts[j * static_cast<std::size_t>(plan.blocks) + b + 1] = found;
            total += found;
        }
        if (!per_pattern) counts.starts[static_cast<std::size_t>(b) + 1] = total;
    });
    for (std::size_t k = 1; k < counts.starts.size(); ++k) counts.starts[k] += counts.starts[k - 1];
    for (const int32_t m : block_largest) counts.largest = std::max(counts.largest, m);

    // The request of the bitmaps over all rows by item id and the COO buffers
    // this builder once made: kept, so that the budget refuses what it did.
    const uint64_t un = static_cast<uint64_t>(plan.n);
    const uint64_t W = (static_cast<uint64_t>(counts.largest) + 65) / 64;
    ensure_native_memory_available(8 * (un * std::max<uint64_t>(P, 1) / 4) + 8 * W * (un + P),
                                   "build_matrix bitmap/COO buffers", 0.9);
    return counts;
}

template <typename Source>
void build_coo(const Source& source, const MatrixPlan& plan, const CooAllocator& allocate,
               const BlockHook& hook) {
    const Counts counts = count_entries(source, plan, true, hook);
    const CooBuffers out = allocate(static_cast<std::size_t>(counts.starts.back()));
    parallel_for_team(plan.team, plan.blocks, Schedule::Dynamic, 1, [&](int64_t b, int thread) {
        const uint64_t* bits = block_bitmaps(source, plan, b, thread, nullptr);
        const BlockRange range(b, plan.n);
        uint64_t hits[kBlockWords];
        const int32_t first = static_cast<int32_t>(range.first);
        int32_t* const rows = out.rows;
        int32_t* const cols = out.cols;
        for (std::size_t j = 0; j < plan.patterns.size(); ++j) {
            if (!match_block(plan.patterns[j], bits, range, hits)) continue;
            int64_t k = counts.starts[j * static_cast<std::size_t>(plan.blocks) + b];
            const int32_t column = static_cast<int32_t>(j);
            for_each_hit(hits, range.words(), [&](int32_t local) {
                rows[k] = first + local;
                cols[k] = column;
                ++k;
            });
        }
    });
}

// One block's rows of the CSR: the hits are gathered pattern by pattern and
// counted per row, which gives the row offsets; then every hit is placed at
// its row's cursor, so each row lists its patterns ascending.
void write_csr_block(const MatrixPlan& plan, const BlockRange& range, const uint64_t* bits,
                     int64_t start, int64_t entries, CsrScratch& scratch, const CsrBuffers& out) {
    const int64_t rows = range.last - range.first;
    ensure_table_fits(static_cast<uint64_t>(entries), sizeof(uint16_t), "build_matrix block hits");
    scratch.hit_rows.resize(static_cast<std::size_t>(entries));
    scratch.pattern_ends.resize(plan.patterns.size());
    scratch.cursor.assign(static_cast<std::size_t>(rows), 0);
    uint16_t* hit_rows = scratch.hit_rows.data();
    int32_t* cursor = scratch.cursor.data();
    int64_t k = 0;
    uint64_t hits[kBlockWords];
    for (std::size_t j = 0; j < plan.patterns.size(); ++j) {
        if (match_block(plan.patterns[j], bits, range, hits))
            for_each_hit(hits, range.words(), [&](int32_t local) {
                hit_rows[k++] = static_cast<uint16_t>(local);
                ++cursor[local];
            });
        scratch.pattern_ends[j] = k;
    }
    // The block's entries fit the int32 offsets, as all of them do.
    int64_t offset = start;
    for (int64_t r = 0; r < rows; ++r) {
        const int32_t count = cursor[r];
        cursor[r] = static_cast<int32_t>(offset - start);
        offset += count;
        out.indptr[range.first + r + 1] = static_cast<int32_t>(offset);
    }
    int32_t* const indices = out.indices + start;
    int64_t h = 0;
    for (std::size_t j = 0; j < plan.patterns.size(); ++j) {
        const int32_t column = static_cast<int32_t>(j);
        for (const int64_t end = scratch.pattern_ends[j]; h < end; ++h)
            indices[cursor[hit_rows[h]]++] = column;
    }
}

template <typename Source>
void build_csr(const Source& source, const MatrixPlan& plan, const CsrAllocator& allocate,
               const BlockHook& hook) {
    const Counts counts = count_entries(source, plan, false, hook);
    const std::size_t entries = static_cast<std::size_t>(counts.starts.back());
    csr_entry_count(entries);
    const CsrBuffers out = allocate(plan.n, entries);
    out.indptr[0] = 0;
    parallel_for_team(plan.team, plan.blocks, Schedule::Dynamic, 1, [&](int64_t b, int thread) {
        const uint64_t* bits = block_bitmaps(source, plan, b, thread, nullptr);
        const int64_t start = counts.starts[static_cast<std::size_t>(b)];
        write_csr_block(plan, BlockRange(b, plan.n), bits, start,
                        counts.starts[static_cast<std::size_t>(b) + 1] - start,
                        plan.csr_scratch[static_cast<std::size_t>(thread)], out);
    });
}

template <typename Source>
void coo_from(const Source& source, int64_t n, const std::vector<PatternEntry>& patterns,
              const CooAllocator& allocate, const BlockHook& hook) {
    if (n <= 0 || patterns.empty()) {
        allocate(0);
        return;
    }
    build_coo(source, plan_matrix(source, n, patterns), allocate, hook);
}

template <typename Source>
void csr_from(const Source& source, int64_t n, const std::vector<PatternEntry>& patterns,
              const CsrAllocator& allocate, const BlockHook& hook) {
    if (n <= 0 || patterns.empty()) {
        const int64_t rows = std::max<int64_t>(n, 0);
        const CsrBuffers out = allocate(rows, 0);
        std::fill(out.indptr, out.indptr + rows + 1, 0);
        return;
    }
    build_csr(source, plan_matrix(source, n, patterns), allocate, hook);
}

}  // namespace

void build_matrix_coo(const std::vector<std::vector<int32_t>>& transactions,
                      const std::vector<PatternEntry>& patterns, int32_t n,
                      const CooAllocator& allocate, const BlockHook& hook) {
    coo_from(NestedRowSource{transactions, n}, n, patterns, allocate, hook);
}

void build_matrix_csr(const std::vector<std::vector<int32_t>>& transactions,
                      const std::vector<PatternEntry>& patterns, int32_t n,
                      const CsrAllocator& allocate, const BlockHook& hook) {
    csr_from(NestedRowSource{transactions, n}, n, patterns, allocate, hook);
}

void build_matrix_coo(const BinnedRows& rows, const std::vector<PatternEntry>& patterns,
                      const CooAllocator& allocate) {
    coo_from(BinnedRowSource{rows}, rows.size(), patterns, allocate, {});
}

void build_matrix_csr(const BinnedRows& rows, const std::vector<PatternEntry>& patterns,
                      const CsrAllocator& allocate) {
    csr_from(BinnedRowSource{rows}, rows.size(), patterns, allocate, {});
}

}  // namespace dalmek
