#include "matrix/test_binning.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <emmintrin.h>

#include "core/binning.h"
#include "core/memory_guard.h"
#include "core/parallel.h"

namespace dalmek {
namespace {

using CategoryIndex = std::unordered_map<std::string, int32_t>;

// Every per-column member that binning reads must cover the columns of X_raw;
// a record built from transactions has none of them.
std::size_t columns_with_artefacts(const TransactionDataCpp& td) {
    std::size_t k = std::min({td.is_cat_v.size(), td.is_int_v.size(), td.nb_col.size(),
                              td.all_edges.size(), td.col_min.size(), td.col_range.size(),
                              td.cat_categories.size()});
    if (!td.is_precoded_v.empty()) k = std::min(k, td.is_precoded_v.size());
    return k;
}

// Clamps a 1-based bin to [1, nb]; a column without bins reads bin 1.
int32_t clamp_bin(double v, int32_t nb) {
    if (nb < 1 || v < 1.0) return 1;
    return v > nb ? nb : static_cast<int32_t>(v);
}

// Pre-coded cell: bin = trunc(x) + 1, clamped in double before the cast so
// codes beyond int32 land on the last bin instead of overflowing.
int32_t precoded_bin(double x, int32_t nb) { return clamp_bin(std::trunc(x) + 1.0, nb); }

// The bin code of finite values (the number of interior edges not above
// them). Up to kPackedEdges finite interior edges are compared two at a time
// with SSE2, without a chain of dependent steps; more go through BinCoder's
// search. Interior NaN edges sort last and count for every value.
class EdgeCounter {
public:
    static constexpr std::size_t kPackedEdges = 16;

    explicit EdgeCounter(const std::vector<double>& edges) : coder_(edges) {
        if (edges.size() < 3) return;
        const auto first = edges.begin() + 1;
        const auto last = edges.end() - 1;
        const auto finite_end =
            std::partition_point(first, last, [](double e) { return !std::isnan(e); });
        if (finite_end - first > static_cast<std::ptrdiff_t>(kPackedEdges)) {
            searched_ = true;
            return;
        }
        nan_edges_ = static_cast<int32_t>(last - finite_end);
        // +inf pads to whole pairs: no finite value reaches it.
        packed_.assign(first, finite_end);
        if (packed_.size() % 2 != 0) packed_.push_back(std::numeric_limits<double>::infinity());
    }

    int32_t code(double v) const {
        if (searched_) return coder_.code(v);
        const __m128d value = _mm_set1_pd(v);
        __m128i below = _mm_setzero_si128();  // minus the edges <= v, per lane
        for (std::size_t k = 0; k < packed_.size(); k += 2) {
            const __m128d not_above = _mm_cmple_pd(_mm_loadu_pd(packed_.data() + k), value);
            below = _mm_add_epi64(below, _mm_castpd_si128(not_above));
        }
        const int64_t count =
            -(_mm_cvtsi128_si64(below) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(below, below)));
        return nan_edges_ + static_cast<int32_t>(count);
    }

private:
    BinCoder coder_;
    bool searched_ = false;
    std::vector<double> packed_;
    int32_t nan_edges_ = 0;
};

// Binned cell: bin = 1 + the number of interior edges not above x (the shared
// bin-code rule); fewer than two edges leave no interior edge, so bin 1.
int32_t numeric_bin(double x, const EdgeCounter& edges, int32_t nb) {
    return clamp_bin(1.0 + edges.code(x), nb);
}

}  // namespace

enum class ColumnKind { Skipped, Categorical, Precoded, Binned };

// How one test column is read, fixed once per call.
struct ColumnPlan {
    ColumnKind kind = ColumnKind::Skipped;
    int32_t nb = 0;
    bool scaled = false;
    double min = 0.0;
    double range = 1.0;
    EdgeCounter edges{std::vector<double>{}};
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

namespace {

constexpr int32_t kMaxTabulatedBins = 1 << 16;
// Rows are binned in blocks of this many; small matrices stay on one thread.
constexpr int64_t kBinningBlockRows = 4096;
constexpr int64_t kSerialMaxCells = 100000;
// Columns are binned one after another over strips of this many rows, whose
// cells stay in cache meanwhile.
constexpr int64_t kBinningStripRows = 256;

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
        plan.edges = EdgeCounter(td.all_edges[i]);
        max_bin = std::max(plan.nb, 1);
    }
    max_bin = std::min(max_bin, kMaxTabulatedBins);
    plan.item_of_bin.resize(static_cast<std::size_t>(max_bin) + 1, 0);
    for (int32_t b = 1; b <= max_bin; ++b) plan.item_of_bin[b] = td.item_id_for_bin(b, i);
    return plan;
}

// The item of one cell, 0 when it yields none (missing, non-finite, unknown
// category, or a bin without item), by column kind.
int32_t categorical_item(const ColumnPlan& plan, int64_t r) {
    const std::size_t row = static_cast<std::size_t>(r);
    if (row >= plan.texts->size() || row >= plan.present->size() || !(*plan.present)[row]) return 0;
    const auto found = plan.categories.find((*plan.texts)[row]);
    return found == plan.categories.end() ? 0 : plan.item(found->second + 1);
}

int32_t precoded_item(const ColumnPlan& plan, double x) {
    return std::isfinite(x) ? plan.item(precoded_bin(x, plan.nb)) : 0;
}

int32_t binned_item(const ColumnPlan& plan, double x) {
    if (!std::isfinite(x)) return 0;
    // No floor on the range: the record's writers never store 0. A value
    // whose scaling overflows gets no item, as in training.
    const double v = plan.scaled ? (x - plan.min) / plan.range : x;
    if (!std::isfinite(v)) return 0;
    return plan.item(numeric_bin(v, plan.edges, plan.nb));
}

