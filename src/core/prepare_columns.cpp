// Items per column: each column's bins (or categories), their utilities, and
// an item for every bin whose utility is positive. Ids are dense, in column
// order and within a column in bin order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/binning.h"
#include "core/column_block.h"
#include "core/column_stats.h"
#include "core/item_labels.h"
#include "core/prepare_internal.h"

namespace dalmek {

namespace {

// An integer-column bound: truncated toward zero. Values outside int32 (only
// from huge edges) are written as their full truncated value rather than cast.
std::string int_bound_text(double v) {
    const double t = std::trunc(v);
    if (t >= std::numeric_limits<int32_t>::min() && t <= std::numeric_limits<int32_t>::max())
        return std::to_string(static_cast<int32_t>(t));
    return fixed_text(t, 0);
}

void check_key_range(double nb, const PrepSetup& s, int64_t j) {
    check_bin_key_range(nb, s.stride, j, s.names[j]);
}

// Correlation term of a binned or pre-coded column: |r|, raised to the
// column's interaction floor when that is larger.
double correlation_term(double r, double floor) {
    const double e = std::fabs(r);
    return (floor > 0.0 && floor > e) ? floor : e;
}

class ItemBuilder {
public:
    ItemBuilder(PrepItems& out, std::vector<double>& raw_u) : out_(out), raw_u_(raw_u) {}

    // Makes an item of a bin with utility u > 0; returns its key, or -1 when
    // the bin makes no item.
    int32_t make(int64_t column, int32_t key, double u, std::string label) {
        if (!(u > 0.0)) return -1;
        const auto id = static_cast<int32_t>(out_.item_col.size() + 1);
        out_.item_col.push_back(static_cast<int32_t>(column));
        out_.item_map.emplace(id, std::move(label));
        out_.bn2id.emplace(key, id);
        raw_u_.push_back(u);
        return key;
    }

private:
    PrepItems& out_;
    std::vector<double>& raw_u_;
};

int32_t bin_key(int64_t bin, const PrepSetup& s, int64_t j) {
    return static_cast<int32_t>(bin * s.stride + j);
}

bool any_item(const std::vector<int32_t>& keys) {
    return std::any_of(keys.begin(), keys.end(), [](int32_t k) { return k >= 0; });
}

// Bin count, edges and per-value codes of a binned column, with the Pearson
// correlation of the codes and the labels.
struct ColumnBinning {
    std::vector<double> edges;
    std::vector<uint8_t> codes;  // kept bins only; empty on the plain path
    double r = 0.0;
};

// A column of X: down X itself (stride p) or a contiguous copy (stride 1).
using ColumnView = StridedView<double>;

// Visits the columns in order and turns them into items; `keep_bins` keeps
// each row's bin in the descriptors (the one-read stage) and chooses the
// bins of binned columns from order statistics found once.
class ColumnItems {
public:
    ColumnItems(const PrepSetup& s, int32_t B, const CategoryColumns& cats, bool keep_bins)
        : s_(s), B_(B), cats_(cats), keep_bins_(keep_bins), items_(out_, raw_u_) {
        out_.cat_categories.resize(static_cast<std::size_t>(s.p));
    }

    void column(int64_t j, const ColumnView& values) {
        switch (s_.kinds[j]) {
            case PrepColumnKind::Categorical: categorical(j); break;
            case PrepColumnKind::Integer: binned(j, values, false); break;
            case PrepColumnKind::Numeric: binned(j, values, true); break;
            case PrepColumnKind::Precoded: precoded(j, values); break;
        }
    }

    PrepItems finish() {
        for (ColDesc& desc : out_.descs) {
            desc.bin_items.resize(desc.bin_keys.size(), 0);
            for (std::size_t b = 0; b < desc.bin_keys.size(); ++b)
                if (desc.bin_keys[b] >= 0) desc.bin_items[b] = out_.bn2id.at(desc.bin_keys[b]);
        }
        out_.item_iu = normalised_utilities(raw_u_);
        return std::move(out_);
    }

private:
    const LabelClasses& all_classes() {
        if (!all_classes_) all_classes_ = label_classes(s_.labels);
        return *all_classes_;
    }

