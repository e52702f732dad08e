// Entry of the transaction preparation: argument checks, column set-up, and
// the assembly of the record from the items and row-coding stages.
#include "core/prepare_transactions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/column_stats.h"
#include "core/memory_guard.h"
#include "core/prepare_internal.h"

namespace dalmek {

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Refuses an empty X, row or column counts above int32, a label count different from the row
// count, and any B other than -1 or 2..100. For example, B = -1 and B = 2 pass, while B = 0, 1 and
// 101 throw.
void check_shape_and_B(const MatrixView& X, const StridedView<int64_t>& y, int32_t B) {
    if (X.rows < 1) throw std::invalid_argument("X must have at least one row");
    if (X.cols < 1) throw std::invalid_argument("X must have at least one column");
    // Row and column counts are stored (and items indexed) as int32.
    if (X.rows > kInt32Max)
        throw std::invalid_argument("X has more rows than fit in int32, got " +
                                    std::to_string(X.rows));
    if (X.cols > kInt32Max)
        throw std::invalid_argument("X has more columns than fit in int32, got " +
                                    std::to_string(X.cols));
    validate_same_size(static_cast<uint64_t>(X.rows), static_cast<uint64_t>(y.size), "X.shape[0]",
                       "y.shape[0]");
    if (B != -1 && (B < 2 || B > 100))
        throw std::invalid_argument("B must be -1 (auto) or in range [2, 100], got " +
                                    std::to_string(B));
}

// Estimates the native memory as 8 bytes per cell plus 32 per row before anything is built. For
// example, n = 1000 and p = 50 give 8 * 50000 + 32 * 1000 = 432000 bytes. checked_mul_size_t
// handles an n * p product that does not fit.
void guard_input_size(int64_t n, int64_t p) {
    const std::string context =
        "prepare_transactions_cpp(n=" + std::to_string(n) + ", p=" + std::to_string(p) + ")";
    const uint64_t cells = checked_mul_size_t(static_cast<uint64_t>(n), static_cast<uint64_t>(p),
                                              context);
    ensure_native_memory_available(8 * cells + 32 * static_cast<uint64_t>(n), context, 0.9);
}

// Labels are 32-bit class ids: a value above 2^31 - 1 is refused rather than
// narrowed into another class.
void set_labels(const StridedView<int64_t>& y, PrepSetup& s) {
    s.labels.resize(static_cast<std::size_t>(s.n));
    for (int64_t i = 0; i < s.n; ++i) {
        const int64_t label = y[i];
        if (label < 0)
            throw std::invalid_argument("y contains negative label at index " +
                                        std::to_string(i));
        if (label > std::numeric_limits<int32_t>::max())
            throw std::invalid_argument("y contains label above 2147483647 at index " +
                                        std::to_string(i) + ", got " + std::to_string(label));
        s.labels[i] = static_cast<int32_t>(label);
    }
    // Classes are counted on a sorted copy, so s.labels keeps row order and the ids need not be
    // contiguous. For example, y = {3, 1, 3} sorts to {1, 3, 3}, and unique leaves 2 classes.
    std::vector<int32_t> distinct = s.labels;
    std::sort(distinct.begin(), distinct.end());
    s.n_classes =
        static_cast<int32_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
    if (s.n_classes < 2)
        throw std::invalid_argument("y must contain at least 2 distinct classes, got " +
                                    std::to_string(s.n_classes));
}

// Strength of one interaction pair: the correlation of the column product
// (centred, and raw) with the labels, over rows where both values are finite.
// Negative when the pair has fewer than 10 such rows.
double pair_strength(const MatrixView& X, const std::vector<int32_t>& labels, int64_t l,
                     int64_t r) {
    // Makes two passes over the rows. The first finds the means over rows where both values are
    // finite. The second builds the products over those same rows, so all three vectors have
    // length m.
    int64_t m = 0;
    double sum_l = 0.0, sum_r = 0.0;
    for (int64_t row = 0; row < X.rows; ++row) {
        const double xl = X.at(row, l), xr = X.at(row, r);
        if (!std::isfinite(xl) || !std::isfinite(xr)) continue;
        ++m;
        sum_l += xl;
        sum_r += xr;
    }
    if (m < 10) return -1.0;
    const double mean_l = sum_l / static_cast<double>(m);
    const double mean_r = sum_r / static_cast<double>(m);
    std::vector<double> centred, raw, ys;
    centred.reserve(m);
    raw.reserve(m);
    ys.reserve(m);
    for (int64_t row = 0; row < X.rows; ++row) {
        const double xl = X.at(row, l), xr = X.at(row, r);
        if (!std::isfinite(xl) || !std::isfinite(xr)) continue;
        centred.push_back((xr - mean_r) * (xl - mean_l));
        raw.push_back(xr * xl);
        // Class ids enter the correlation as numbers, so the result depends on how the classes are
        // numbered.
        ys.push_back(static_cast<double>(labels[row]));
    }
    const double c = std::max(std::fabs(pearson_cpp(centred, ys)), std::fabs(pearson_cpp(raw, ys)));
    // The 1e-6 floor keeps every pair with at least 10 rows strictly positive. This keeps it apart
    // from the -1.0 returned for too few rows, which callers skip.
    return std::max(c, 1e-6);
}

void set_interaction_floors(const MatrixView& X, const std::vector<int32_t>* left,
                            const std::vector<int32_t>* right, PrepSetup& s) {
    // Every floor is zeroed before the early return. Null, empty or unequal pair lists therefore
    // leave all floors at 0 instead of throwing.
    s.eu_floor.assign(static_cast<std::size_t>(s.p), 0.0);
    if (!left || !right || left->empty() || left->size() != right->size()) return;
    for (std::size_t i = 0; i < left->size(); ++i) {
        const int64_t l = (*left)[i], r = (*right)[i];
        // Pairs with an index outside [0, p), or with both sides on one column, are skipped
        // silently.
        if (l < 0 || l >= s.p || r < 0 || r >= s.p || l == r) continue;
        const double c = pair_strength(X, s.labels, l, r);
        if (c < 0.0) continue;
        // A column keeps the largest strength of all pairs it appears in, on either side. For
        // example, pairs (0, 2) at 0.3 and (2, 5) at 0.1 give floor[0] = 0.3, floor[2] = 0.3 and
        // floor[5] = 0.1.
        s.eu_floor[l] = std::max(s.eu_floor[l], c);
        s.eu_floor[r] = std::max(s.eu_floor[r], c);
    }
}

void set_names(std::vector<std::string> col_names, PrepSetup& s) {
    // Names are kept only when there is exactly one per column. Otherwise all of them are
    // replaced, so p = 3 with two names gives col0, col1, col2.
    if (col_names.size() == static_cast<std::size_t>(s.p)) {
        s.names = std::move(col_names);
        return;
    }
    s.names.resize(static_cast<std::size_t>(s.p));
    for (int64_t j = 0; j < s.p; ++j) s.names[j] = "col" + std::to_string(j);
}

// Masks shorter than p count as 0 beyond their end.
void set_masks(const StridedView<uint8_t>& is_cat, const StridedView<uint8_t>& is_int,
               const std::vector<bool>& is_precoded, PrepSetup& s) {
    const auto flag = [](const StridedView<uint8_t>& mask, int64_t j) {
        return j < mask.size && mask[j] != 0;
    };
    s.is_cat.resize(s.p);
    s.is_int.resize(s.p);
    s.is_precoded.resize(s.p);
    s.kinds.resize(s.p);
    for (int64_t j = 0; j < s.p; ++j) {
        // Precoded takes precedence over both flags, and categorical takes precedence over
        // integer. A column marked categorical and integer is Categorical, with is_int still set.
        // A precoded column has both flags cleared.
        const bool pre = static_cast<std::size_t>(j) < is_precoded.size() && is_precoded[j];
        s.is_precoded[j] = pre;
        s.is_cat[j] = !pre && flag(is_cat, j);
        s.is_int[j] = !pre && flag(is_int, j);
        s.kinds[j] = pre            ? PrepColumnKind::Precoded
                     : s.is_cat[j] ? PrepColumnKind::Categorical
                     : s.is_int[j] ? PrepColumnKind::Integer
                                   : PrepColumnKind::Numeric;
    }
}

void check_categories(const CategoryColumns& cats, const PrepSetup& s) {
    // An empty texts list means no column has raw category data. Otherwise there must be one entry
    // per column.
    if (!cats.texts.empty() && cats.texts.size() != static_cast<std::size_t>(s.p))
        throw std::invalid_argument("cat_raw_strs size mismatch: got " +
                                    std::to_string(cats.texts.size()) + ", expected " +
                                    std::to_string(s.p));
    // The row loops index both lists of a column by row.
    for (int64_t j = 0; j < s.p; ++j) {
        // Only categorical columns with data are checked. Other columns may keep lists of any
        // length.
        if (s.kinds[j] != PrepColumnKind::Categorical || !prep_has_cat_data(cats, j)) continue;
        if (cats.texts[j].size() != static_cast<std::size_t>(s.n) ||
            cats.present[j].size() != static_cast<std::size_t>(s.n))
            throw std::invalid_argument("category data of column " + std::to_string(j) +
                                        " must hold one entry per row");
    }
}

// MinMax scaling of every numeric column, each read down X.
void set_scaling(const MatrixView& X, PrepSetup& s) {
    // Each numeric column is read as a view that starts at column j and steps by cols. Other kinds
    // keep the defaults of min 0 and range 1 set by the caller.
    for (int64_t j = 0; j < s.p; ++j)
        if (s.kinds[j] == PrepColumnKind::Numeric)
            prep_column_scaling({X.data + j, X.rows, X.cols}, s.col_min[j], s.col_range[j]);
}

// Per-row category codes are kept for the row coding when they take at most
// half of the memory budget; this lookup never throws.
bool decide_cat_code_cache(const PrepSetup& s) {
    // Each cached code takes 4 bytes per row per categorical column. For example, 3 categorical
    // columns and 1,000,000 rows request 12,000,000 bytes, which are cached only when the budget
    // is at least 24,000,000. With no known budget the codes are cached.
    const auto n_cat = std::count(s.kinds.begin(), s.kinds.end(), PrepColumnKind::Categorical);
    if (n_cat == 0) return false;
    const auto budget = native_memory_budget();
    if (!budget) return true;
    const uint64_t request = static_cast<uint64_t>(n_cat) * static_cast<uint64_t>(s.n) * 4;
    return static_cast<uint64_t>(static_cast<double>(*budget) * 0.5) >= request;
}

// Builds, for each column, a table that maps bin b (1..nb) to its item id. Index 0 and bins absent
// from bn2id stay 0, and columns with no bins get an empty table.
std::vector<std::vector<int32_t>> make_col_bin_item(const PrepItems& items, int32_t stride) {
    std::vector<std::vector<int32_t>> col_bin_item(items.nb_col.size());
    for (std::size_t j = 0; j < items.nb_col.size(); ++j) {
        const int32_t nb = items.nb_col[j];
        if (nb < 1) continue;
        auto& bins = col_bin_item[j];
        bins.assign(static_cast<std::size_t>(nb) + 1, 0);
        // Keys fit in int32: the items stage refused every column whose did not.
        for (int32_t b = 1; b <= nb; ++b) {
            // The key is b * stride + j. For example, with stride 10000, bin 3 of column 7 gives
            // key 30007.
            const int64_t key = static_cast<int64_t>(b) * stride + static_cast<int64_t>(j);
            const auto found = items.bn2id.find(static_cast<int32_t>(key));
            if (found != items.bn2id.end()) bins[b] = found->second;
        }
    }
    return col_bin_item;
}

}  // namespace