// Appends item_of(r, x) of column i to each row r of [first, last) where it
// is positive. A row has room for one item per column, so the slot after its
// items can always be written; it only counts when the item does.
template <typename ItemOf>
void append_column(const MatrixView& X, int64_t i, int64_t first, int64_t last, int32_t* items,
                   int32_t* lengths, ItemOf&& item_of) {
    for (int64_t r = first; r < last; ++r) {
        const int32_t item = item_of(r, X.at(r, i));
        int32_t& length = lengths[r - first];
        items[(r - first) * X.cols + length] = item;
        length += item > 0 ? 1 : 0;
    }
}

}  // namespace

void check_test_shape(int64_t rows, int64_t cols, const TransactionDataCpp& td) {
    const std::size_t covered = columns_with_artefacts(td);
    // Narrower rows are refused too: their missing columns (a categorical one
    // entirely) would silently yield no items.
    if (static_cast<uint64_t>(cols) != covered)
        throw std::invalid_argument("X_raw has " + std::to_string(cols) +
                                    " columns but td has binning artefacts for " +
                                    std::to_string(covered) + " columns");
    if (rows > std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("X_raw has " + std::to_string(rows) +
                                    " rows, more than int32 row indices address");
}

TestRowBinner::TestRowBinner(const MatrixView& X_raw, const TransactionDataCpp& td,
                             const std::vector<std::vector<std::string>>& cat_raw_strs,
                             const std::vector<std::vector<uint8_t>>& cat_present)
    : X_raw_(X_raw) {
    check_test_shape(X_raw.rows, X_raw.cols, td);
    const bool have_categories = cat_raw_strs.size() == static_cast<std::size_t>(X_raw.cols) &&
                                 cat_present.size() == static_cast<std::size_t>(X_raw.cols);
    plans_.reserve(static_cast<std::size_t>(X_raw.cols));
    for (int64_t i = 0; i < X_raw.cols; ++i)
        plans_.push_back(plan_column(td, static_cast<int32_t>(i), have_categories, cat_raw_strs,
                                     cat_present));
}

TestRowBinner::~TestRowBinner() = default;

void TestRowBinner::bin_rows(int64_t first, int64_t last, int32_t* items,
                             int32_t* lengths) const {
    std::fill(lengths, lengths + (last - first), 0);
    for (int64_t i = 0; i < X_raw_.cols; ++i) {
        const ColumnPlan& plan = plans_[static_cast<std::size_t>(i)];
        switch (plan.kind) {
            case ColumnKind::Skipped:
                break;
            case ColumnKind::Categorical:
                append_column(X_raw_, i, first, last, items, lengths,
                              [&](int64_t r, double) { return categorical_item(plan, r); });
                break;
            case ColumnKind::Precoded:
                append_column(X_raw_, i, first, last, items, lengths,
                              [&](int64_t, double x) { return precoded_item(plan, x); });
                break;
            case ColumnKind::Binned:
                append_column(X_raw_, i, first, last, items, lengths,
                              [&](int64_t, double x) { return binned_item(plan, x); });
                break;
        }
    }
}

BinnedRows bin_test_rows(const MatrixView& X_raw, const TransactionDataCpp& td,
                         const std::vector<std::vector<std::string>>& cat_raw_strs,
                         const std::vector<std::vector<uint8_t>>& cat_present) {
    const TestRowBinner binner(X_raw, td, cat_raw_strs, cat_present);
    const int64_t n = X_raw.rows;
    const int64_t p = X_raw.cols;
    const uint64_t un = static_cast<uint64_t>(n);
    ensure_native_memory_available(32 * un + 4 * un * std::max<uint64_t>(p, 1),
                                   "build_test_matrix temporary transactions", 0.9);

    // Every row gets room for one item per column, so blocks of rows are
    // binned independently straight into their place.
    BinnedRows rows;
    rows.width = p;
    rows.items.reset(new int32_t[checked_mul_size_t(un, static_cast<uint64_t>(p),
                                                    "build_test_matrix temporary transactions")]);
    rows.lengths.resize(static_cast<std::size_t>(n));
    const int64_t blocks = (n + kBinningBlockRows - 1) / kBinningBlockRows;
    const bool parallel = un * static_cast<uint64_t>(p) > static_cast<uint64_t>(kSerialMaxCells);
    parallel_for(blocks, parallel, Schedule::Dynamic, 1, [&](int64_t b, int) {
        const int64_t last = std::min(n, (b + 1) * kBinningBlockRows);
        for (int64_t r = b * kBinningBlockRows; r < last; r += kBinningStripRows) {
            const int64_t end = std::min(last, r + kBinningStripRows);
            binner.bin_rows(r, end, rows.items.get() + r * p, rows.lengths.data() + r);
        }
    });
    return rows;
}

void build_test_matrix_coo(const MatrixView& X_raw, const TransactionDataCpp& td,
                           const std::vector<std::vector<std::string>>& cat_raw_strs,
                           const std::vector<std::vector<uint8_t>>& cat_present,
                           const std::vector<PatternEntry>& patterns,
                           const CooAllocator& allocate) {
    build_matrix_coo(bin_test_rows(X_raw, td, cat_raw_strs, cat_present), patterns, allocate);
}

void build_test_matrix_csr(const MatrixView& X_raw, const TransactionDataCpp& td,
                           const std::vector<std::vector<std::string>>& cat_raw_strs,
                           const std::vector<std::vector<uint8_t>>& cat_present,
                           const std::vector<PatternEntry>& patterns,
                           const CsrAllocator& allocate) {
    build_matrix_csr(bin_test_rows(X_raw, td, cat_raw_strs, cat_present), patterns, allocate);
}

}  // namespace dalmek