    void categorical(int64_t j);
    void binned(int64_t j, const ColumnView& column, bool scaled);
    // Bins of a binned column's finite values and their labels; every_row:
    // no row dropped out, so the labels are all of them.
    ColumnBinning bin_values(const std::vector<double>& values, const std::vector<int32_t>& labels,
                             bool every_row);
    void precoded(int64_t j, const ColumnView& column);

    // The per-column members of a binned or pre-coded column; its descriptor
    // when any of its bins made an item, else null.
    ColDesc* append_binned(int64_t j, std::vector<double> edges, std::vector<double> weights,
                           double r, std::vector<int32_t> keys);

    // item_iu = u / U_max rounded to 6 decimals, halves away from zero.
    static std::vector<double> normalised_utilities(const std::vector<double>& raw_u) {
        if (raw_u.empty()) return {};
        const double u_max = *std::max_element(raw_u.begin(), raw_u.end());
        std::vector<double> iu(raw_u.size());
        for (std::size_t i = 0; i < raw_u.size(); ++i)
            iu[i] = std::round(1e6 * (raw_u[i] / u_max)) / 1e6;
        return iu;
    }

    const PrepSetup& s_;
    int32_t B_;
    const CategoryColumns& cats_;
    bool keep_bins_;
    PrepItems out_;
    std::vector<double> raw_u_;
    ItemBuilder items_;
    std::optional<LabelClasses> all_classes_;
};

void ColumnItems::categorical(int64_t j) {
    const PrepSetup& s = s_;
    const int64_t n = s.n;
    const bool has_data = prep_has_cat_data(cats_, j);
    std::vector<std::string> categories;
    if (has_data) {
        for (int64_t r = 0; r < n; ++r)
            if (cats_.present[j][r]) categories.push_back(cats_.texts[j][r]);
        std::sort(categories.begin(), categories.end());  // byte-wise
        categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
    }
    const auto kc = static_cast<int32_t>(categories.size());
    check_key_range(kc, s, j);

    std::unordered_map<std::string, int32_t> index;
    index.reserve(categories.size());
    for (int32_t k = 0; k < kc; ++k) index.emplace(categories[k], k);

    std::vector<int32_t> codes(static_cast<std::size_t>(n), -1);
    if (has_data)
        for (int64_t r = 0; r < n; ++r)
            if (cats_.present[j][r]) codes[r] = index.at(cats_.texts[j][r]);

    double total = 0.0;
    std::vector<double> cnt(categories.size(), 0.0), ysum(categories.size(), 0.0);
    for (int64_t r = 0; r < n; ++r) {
        total += static_cast<double>(s.labels[r]);
        if (codes[r] >= 0) {
            cnt[codes[r]] += 1.0;
            ysum[codes[r]] += static_cast<double>(s.labels[r]);
        }
    }

    const double n_d = static_cast<double>(n);
    std::vector<int32_t> keys(categories.size(), -1);
    std::vector<int32_t> indicator(static_cast<std::size_t>(n));
    for (int32_t k = 0; k < kc; ++k) {
        for (int64_t r = 0; r < n; ++r) indicator[r] = codes[r] == k ? 1 : 0;
        const double nmi = nmi_binary_cpp(indicator, s.labels, s.n_classes);
        // n * ysum_k - cnt_k * total > 0: the category's mean label is above
        // the mean label of all rows.
        const double assoc = ysum[k] * n_d + cnt[k] * (-total);
        const double u = assoc > 0.0 ? nmi * 1.0 : nmi * 0.05;
        keys[k] = items_.make(j, bin_key(k + 1, s, j), u, s.names[j] + "=" + categories[k]);
    }

    out_.nb_col.push_back(kc);
    out_.all_edges.push_back({0.0, 1.0});
    out_.bin_weights.push_back({1.0});
    out_.col_corr.push_back(0.0);
    out_.cat_categories[j] = std::move(categories);
    if (!any_item(keys)) return;
    ColDesc desc;
    desc.column = static_cast<int32_t>(j);
    desc.bin_keys = std::move(keys);
    desc.cat_index = std::move(index);
    if (s.cache_cat_codes) desc.cached_codes = std::move(codes);
    out_.descs.push_back(std::move(desc));
}

ColDesc* ColumnItems::append_binned(int64_t j, std::vector<double> edges,
                                    std::vector<double> weights, double r,
                                    std::vector<int32_t> keys) {
    out_.nb_col.push_back(static_cast<int32_t>(weights.size()));
    out_.all_edges.push_back(std::move(edges));
    out_.bin_weights.push_back(std::move(weights));
    out_.col_corr.push_back(r);
    if (!any_item(keys)) return nullptr;
    ColDesc desc;
    desc.column = static_cast<int32_t>(j);
    desc.bin_keys = std::move(keys);
    out_.descs.push_back(std::move(desc));
    return &out_.descs.back();
}

ColumnBinning ColumnItems::bin_values(const std::vector<double>& values,
                                      const std::vector<int32_t>& labels, bool every_row) {
    // The bin-count choice reads the distinct count only through
    // min(count, n_unique - 1) with count <= 20 (automatic) or B, so counting
    // stops once that cap is exceeded.
    const int32_t n_unique = distinct_count_capped(values, (B_ == -1 ? 20 : B_) + 1);
    const auto label_at = [&labels](std::size_t i) { return static_cast<double>(labels[i]); };
    ColumnBinning bins;
    if (!keep_bins_) {
        const int32_t nb = choose_nb_cpp(values, labels, s_.n_classes, B_, n_unique);
        auto [codes, edges] = kbins_cpp(values, nb);
        bins.edges = std::move(edges);
        const auto code_at = [&codes = codes](std::size_t i) {
            return static_cast<double>(codes[i]);
        };
        bins.r = pearson_of(values.size(), code_at, label_at);
        return bins;
    }
    // Only the automatic count reads the labels' classes; the columns that
    // keep every row share those of all labels.
    LabelClasses own_classes;
    if (B_ == -1 && !every_row) own_classes = label_classes(labels);
    FiniteColumnBins found = bin_finite_column(
        values, B_ == -1 && every_row ? all_classes() : own_classes, B_, n_unique);
    bins.edges = std::move(found.edges);
    bins.codes = std::move(found.codes);
    const auto code_at = [&bins](std::size_t i) { return static_cast<double>(bins.codes[i]); };
    bins.r = pearson_of(values.size(), code_at, label_at);
    return bins;
}

// Integer (raw units) and numeric (MinMax-scaled) columns. Only finite values
// take part in the bin-count choice, the edges and the correlation: NaN and
// infinities have no place in a sort, and their rows get no item anyway.
void ColumnItems::binned(int64_t j, const ColumnView& column, bool scaled) {
    const PrepSetup& s = s_;
    const auto n = static_cast<std::size_t>(s.n);
    std::vector<double> all = prep_column_values(column, scaled, s.col_min[j], s.col_range[j]);
    // The finite values and their labels, in row order; copied only when
    // some row drops out (else `all` itself becomes the values).
    std::vector<double> values;
    std::vector<int32_t> dropped_labels;
    if (std::all_of(all.begin(), all.end(), [](double v) { return std::isfinite(v); })) {
        values = std::move(all);
    } else {
        values.resize(n);
        std::size_t n_finite = 0;
        for (double v : all) {
            values[n_finite] = v;
            n_finite += std::isfinite(v) ? 1 : 0;
        }
        values.resize(n_finite);
        dropped_labels.reserve(n_finite);
        for (std::size_t r = 0; r < n; ++r)
            if (std::isfinite(all[r])) dropped_labels.push_back(s.labels[r]);
    }
    const std::vector<int32_t>& labels = dropped_labels.empty() ? s.labels : dropped_labels;
    if (values.empty()) {
        // No finite value: no bins and no items.
        out_.nb_col.push_back(0);
        out_.all_edges.push_back({0.0, 1.0});
        out_.bin_weights.emplace_back();
        out_.col_corr.push_back(0.0);
        return;
    }

    ColumnBinning bins = bin_values(values, labels, dropped_labels.empty());
    const std::vector<double>& edges = bins.edges;
    const double r = bins.r;
    const auto nbj = static_cast<int32_t>(edges.size() < 2 ? 0 : edges.size() - 1);
    check_key_range(nbj, s, j);

    double largest = -std::numeric_limits<double>::infinity();
    for (double edge : edges)
        if (edge > largest) largest = edge;
    const double d = largest > 0.0 ? largest : 1.0;
    std::vector<double> weights(static_cast<std::size_t>(nbj));
    for (int32_t b = 0; b < nbj; ++b) weights[b] = edges[b + 1] / d;

    const double e = correlation_term(r, s.eu_floor[j]);
    const auto bound = [&](double edge) {
        return scaled ? fixed_text(edge * s.col_range[j] + s.col_min[j], 3) : int_bound_text(edge);
    };
    std::vector<int32_t> keys(static_cast<std::size_t>(nbj), -1);
    for (int32_t b = 1; b <= nbj; ++b) {
        // A negative correlation takes the weights in mirrored order.
        const double weight = r >= 0.0 ? weights[b - 1] : weights[nbj - b];
        keys[b - 1] = items_.make(j, bin_key(b, s, j), weight * e,
                                  range_label(s.names[j], bound(edges[b - 1]), bound(edges[b])));
    }

    ColDesc* desc = append_binned(j, std::move(bins.edges), std::move(weights), r, std::move(keys));
    if (!desc || !keep_bins_) return;
    if (bins.codes.size() == n) {
        desc->row_bins = std::move(bins.codes);
        return;
    }
    desc->row_bins.assign(n, kNoRowBin);
    std::size_t next = 0;
    for (std::size_t row = 0; row < n; ++row)
        if (std::isfinite(all[row])) desc->row_bins[row] = bins.codes[next++];
}

// Pre-coded columns hold 0-based bin codes; the bin count follows the largest
// finite code. It is computed in double, so a huge code is refused by the key
// check instead of overflowing a cast.
void ColumnItems::precoded(int64_t j, const ColumnView& column) {
    const PrepSetup& s = s_;
    double top = 0.0;
    for (int64_t r = 0; r < s.n; ++r) {
        const double x = column[r];
        if (std::isfinite(x)) top = std::max(top, std::trunc(x));
    }
    check_key_range(top + 1.0, s, j);
    const auto nb = static_cast<int32_t>(top) + 1;

    std::vector<double> edges(static_cast<std::size_t>(nb) + 1);
    for (int32_t b = 0; b <= nb; ++b) edges[b] = static_cast<double>(b);
    const double w = 1.0 / static_cast<double>(nb);

    // Non-finite values count as 0.0 in the correlation.
    const double r = pearson_of(
        static_cast<std::size_t>(s.n),
        [&column](std::size_t i) {
            const double x = column[static_cast<int64_t>(i)];
            return std::isfinite(x) ? x : 0.0;
        },
        [&s](std::size_t i) { return static_cast<double>(s.labels[i]); });
    const double u = w * correlation_term(r, s.eu_floor[j]);

    std::vector<int32_t> keys(static_cast<std::size_t>(nb), -1);
    for (int32_t b = 1; b <= nb; ++b)
        keys[b - 1] = items_.make(j, bin_key(b, s, j), u,
                                  range_label(s.names[j], fixed_text(b - 1, 3), fixed_text(b, 3)));

    ColDesc* desc = append_binned(j, std::move(edges),
                                  std::vector<double>(static_cast<std::size_t>(nb), w), r,
                                  std::move(keys));
    if (!desc || !keep_bins_) return;
    if (nb <= kMaxRowBins) {
        desc->row_bins.resize(static_cast<std::size_t>(s.n));
        for (int64_t row = 0; row < s.n; ++row) {
            const int32_t bin = prep_precoded_bin(column[row], nb);
            desc->row_bins[row] = bin < 0 ? kNoRowBin : static_cast<uint8_t>(bin);
        }
    } else {
        desc->cached_codes.resize(static_cast<std::size_t>(s.n));
        for (int64_t row = 0; row < s.n; ++row)
            desc->cached_codes[row] = prep_precoded_bin(column[row], nb);
    }
}

}  // namespace

// The rows that drop out are the same as with prep_scaled's NaN. A
// contiguous column is scaled two values at a time, with the same division
// of each value.
std::vector<double> prep_column_values(const StridedView<double>& column, bool scaled,
                                       double col_min, double col_range) {
    const auto n = static_cast<std::size_t>(column.size);
    std::vector<double> out(n);
    if (!scaled || column.stride != 1) {
        for (std::size_t r = 0; r < n; ++r) {
            const double x = column[static_cast<int64_t>(r)];
            out[r] = scaled ? (x - col_min) / col_range : x;
        }
        return out;
    }
    using DoublePair = double __attribute__((vector_size(16)));
    const DoublePair lo = {col_min, col_min};
    const DoublePair range = {col_range, col_range};
    std::size_t r = 0;
    for (; r + 2 <= n; r += 2) {
        DoublePair v;
        std::memcpy(&v, column.data + r, sizeof v);
        v = (v - lo) / range;
        std::memcpy(out.data() + r, &v, sizeof v);
    }
    for (; r < n; ++r) out[r] = (column.data[r] - col_min) / col_range;
    return out;
}

void prep_column_scaling(const StridedView<double>& column, double& col_min, double& col_range) {
    double lo = std::numeric_limits<double>::max();
    double hi = -std::numeric_limits<double>::max();
    bool any = false;
    for (int64_t r = 0; r < column.size; ++r) {
        const double v = column[r];
        if (!std::isfinite(v)) continue;
        any = true;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    col_min = 0.0;
    col_range = 1.0;
    if (!any) return;
    col_min = lo;
    if (lo < hi) col_range = hi - lo;
}

PrepItems prep_column_items(const MatrixView& X, const PrepSetup& s, int32_t B,
                            const CategoryColumns& cats) {
    ColumnItems items(s, B, cats, false);
    for (int64_t j = 0; j < s.p; ++j) items.column(j, {X.data + j, X.rows, X.cols});
    return items.finish();
}

// The buffers that outlive a column, the block (n doubles for each of at most
// min(8, p) columns) and the kept row bins (a byte per row and column), stay
// within the set-up's request of 8np + 32n bytes, which weighs a copy of X.
PrepItems prep_column_items_once(const MatrixView& X, PrepSetup& s, int32_t B,
                                 const CategoryColumns& cats) {
    ColumnItems items(s, B, cats, true);
    ColumnBlock<double> block;
    const auto numbers = [&s](int64_t j) { return s.kinds[j] != PrepColumnKind::Categorical; };
    for (int64_t first = 0; first < s.p; first += ColumnBlock<double>::kWidth) {
        block.load(X.data, X.rows, X.cols, first, numbers);
        for (int64_t j = first; j < std::min(first + ColumnBlock<double>::kWidth, s.p); ++j) {
            const ColumnView column = block.column(j);
            if (s.kinds[j] == PrepColumnKind::Numeric)
                prep_column_scaling(column, s.col_min[j], s.col_range[j]);
            items.column(j, column);
        }
    }
    return items.finish();
}

}  // namespace dalmek