// Runs the whole preparation in a fixed order: argument and memory checks come before any
// allocation, then the setup is filled, then items and rows are built, and the results are moved
// into the record. set_labels must run before set_interaction_floors, which reads s.labels.
// set_masks must run before check_categories and the cache decision, because both read s.kinds.
TransactionDataCpp prepare_transactions_tuned(
    const MatrixView& X, const StridedView<int64_t>& y, int32_t B,
    std::vector<std::string> col_names, const StridedView<uint8_t>& is_cat,
    const StridedView<uint8_t>& is_int, std::vector<bool> is_precoded, CategoryColumns categories,
    const std::vector<int32_t>* eu_pair_left, const std::vector<int32_t>* eu_pair_right,
    const PrepTuning& tuning) {
    check_shape_and_B(X, y, B);
    guard_input_size(X.rows, X.cols);

    PrepSetup s;
    s.n = X.rows;
    s.p = X.cols;
    // Making the stride at least p and at least 10000 keeps j below it, so no two (bin, column)
    // pairs share a key.
    s.stride = static_cast<int32_t>(std::max<int64_t>(s.p, 10000));
    set_labels(y, s);
    set_interaction_floors(X, eu_pair_left, eu_pair_right, s);
    set_names(std::move(col_names), s);
    set_masks(is_cat, is_int, is_precoded, s);
    check_categories(categories, s);
    // These defaults must be in place before either branch, because the single-pass branch fills
    // the scaling while it reads.
    s.col_min.assign(static_cast<std::size_t>(s.p), 0.0);
    s.col_range.assign(static_cast<std::size_t>(s.p), 1.0);
    // decide_cat_code_cache is evaluated as the argument even when the tuning sets a value.
    s.cache_cat_codes = tuning.cache_cat_codes.value_or(decide_cat_code_cache(s));

    PrepItems items;
    PrepRows rows;
    // The plain path scales first, then builds the items and re-reads X to code the rows. The
    // other path reads X once and codes the rows from the bins it kept.
    if (tuning.plain) {
        set_scaling(X, s);
        items = prep_column_items(X, s, B, categories);
        rows = prep_code_rows(X, s, categories, items, tuning.stripe_rows);
    } else {
        // Sets the scaling column by column as it reads them.
        items = prep_column_items_once(X, s, B, categories);
        rows = prep_code_rows_from_bins(s, categories, items, tuning.stripe_rows);
    }

    TransactionDataCpp td;
    td.transactions = std::move(rows.transactions);
    td.item_twu = std::move(rows.item_twu);
    td.item_map = std::move(items.item_map);
    td.RIU = std::move(rows.RIU);
    td.item_iu = std::move(items.item_iu);
    td.item_col = std::move(items.item_col);
    // These casts keep their value because check_shape_and_B refused counts above int32.
    td.row_count = static_cast<int32_t>(s.n);
    td.col_count = static_cast<int32_t>(s.p);
    // This must run before bn2id is moved out on the next line, since it looks keys up in
    // items.bn2id.
    td.col_bin_item = make_col_bin_item(items, s.stride);
    td.bn2id = std::move(items.bn2id);
    td.nb_col = std::move(items.nb_col);
    td.bin_weights = std::move(items.bin_weights);
    td.col_corr = std::move(items.col_corr);
    td.all_edges = std::move(items.all_edges);
    td.col_min = std::move(s.col_min);
    td.col_range = std::move(s.col_range);
    td.is_cat_v = std::move(s.is_cat);
    td.is_int_v = std::move(s.is_int);
    td.is_precoded_v = std::move(s.is_precoded);
    td.cat_categories = std::move(items.cat_categories);
    td.bkey_stride = s.stride;
    return td;
}

TransactionDataCpp prepare_transactions_cpp(
    const MatrixView& X, const StridedView<int64_t>& y, int32_t B,
    std::vector<std::string> col_names, const StridedView<uint8_t>& is_cat,
    const StridedView<uint8_t>& is_int, std::vector<bool> is_precoded, CategoryColumns categories,
    const std::vector<int32_t>* eu_pair_left, const std::vector<int32_t>* eu_pair_right) {
    // Runs the tuned preparation with a default-constructed PrepTuning.
    return prepare_transactions_tuned(X, y, B, std::move(col_names), is_cat, is_int,
                                      std::move(is_precoded), std::move(categories), eu_pair_left,
                                      eu_pair_right, PrepTuning{});
}

}  // namespace dalmek
