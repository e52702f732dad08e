#include "matrix_reference.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <unordered_map>

#include <omp.h>

#include "core/memory_guard.h"
#include "core/parallel.h"
#include "core/binning.h"
#include "matrix/test_binning.h"

namespace dalmek_reference {
namespace {

using namespace dalmek;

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
CooMatrix collect_parallel(const ItemRowBitmaps& rb, const std::vector<PatternPlan>& plans) {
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
                            const std::vector<PatternEntry>& patterns) {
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
    return collect_parallel(rb, plans);
}

// Test-row binning, one cell at a time.
using CategoryIndex = std::unordered_map<std::string, int32_t>;

// Clamps a 1-based bin to [1, nb]; a column without bins reads bin 1.
int32_t clamp_bin(double v, int32_t nb) {
    if (nb < 1 || v < 1.0) return 1;
    return v > nb ? nb : static_cast<int32_t>(v);
}

// Pre-coded cell: bin = trunc(x) + 1, clamped in double before the cast so
// codes beyond int32 land on the last bin instead of overflowing.
int32_t precoded_bin(double x, int32_t nb) { return clamp_bin(std::trunc(x) + 1.0, nb); }

// Binned cell: bin = 1 + the number of interior edges not above x (the shared
// bin-code rule); fewer than two edges leave no interior edge, so bin 1.
int32_t numeric_bin(double x, const std::vector<double>& edges, int32_t nb) {
    return clamp_bin(1.0 + bin_code(edges, x), nb);
}

enum class ColumnKind { Skipped, Categorical, Precoded, Binned };

// How one test column is read, fixed once per call.
struct ColumnPlan {
    ColumnKind kind = ColumnKind::Skipped;
    int32_t nb = 0;
    bool scaled = false;
    double min = 0.0;
    double range = 1.0;
    const std::vector<double>* edges = nullptr;
    const std::vector<std::string>* texts = nullptr;
    const std::vector<uint8_t>* present = nullptr;
    CategoryIndex categories;
    // item_id_for_bin by 1-based bin, for the first bins only: a pre-coded
    // column's bin count follows its largest training code and can be huge.
    std::vector<int32_t> item_of_bin;
    const TransactionDataCpp* td = nullptr;
    int32_t column = 0;

