// The general fused L = 1 path: set-up, the scan of the columns,
// selection of the top-K items and the COO training matrix.
#include "l1/l1_general.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/binning.h"
#include "core/memory_guard.h"
#include "core/parallel.h"
#include "core/prepare_internal.h"
#include "l1/l1_general_internal.h"

namespace dalmek {

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

void check_shape_and_K(int64_t n, int64_t p, int32_t K) {
    if (n > kInt32Max || p > kInt32Max)
        throw std::invalid_argument("X_num has more rows or columns than fit in int32");
    // The bindings check K too; a heap of capacity 0 could not take an entry.
    if (K < 1) throw std::invalid_argument("K (topK) must be > 0, got " + std::to_string(K));
}

void guard_input(int64_t n, int64_t p) {
    const std::string context =
        "prepare_and_mine_l1_cpp(n=" + std::to_string(n) + ", p=" + std::to_string(p) + ")";
    const uint64_t cells =
        checked_mul_size_t(static_cast<uint64_t>(n), static_cast<uint64_t>(p), context);
    ensure_native_memory_available(
        checked_mul_size_t(cells, 8, context) + 16 * static_cast<uint64_t>(n), context, 0.9);
}

bool mask_flag(const StridedView<uint8_t>& mask, int64_t j) { return j < mask.size && mask[j] != 0; }

// Per-row category codes are kept for the scan when all categorical columns
// together take at most half of the memory budget; this never throws.
bool decide_cat_code_cache(const StridedView<uint8_t>& is_cat, int64_t n, int64_t p) {
    uint64_t c = 0;
    for (int64_t j = 0; j < p; ++j) c += mask_flag(is_cat, j) ? 1 : 0;
    if (c == 0) return false;
    const auto budget = native_memory_budget();
    const uint64_t request = c * static_cast<uint64_t>(n) * 4;  // c, n < 2^31
    if (request == 0 || !budget) return true;
    return request <= static_cast<uint64_t>(static_cast<double>(*budget) * 0.5);
}

void set_kinds(const L1GeneralOptions& o, L1Setup& s) {
    const auto p = static_cast<std::size_t>(s.p);
    s.is_cat.assign(p, false);
    s.is_int.assign(p, false);
    s.is_precoded.assign(p, false);
    s.adaptive_pos.assign(p, -1);
    for (std::size_t j = 0; j < p; ++j) {
        const bool pre = j < o.is_precoded.size() && o.is_precoded[j];
        s.is_precoded[j] = pre;
        s.is_cat[j] = !pre && mask_flag(o.is_cat, static_cast<int64_t>(j));
        s.is_int[j] = !pre && mask_flag(o.is_int, static_cast<int64_t>(j));
    }
    if (o.adaptive_num_col_indices && o.adaptive_cols) {
        const std::vector<int32_t>& indices = *o.adaptive_num_col_indices;
        if (o.adaptive_cols->size() < indices.size())
            throw std::invalid_argument("adaptive_cols must hold one entry per adaptive column");
        s.adaptive_cols = o.adaptive_cols;
        for (std::size_t a = 0; a < indices.size(); ++a) {
            const int32_t c = indices[a];
            if (c < 0 || c >= s.p) continue;
            s.adaptive_pos[c] = static_cast<int32_t>(a);
            s.is_precoded[c] = true;
            s.is_cat[c] = false;
            s.is_int[c] = false;
        }
    }
    s.kinds.resize(p);
    for (std::size_t j = 0; j < p; ++j)
        s.kinds[j] = s.is_cat[j]                ? L1Kind::Categorical
                     : s.adaptive_pos[j] >= 0  ? L1Kind::Adaptive
                     : s.is_precoded[j]        ? L1Kind::Precoded
                                               : L1Kind::Binned;
}

// The row loops index both category lists of a column by row.
void check_categories(const CategoryColumns& cats, const L1Setup& s) {
    for (int64_t j = 0; j < s.p; ++j) {
        if (s.kinds[j] != L1Kind::Categorical || !prep_has_cat_data(cats, j)) continue;
        if (cats.texts[j].size() != static_cast<std::size_t>(s.n) ||
            cats.present[j].size() != static_cast<std::size_t>(s.n))
            throw std::invalid_argument("category data of column " + std::to_string(j) +
                                        " must hold one entry per row");
    }
}

// Per-item state gathered by the scan.
struct ItemCounts {
    std::vector<int32_t> support;
    std::vector<int32_t> class_counts;  // item x class index, row-major
    std::vector<std::vector<int32_t>> rows;
};

// What the fast scan gathers per item: its support, and its rows where the
// selection may try it.
struct ScannedItems {
    std::vector<int32_t> support;
    std::vector<std::vector<int32_t>> rows;
};

// Code of v by the interior edges of a finite edge list: the number of
// interior edges v is not below, as bin_code counts them, inlined for the
// scan's inner loop.
inline int32_t interior_code(const std::vector<double>& edges, double v) {
    if (edges.size() < 3) return 0;
    return static_cast<int32_t>(std::upper_bound(edges.begin() + 1, edges.end() - 1, v) -
                                (edges.begin() + 1));
}

bool all_finite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

template <typename T>
class RowScanner {
public:
    RowScanner(const DenseView<T>& X, const CategoryColumns& cats,
               const std::vector<L1ColDesc>& descs)
        : X_(X), cats_(cats) {
        // Edges that hold a non-finite value (only from non-finite input to
        // the edge rules) take the general bin_code.
        finite_edges_.reserve(descs.size());
        for (const L1ColDesc& d : descs)
            finite_edges_.push_back(all_finite(d.is_adaptive ? d.raw_edges : d.edges));
    }

