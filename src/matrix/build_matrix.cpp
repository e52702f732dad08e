#include "matrix/build_matrix.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>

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

template <typename Source>
int32_t largest_row_item(const Source& source) {
    int32_t m = 0;
    for (int64_t i = 0; i < source.stored(); ++i) {
        const RowSpan r = source.row(i);
        for (const int32_t* p = r.begin; p != r.end; ++p) m = std::max(m, *p);
    }
    return m;
}

// Patterns name few items, so the subset test runs transposed: every item
// that some pattern names gets a bitmap over the rows (bit i set when row i
// holds it), and the rows holding a pattern are the AND of its items'
// bitmaps, 64 row tests per word. Items no pattern names are never stored.
class ItemSlots {
public:
    // Ids up to this bound index a dense table; sparser id spaces (possible
    // only in records built from explicit transactions) use a hash map.
    static constexpr int32_t kDenseLimit = 1 << 22;

    explicit ItemSlots(const std::vector<int32_t>& items) {
        for (const int32_t item : items) largest_ = std::max(largest_, item);
        if (largest_ <= kDenseLimit) dense_.assign(static_cast<std::size_t>(largest_) + 1, -1);
        for (const int32_t item : items) {
            if (slot(item) >= 0) continue;
            if (dense_.empty())
                sparse_.emplace(item, count_);
            else
                dense_[item] = count_;
            ++count_;
        }
    }
    int32_t count() const { return count_; }
    // Slot of a positive item id, -1 when no pattern names it.
    int32_t slot(int32_t item) const {
        if (item > largest_) return -1;
        if (!dense_.empty()) return dense_[item];
        const auto found = sparse_.find(item);
        return found == sparse_.end() ? -1 : found->second;
    }

private:
    int32_t largest_ = 0;
    int32_t count_ = 0;
    std::vector<int32_t> dense_;
    std::unordered_map<int32_t, int32_t> sparse_;
};

struct ItemRowBitmaps {
    int64_t n = 0;
    int64_t words = 0;  // per item: ceil(n / 64)
    std::vector<uint64_t> bits;
    const uint64_t* rows_of(int32_t slot) const { return bits.data() + slot * words; }
};

template <typename Source>
ItemRowBitmaps make_item_row_bitmaps(const Source& source, int64_t n, const ItemSlots& slots) {
    ItemRowBitmaps rb;
    rb.n = n;
    rb.words = (n + 63) / 64;
    rb.bits.assign(static_cast<std::size_t>(checked_mul_size_t(
                       static_cast<uint64_t>(slots.count()), static_cast<uint64_t>(rb.words),
                       "build_matrix row bitmaps")),
                   0);
    for (int64_t i = 0; i < source.stored(); ++i) {
        const RowSpan r = source.row(i);
        const std::size_t word = static_cast<std::size_t>(i >> 6);
        const uint64_t bit = uint64_t{1} << (i & 63);
        for (const int32_t* p = r.begin; p != r.end; ++p) {
            if (*p <= 0) continue;
            const int32_t s = slots.slot(*p);
            if (s >= 0) rb.bits[static_cast<std::size_t>(s) * rb.words + word] |= bit;
        }
    }
    return rb;
}

// A pattern as the slots of its distinct items; items < 0 are ignored.
struct PatternPlan {
    std::vector<int32_t> slots;
    bool matches_nothing = false;
};

// Item 0 is never set in a row, and an item above every row item can never
// match; both make the pattern match nothing.
PatternPlan plan_pattern(const std::vector<int32_t>& items, int32_t row_max,
                         const ItemSlots& slots) {
    PatternPlan plan;
    for (const int32_t item : items) {
        if (item < 0) continue;
        if (item == 0 || item > row_max) {
            plan.matches_nothing = true;
            plan.slots.clear();
            return plan;
        }
        plan.slots.push_back(slots.slot(item));
    }
    std::sort(plan.slots.begin(), plan.slots.end());
    plan.slots.erase(std::unique(plan.slots.begin(), plan.slots.end()), plan.slots.end());
    return plan;
}

// Appends (i, j) for every row i, ascending, that holds all of pattern j.
// Hits are gathered in a small block and appended in bulk.
void append_hits(const ItemRowBitmaps& rb, const PatternPlan& plan, int32_t j, CooMatrix& out) {
    if (plan.matches_nothing || rb.n == 0) return;
    constexpr int kBlock = 4096;
    int32_t found[kBlock];
    int k = 0;
    const int tail = static_cast<int>(rb.n & 63);
    for (int64_t w = 0; w < rb.words; ++w) {
        uint64_t acc = (w == rb.words - 1 && tail != 0) ? (uint64_t{1} << tail) - 1 : ~uint64_t{0};
        for (const int32_t s : plan.slots) acc &= rb.rows_of(s)[w];
        while (acc != 0) {
            found[k++] = static_cast<int32_t>(w * 64 + __builtin_ctzll(acc));
            acc &= acc - 1;
        }
        if (k > kBlock - 64 || w == rb.words - 1) {
            out.rows.insert(out.rows.end(), found, found + k);
            out.cols.insert(out.cols.end(), static_cast<std::size_t>(k), j);
            k = 0;
        }
    }
}