    int32_t item(int32_t bin) const {
        const std::size_t b = static_cast<std::size_t>(bin);
        return b < item_of_bin.size() ? item_of_bin[b] : td->item_id_for_bin(bin, column);
    }
};

constexpr int32_t kMaxTabulatedBins = 1 << 16;

ColumnPlan plan_column(const TransactionDataCpp& td, int32_t i, bool have_categories,
                       const std::vector<std::vector<std::string>>& cat_raw_strs,
                       const std::vector<std::vector<uint8_t>>& cat_present) {
    ColumnPlan plan;
    plan.td = &td;
    plan.column = i;
    int32_t max_bin = 0;
    if (td.is_cat_v[i]) {
        // Without texts for this column it yields no item at all.
        if (!have_categories || cat_raw_strs[i].empty()) return plan;
        plan.kind = ColumnKind::Categorical;
        plan.texts = &cat_raw_strs[i];
        plan.present = &cat_present[i];
        // A text listed twice keeps its later position.
        const auto& known = td.cat_categories[i];
        for (std::size_t c = 0; c < known.size(); ++c)
            plan.categories[known[c]] = static_cast<int32_t>(c);
        max_bin = static_cast<int32_t>(known.size());
    } else {
        const bool precoded = !td.is_precoded_v.empty() && td.is_precoded_v[i];
        plan.kind = precoded ? ColumnKind::Precoded : ColumnKind::Binned;
        plan.nb = td.nb_col[i];
        plan.scaled = !precoded && !td.is_int_v[i];
        plan.min = td.col_min[i];
        plan.range = td.col_range[i];
        plan.edges = &td.all_edges[i];
        max_bin = std::max(plan.nb, 1);
    }
    max_bin = std::min(max_bin, kMaxTabulatedBins);
    plan.item_of_bin.resize(static_cast<std::size_t>(max_bin) + 1, 0);
    for (int32_t b = 1; b <= max_bin; ++b) plan.item_of_bin[b] = td.item_id_for_bin(b, i);
    return plan;
}

// Item of one cell, 0 when the cell yields none (missing, non-finite,
// unknown category, or a bin without item).
int32_t item_of_cell(const ColumnPlan& plan, int64_t r, double x) {
    int32_t bin = 0;
    switch (plan.kind) {
        case ColumnKind::Skipped:
            return 0;
        case ColumnKind::Categorical: {
            const std::size_t row = static_cast<std::size_t>(r);
            if (row >= plan.texts->size() || row >= plan.present->size() || !(*plan.present)[row])
                return 0;
            const auto found = plan.categories.find((*plan.texts)[row]);
            if (found == plan.categories.end()) return 0;
            bin = found->second + 1;
            break;
        }
        case ColumnKind::Precoded:
            if (!std::isfinite(x)) return 0;
            bin = precoded_bin(x, plan.nb);
            break;
        case ColumnKind::Binned: {
            if (!std::isfinite(x)) return 0;
            // No floor on the range: the record's writers never store 0. A
            // value whose scaling overflows gets no item, as in training.
            const double v = plan.scaled ? (x - plan.min) / plan.range : x;
            if (!std::isfinite(v)) return 0;
            bin = numeric_bin(v, *plan.edges, plan.nb);
            break;
        }
    }
    return plan.item(bin);
}

}  // namespace

CooMatrix build_matrix(const std::vector<std::vector<int32_t>>& transactions,
                       const std::vector<PatternEntry>& patterns, int32_t n) {
    return build_matrix_from(NestedRowSource{transactions, n}, n, patterns);
}

CooMatrix build_matrix(const FlatRows& rows, const std::vector<PatternEntry>& patterns) {
    const int64_t n = static_cast<int64_t>(rows.offsets.size()) - 1;
    return build_matrix_from(FlatRowSource{rows}, n, patterns);
}

FlatRows bin_test_rows(const MatrixView& X_raw, const TransactionDataCpp& td,
                       const std::vector<std::vector<std::string>>& cat_raw_strs,
                       const std::vector<std::vector<uint8_t>>& cat_present) {
    check_test_shape(X_raw.rows, X_raw.cols, td);
    const int64_t n = X_raw.rows;
    const int64_t p = X_raw.cols;

    const bool have_categories = cat_raw_strs.size() == static_cast<std::size_t>(p) &&
                                 cat_present.size() == static_cast<std::size_t>(p);
    std::vector<ColumnPlan> plans;
    plans.reserve(static_cast<std::size_t>(p));
    for (int64_t i = 0; i < p; ++i)
        plans.push_back(plan_column(td, static_cast<int32_t>(i), have_categories, cat_raw_strs,
                                    cat_present));

    const uint64_t un = static_cast<uint64_t>(n);
    ensure_native_memory_available(32 * un + 4 * un * std::max<uint64_t>(p, 1),
                                   "build_test_matrix temporary transactions", 0.9);

    FlatRows rows;
    rows.offsets.reserve(static_cast<std::size_t>(n) + 1);
    rows.items.reserve(static_cast<std::size_t>(checked_mul_size_t(
        un, static_cast<uint64_t>(p), "build_test_matrix temporary transactions")));
    for (int64_t r = 0; r < n; ++r) {
        for (int64_t i = 0; i < p; ++i) {
            const int32_t item = item_of_cell(plans[i], r, X_raw.at(r, i));
            if (item > 0) rows.items.push_back(item);
        }
        rows.offsets.push_back(static_cast<int64_t>(rows.items.size()));
    }
    return rows;
}

}  // namespace dalmek_reference