    // Code of row i in descriptor `slot`'s column, -1 for none.
    int32_t code(const L1ColDesc& d, std::size_t slot, int64_t i) const {
        if (d.is_cat) return categorical(d, i);
        const double x = X_.at(i, d.col);
        if (!std::isfinite(x)) return -1;
        if (d.is_precoded)
            return static_cast<int32_t>(
                std::clamp(std::trunc(x), 0.0, static_cast<double>(d.n_codes - 1)));
        const std::vector<double>& edges = d.is_adaptive ? d.raw_edges : d.edges;
        // Scaled by the range itself, as column preparation and test-row
        // binning scale it, so a value lands in the bin it has in both.
        const double v = d.is_adaptive || d.is_int ? x : (x - d.col_min) / d.col_range;
        return finite_edges_[slot] ? interior_code(edges, v) : bin_code(edges, v);
    }

private:
    int32_t categorical(const L1ColDesc& d, int64_t i) const {
        if (!d.row_codes.empty()) return d.row_codes[i];
        if (!prep_has_cat_data(cats_, d.col) || !cats_.present[d.col][i]) return -1;
        const auto found = d.cat_code.find(cats_.texts[d.col][i]);
        return found == d.cat_code.end() ? -1 : found->second;
    }

    const DenseView<T>& X_;
    const CategoryColumns& cats_;
    std::vector<bool> finite_edges_;
};

// Adds row i to the item of code `code` of descriptor d, if it has one.
inline void count_row(const L1ColDesc& d, int32_t code, int32_t cls, int64_t i, std::size_t width,
                      ItemCounts& c, std::vector<double>& riu) {
    const int32_t id = d.code_item[code];
    if (id < 1) return;
    const std::size_t idx = static_cast<std::size_t>(id) - 1;
    ++c.support[idx];
    riu[idx] += d.code_score[code];
    if (cls >= 0) ++c.class_counts[idx * width + cls];
    c.rows[idx].push_back(static_cast<int32_t>(i));
}

constexpr const char* kScanContext = "prepare_and_mine_l1 item TID/COO buffers";
constexpr const char* kScanTimeout = "dalmek_timeout: prepare_and_mine_l1 scan exceeded timeout_s";

void guard_row_lists(const L1Setup& s, const std::vector<L1ColDesc>& descs) {
    ensure_native_memory_available(
        checked_mul_size_t(8 * static_cast<uint64_t>(s.n), descs.size(), kScanContext),
        kScanContext, 0.9);
}

ItemCounts empty_counts(const L1Setup& s, const std::vector<L1ColDesc>& descs,
                        std::size_t n_items) {
    guard_row_lists(s, descs);
    const auto width = static_cast<std::size_t>(s.labels.width());
    ItemCounts c;
    c.support.assign(n_items, 0);
    c.class_counts.assign(checked_mul_size_t(n_items, width, "prepare_and_mine_l1 class counts"),
                          0);
    c.rows.resize(n_items);
    return c;
}

// The plain scan: row by row, every value coded from X.
template <typename T>
ItemCounts scan_rows_plain(const DenseView<T>& X, const CategoryColumns& cats, const L1Setup& s,
                           const std::vector<L1ColDesc>& descs, TransactionDataCpp& td) {
    ItemCounts c = empty_counts(s, descs, td.RIU.size());
    const auto width = static_cast<std::size_t>(s.labels.width());
    const RowScanner<T> scanner(X, cats, descs);
    DeadlineTicker ticker(s.deadline);
    for (int64_t i = 0; i < s.n; ++i) {
        if (ticker.tick())
            throw DeadlinePassed(kScanTimeout);
        const int32_t cls = s.labels.row_class[i];
        for (std::size_t slot = 0; slot < descs.size(); ++slot) {
            const L1ColDesc& d = descs[slot];
            const int32_t code = scanner.code(d, slot, i);
            if (code < 0 || code >= d.n_codes) continue;
            count_row(d, code, cls, i, width, c, td.RIU);
        }
    }
    td.item_twu = td.RIU;
    return c;
}

// Rows of one column read between two reads of the deadline.
constexpr int64_t kScanBlockRows = 4096;

// visit(code, row) for every row of descriptor d's column with a code in
// 0 .. n_codes - 1, rows ascending: from the codes column preparation kept,
// or coded from X.
template <typename T, typename Visit>
void for_each_code(const RowScanner<T>& scanner, const L1ColDesc& d, std::size_t slot,
                   const L1Setup& s, Visit visit) {
    const uint8_t* bins = d.row_bins.empty() ? nullptr : d.row_bins.data();
    for (int64_t first = 0; first < s.n; first += kScanBlockRows) {
        if (s.deadline.passed()) throw DeadlinePassed(kScanTimeout);
        const int64_t last = std::min(first + kScanBlockRows, s.n);
        for (int64_t i = first; i < last; ++i) {
            // kNoRowBin is at least n_codes.
            const int32_t code = bins ? bins[i] : scanner.code(d, slot, i);
            if (code >= 0 && code < d.n_codes) visit(code, i);
        }
    }
}

// The scan, one column at a time in parallel, in two passes. The first
// counts each item's rows: each row adds the same score to its item's RIU,
// so the plain scan's sum is that score added once per row, formed from the
// count. The second lists the rows of the items the selection can try (at
// or above the K-th largest RIU, which the threshold never falls below):
// every item belongs to one column, so each list is filled by one task, in
// row order. The other items keep empty lists.
template <typename T>
ScannedItems scan_columns(const DenseView<T>& X, const CategoryColumns& cats, const L1Setup& s,
                          const std::vector<L1ColDesc>& descs, int32_t K, TransactionDataCpp& td) {
    guard_row_lists(s, descs);
    const std::size_t n_items = td.RIU.size();
    ScannedItems out;
    out.support.assign(n_items, 0);
    out.rows.resize(n_items);
    const RowScanner<T> scanner(X, cats, descs);
    const auto n_descs = static_cast<int64_t>(descs.size());
    parallel_for(n_descs, true, Schedule::Dynamic, 1, [&](int64_t slot, int) {
        const L1ColDesc& d = descs[slot];
        std::vector<int32_t> count(static_cast<std::size_t>(d.n_codes), 0);
        for_each_code(scanner, d, static_cast<std::size_t>(slot), s,
                      [&count](int32_t code, int64_t) { ++count[code]; });
        for (int32_t code = 0; code < d.n_codes; ++code)
            if (d.code_item[code] > 0) out.support[d.code_item[code] - 1] = count[code];
    });
    if (s.n > 0 && s.deadline.passed()) throw DeadlinePassed(kScanTimeout);
    for (const L1ColDesc& d : descs)
        for (int32_t code = 0; code < d.n_codes; ++code)
            if (const int32_t id = d.code_item[code]; id > 0)
                td.RIU[id - 1] = l1_repeated_sum(d.code_score[code], out.support[id - 1]);
    td.item_twu = td.RIU;

    const double lowest_tried = td.riu_thresh(K);
    const auto tried = [&](int32_t id) {
        return id > 0 && td.RIU[id - 1] > 0.0 && td.RIU[id - 1] >= lowest_tried;
    };
    parallel_for(n_descs, true, Schedule::Dynamic, 1, [&](int64_t slot, int) {
        const L1ColDesc& d = descs[slot];
        std::vector<std::vector<int32_t>*> list(static_cast<std::size_t>(d.n_codes), nullptr);
        bool any = false;
        for (int32_t code = 0; code < d.n_codes; ++code) {
            const int32_t id = d.code_item[code];
            if (!tried(id) || out.support[id - 1] == 0) continue;
            list[code] = &out.rows[static_cast<std::size_t>(id) - 1];
            list[code]->reserve(static_cast<std::size_t>(out.support[id - 1]));
            any = true;
        }
        if (!any) return;
        const auto list_row = [&list](int32_t code, int64_t i) {
            if (list[code]) list[code]->push_back(static_cast<int32_t>(i));
        };
        for_each_code(scanner, d, static_cast<std::size_t>(slot), s, list_row);
    });
    return out;
}

// Pattern-major: all rows of column 0 ascending, then those of column 1, ...
void build_coo(const std::vector<PatternEntry>& patterns,
               const std::vector<std::vector<int32_t>>& item_rows, L1FitResult& out) {
    uint64_t nnz = 0;
    for (const PatternEntry& p : patterns) nnz += item_rows[p.items[0] - 1].size();
    out.coo_rows.reserve(nnz);
    out.coo_cols.reserve(nnz);
    for (std::size_t k = 0; k < patterns.size(); ++k) {
        const auto& rows = item_rows[patterns[k].items[0] - 1];
        out.coo_rows.insert(out.coo_rows.end(), rows.begin(), rows.end());
        out.coo_cols.insert(out.coo_cols.end(), rows.size(), static_cast<int32_t>(k));
    }
}

}  // namespace