CooMatrix collect_serial(const ItemRowBitmaps& rb, const std::vector<PatternPlan>& plans) {
    CooMatrix out;
    out.rows.reserve(static_cast<std::size_t>(rb.n));
    out.cols.reserve(static_cast<std::size_t>(rb.n));
    for (std::size_t j = 0; j < plans.size(); ++j)
        append_hits(rb, plans[j], static_cast<int32_t>(j), out);
    return out;
}

// Patterns are handed out in dynamic chunks and each thread appends to its
// own buffer, noting where each pattern's hits went; the merge then copies
// them pattern by pattern, so the COO order is the serial one (pattern-major,
// rows ascending) whatever the thread count and schedule.
CooMatrix collect_parallel(const ItemRowBitmaps& rb, const std::vector<PatternPlan>& plans,
                           const ParallelPatternHook& hook) {
    const int threads = std::max(1, omp_get_max_threads());
    const uint64_t pairs = static_cast<uint64_t>(rb.n) * plans.size();
    const std::size_t reserve_each = static_cast<std::size_t>(pairs / threads / 4);
    std::vector<CooMatrix> per_thread(static_cast<std::size_t>(threads));
    for (auto& buffer : per_thread) {
        buffer.rows.reserve(reserve_each);
        buffer.cols.reserve(reserve_each);
    }
    struct HitSpan {
        int thread = 0;
        std::size_t begin = 0;
        std::size_t count = 0;
    };
    std::vector<HitSpan> spans(plans.size());
    parallel_for(static_cast<int64_t>(plans.size()), true, Schedule::Dynamic, kPatternChunk,
                 [&](int64_t j, int thread) {
                     if (hook) hook(j);
                     CooMatrix& buffer = per_thread[static_cast<std::size_t>(thread)];
                     const std::size_t begin = buffer.rows.size();
                     append_hits(rb, plans[static_cast<std::size_t>(j)], static_cast<int32_t>(j),
                                 buffer);
                     spans[static_cast<std::size_t>(j)] = {thread, begin,
                                                           buffer.rows.size() - begin};
                 });
    std::size_t total = 0;
    for (const auto& buffer : per_thread) total += buffer.rows.size();
    CooMatrix out;
    out.rows.reserve(total);
    out.cols.reserve(total);
    for (std::size_t j = 0; j < spans.size(); ++j) {
        const HitSpan& span = spans[j];
        const auto first = per_thread[static_cast<std::size_t>(span.thread)].rows.begin() +
                           static_cast<std::ptrdiff_t>(span.begin);
        out.rows.insert(out.rows.end(), first, first + static_cast<std::ptrdiff_t>(span.count));
        out.cols.insert(out.cols.end(), span.count, static_cast<int32_t>(j));
    }
    return out;
}

template <typename Source>
CooMatrix build_matrix_from(const Source& source, int64_t n,
                            const std::vector<PatternEntry>& patterns,
                            const ParallelPatternHook& hook) {
    if (n <= 0 || patterns.empty()) return {};
    // Sized by the row items alone: a pattern item above them can never match,
    // and counting it would let one unpickled pattern with a huge id inflate
    // the request (its word count W overflowed 32-bit arithmetic before).
    const int32_t m = largest_row_item(source);
    const uint64_t W = (static_cast<uint64_t>(m) + 65) / 64;
    const uint64_t P = patterns.size();
    const uint64_t un = static_cast<uint64_t>(n);
    ensure_native_memory_available(8 * (un * std::max<uint64_t>(P, 1) / 4) + 8 * W * (un + P),
                                   "build_matrix bitmap/COO buffers", 0.9);

    std::vector<int32_t> named;
    for (const auto& p : patterns)
        for (const int32_t item : p.items)
            if (item > 0 && item <= m) named.push_back(item);
    const ItemSlots slots(named);
    const ItemRowBitmaps rb = make_item_row_bitmaps(source, n, slots);
    std::vector<PatternPlan> plans;
    plans.reserve(patterns.size());
    for (const auto& p : patterns) plans.push_back(plan_pattern(p.items, m, slots));

    if (un * P <= static_cast<uint64_t>(kSerialMaxPairs)) return collect_serial(rb, plans);
    return collect_parallel(rb, plans, hook);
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