template <L1Form Form, typename T>
L1FitResult prepare_and_mine_l1_cpp(const DenseView<T>& X_num, const StridedView<int64_t>& y,
                                    L1GeneralOptions options) {
    constexpr bool plain = Form == L1Form::Plain;
    L1Setup s;
    s.plain = plain;
    s.n = X_num.rows;
    s.p = X_num.cols;
    check_shape_and_K(s.n, s.p, options.K);
    s.deadline = Deadline(options.timeout_s);
    guard_input(s.n, s.p);
    check_timeout_deadline(s.deadline, "prepare_and_mine_l1 setup");
    s.cache_cat_codes = decide_cat_code_cache(options.is_cat, s.n, s.p);
    s.labels = l1_labels(y, s.n);
    s.names = l1_column_names(std::move(options.col_names), s.p);
    set_kinds(options, s);
    check_categories(options.categories, s);
    s.stride = static_cast<int32_t>(std::max<int64_t>(s.p, 10000));
    s.B = options.B;
    s.compute_original_scores = options.compute_original_scores;

    const CategoryColumns& cats = options.categories;
    const int32_t K = options.K;
    L1Columns cols = l1_prepare_columns(X_num, s, cats);
    L1FitResult out;
    if constexpr (plain) {
        const ItemCounts counts = scan_rows_plain(X_num, cats, s, cols.descs, cols.td);
        cols.descs.clear();
        out.patterns = l1_select_patterns(cols.td, counts.support, counts.class_counts, s.labels,
                                          K, options.G);
        build_coo(out.patterns, counts.rows, out);
    } else {
        const ScannedItems items = scan_columns(X_num, cats, s, cols.descs, K, cols.td);
        cols.descs.clear();
        out.patterns = l1_select_patterns_of_rows(cols.td, items.support, items.rows, s.labels,
                                                  K, options.G);
        build_coo(out.patterns, items.rows, out);
    }
    out.td = std::move(cols.td);
    out.original_feature_names = std::move(cols.original_feature_names);
    out.original_feature_scores = std::move(cols.original_feature_scores);
    return out;
}

template L1FitResult prepare_and_mine_l1_cpp<L1Form::Fast, double>(
    const DenseView<double>&, const StridedView<int64_t>&, L1GeneralOptions);
template L1FitResult prepare_and_mine_l1_cpp<L1Form::Fast, float>(
    const DenseView<float>&, const StridedView<int64_t>&, L1GeneralOptions);
template L1FitResult prepare_and_mine_l1_cpp<L1Form::Plain, double>(
    const DenseView<double>&, const StridedView<int64_t>&, L1GeneralOptions);
template L1FitResult prepare_and_mine_l1_cpp<L1Form::Plain, float>(
    const DenseView<float>&, const StridedView<int64_t>&, L1GeneralOptions);

}  // namespace dalmek
