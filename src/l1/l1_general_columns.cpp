// Column preparation of the general fused L = 1 path: each column's codes,
// their scores and an item for every code whose score is positive. Ids are
// dense, in column order and within a column in code order.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/binning.h"
#include "core/column_block.h"
#include "core/column_stats.h"
#include "core/item_labels.h"
#include "core/prepare_internal.h"
#include "l1/l1_general_internal.h"

namespace dalmek {

namespace {

// Columns are checked for the deadline every 256 columns.
constexpr int64_t kColumnCheckInterval = 256;

std::vector<double> code_bounds(int32_t nb) {
    std::vector<double> bounds(static_cast<std::size_t>(nb) + 1);
    for (int32_t b = 0; b <= nb; ++b) bounds[b] = static_cast<double>(b);
    return bounds;
}

std::string bound_label(const std::string& name, double lo, double hi) {
    return range_label(name, fixed_text(lo, 3), fixed_text(hi, 3));
}

// Edges and per-value codes of a binned column's finite values: int32 codes
// from kbins_cpp, or byte codes from bin_finite_column.
struct ValueCodes {
    std::vector<double> edges;
    std::vector<int32_t> wide;
    std::vector<uint8_t> narrow;
    int32_t at(std::size_t v) const { return wide.empty() ? narrow[v] : wide[v]; }
};

bool has_item(const L1ColDesc& d) {
    return std::any_of(d.code_item.begin(), d.code_item.end(), [](int32_t id) { return id > 0; });
}

// Per row of n the code of the value of that row (value v of `count` is in
// row row_of(v)), kNoRowBin for the rows without a value.
template <typename RowOf, typename CodeAt>
std::vector<uint8_t> row_bins_of(std::size_t n, std::size_t count, RowOf row_of, CodeAt code_at) {
    std::vector<uint8_t> out(n, kNoRowBin);
    for (std::size_t v = 0; v < count; ++v) out[row_of(v)] = static_cast<uint8_t>(code_at(v));
    return out;
}

// Per row of x[0 .. n) the code of value(x) by the interior edges, kNoRowBin
// for a non-finite x; the edges hold at most kMaxRowBins bins.
template <typename Value>
std::vector<uint8_t> coded_rows(const double* x, std::size_t n, const std::vector<double>& edges,
                                Value value) {
    const BinCoder coder(edges);
    std::vector<uint8_t> out(n, kNoRowBin);
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i])) out[i] = static_cast<uint8_t>(coder.code(value(x[i])));
    return out;
}

// The smallest and the largest finite value of x[0 .. n) (as std::min and
// std::max pick them) and how many values are finite.
struct FiniteRange {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    std::size_t count = 0;
};

FiniteRange finite_range(const double* x, std::size_t n) {
    // Locals rather than the members of the result, which GCC would keep in
    // memory through the loop.
    FiniteRange r;
    double lo = r.lo, hi = r.hi;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) continue;
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
        ++count;
    }
    return {lo, hi, count};
}

class ColumnPreparer {
public:
    ColumnPreparer(const L1Setup& s, const CategoryColumns& cats, L1Columns& out)
        : s_(s), cats_(cats), out_(out), td_(out.td) {}

    // Each takes column j's n values as doubles.
    void categorical(int64_t j);
    void adaptive(const double* x, int64_t j);
    void precoded(const double* x, int64_t j);
    void binned(const double* x, int64_t j);

    // Column entries first, then the categorical dummies.
    void join_original_scores() {
        for (auto& name : dummy_names_) out_.original_feature_names.push_back(std::move(name));
        for (double v : dummy_scores_) out_.original_feature_scores.push_back(v);
    }

    void normalise_scores();

private:
    L1ColDesc new_desc(int64_t j, int32_t n_codes) const {
        L1ColDesc d;
        d.col = static_cast<int32_t>(j);
        d.n_codes = n_codes;
        d.code_score.assign(static_cast<std::size_t>(n_codes), 0.0);
        d.code_item.assign(static_cast<std::size_t>(n_codes), 0);
        return d;
    }

    // Makes an item of 1-based code k when its score is positive (NaN is not).
    void make_item(int64_t j, int32_t k, double score, std::string label, L1ColDesc& d) {
        if (!(score > 0.0)) return;
        const auto id = static_cast<int32_t>(td_.item_col.size() + 1);
        td_.item_col.push_back(static_cast<int32_t>(j));
        td_.item_map.emplace(id, std::move(label));
        // The key range of the column was checked before its codes were made.
        td_.bn2id.emplace(static_cast<int32_t>(static_cast<int64_t>(k) * s_.stride + j), id);
        d.code_score[k - 1] = score;
        d.code_item[k - 1] = id;
        max_score_ = std::max(max_score_, score);
    }

    // Items of a binned, pre-coded or adaptive column by the bin score rule.
    template <typename Label>
    void scored_items(int64_t j, double r, const std::vector<double>& weights, L1ColDesc& d,
                      Label label) {
        for (int32_t k = 1; k <= d.n_codes; ++k)
            make_item(j, k, l1_bin_score(r, weights, k), label(k), d);
    }

    void push_members(int32_t nb, std::vector<double> edges, std::vector<double> weights,
                      double r) {
        td_.nb_col.push_back(nb);
        td_.all_edges.push_back(std::move(edges));
        td_.bin_weights.push_back(std::move(weights));
        td_.col_corr.push_back(r);
    }

    // Keeps a column's codes (-1 = none) for the scan, which then never
    // reads the column again.
    void keep_codes(const std::vector<int32_t>& codes, L1ColDesc& d) const {
        if (s_.plain || d.n_codes > kMaxRowBins || !has_item(d)) return;
        d.row_bins.resize(codes.size());
        for (std::size_t i = 0; i < codes.size(); ++i)
            d.row_bins[i] = codes[i] < 0 ? kNoRowBin : static_cast<uint8_t>(codes[i]);
    }

    void keep_if_any_item(L1ColDesc d) {
        if (has_item(d)) out_.descs.push_back(std::move(d));
    }

    // Bins of a binned column's finite values: by choose_nb_cpp and
    // kbins_cpp, or, for numbers and a count bin_finite_column can code,
    // from order statistics found once with each value coded once.
    ValueCodes percentile_bins(const std::vector<double>& values,
                               const std::vector<int32_t>& labels, int32_t n_unique) const;
    bool finite_bins_apply(const std::vector<double>& values) const;
    ValueCodes finite_bins(const std::vector<double>& values, const std::vector<int32_t>& labels,
                           bool every_row, int32_t n_unique);

    void original_score(int64_t j, const std::vector<int32_t>& codes) {
        if (!s_.compute_original_scores) return;
        out_.original_feature_names.push_back(s_.names[j]);
        out_.original_feature_scores.push_back(l1_ig_multicodes(codes, s_.labels));
    }

    void dummy_score(std::string name, const std::vector<uint8_t>& indicator) {
        dummy_names_.push_back(std::move(name));
        dummy_scores_.push_back(l1_ig_binary_indicator(s_.labels, indicator));
    }

    void one_hot_scores(int64_t j, const std::vector<std::string>& categories,
                        const std::vector<int32_t>& codes, bool has_data);

    const L1Setup& s_;
    const CategoryColumns& cats_;
    L1Columns& out_;
    TransactionDataCpp& td_;
    double max_score_ = 0.0;
    std::optional<LabelClasses> all_classes_;  // of all rows' labels, made once
    std::vector<std::string> dummy_names_;
    std::vector<double> dummy_scores_;
};

void ColumnPreparer::one_hot_scores(int64_t j, const std::vector<std::string>& categories,
                                    const std::vector<int32_t>& codes, bool has_data) {
    const auto n = static_cast<std::size_t>(s_.n);
    std::vector<uint8_t> indicator(n);
    for (std::size_t c = 0; c < categories.size(); ++c) {
        for (std::size_t i = 0; i < n; ++i) indicator[i] = codes[i] == static_cast<int32_t>(c);
        dummy_score(l1_dummy_name(s_.names[j], categories[c]), indicator);
    }
    if (!has_data) return;
    const auto& present = cats_.present[j];
    if (std::all_of(present.begin(), present.end(), [](uint8_t f) { return f != 0; })) return;
    for (std::size_t i = 0; i < n; ++i) indicator[i] = present[i] == 0;
    dummy_score(l1_dummy_name(s_.names[j], "<NA>"), indicator);
}

void ColumnPreparer::categorical(int64_t j) {
    const auto n = static_cast<std::size_t>(s_.n);
    const bool has_data = prep_has_cat_data(cats_, j);
    std::vector<std::string> categories;
    if (has_data) {
        for (std::size_t i = 0; i < n; ++i)
            if (cats_.present[j][i]) categories.push_back(cats_.texts[j][i]);
        std::sort(categories.begin(), categories.end());  // byte-wise
        categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
    }
    const auto kc = static_cast<int32_t>(categories.size());
    check_bin_key_range(kc, s_.stride, j, s_.names[j]);

    L1ColDesc d = new_desc(j, kc);
    d.is_cat = true;
    d.cat_code.reserve(categories.size());
    for (int32_t c = 0; c < kc; ++c) d.cat_code.emplace(categories[c], c);

    std::vector<int32_t> codes(n, -1);
    if (has_data)
        for (std::size_t i = 0; i < n; ++i)
            if (cats_.present[j][i]) codes[i] = d.cat_code.at(cats_.texts[j][i]);
    if (s_.compute_original_scores) one_hot_scores(j, categories, codes, has_data);

    const auto& labels = s_.labels;
    double total = 0.0;
    std::vector<double> cnt(categories.size(), 0.0), sum(categories.size(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        total += labels.labels_d[i];
        if (codes[i] < 0) continue;
        cnt[codes[i]] += 1.0;
        sum[codes[i]] += labels.labels_d[i];
    }
    const double n_d = static_cast<double>(n);
    std::vector<int32_t> indicator(n);
    for (int32_t c = 0; c < kc; ++c) {
        for (std::size_t i = 0; i < n; ++i) indicator[i] = codes[i] == c ? 1 : 0;
        const double nmi = nmi_binary_cpp(indicator, labels.labels, labels.n_cls);
        // Positive exactly when the category's mean label exceeds the overall one.
        const double assoc = cnt[c] * (-total) + sum[c] * n_d;
        const double score = assoc > 0.0 ? nmi * 1.0 : nmi * 0.05;
        make_item(j, c + 1, score, s_.names[j] + "=" + categories[c], d);
    }

    push_members(kc, {0.0, 1.0}, {1.0}, 0.0);
    td_.cat_categories[j] = std::move(categories);
    if (s_.cache_cat_codes) d.row_codes = std::move(codes);
    keep_if_any_item(std::move(d));
}

void ColumnPreparer::adaptive(const double* x, int64_t j) {
    const std::vector<double>& raw = (*s_.adaptive_cols)[s_.adaptive_pos[j]].edges;
    if (raw.size() < 2) {
        push_members(0, {0.0}, {}, 0.0);
        return;
    }
    check_bin_key_range(static_cast<double>(raw.size() - 1), s_.stride, j, s_.names[j]);
    const auto nb = static_cast<int32_t>(raw.size() - 1);
    const auto n = static_cast<std::size_t>(s_.n);
    std::vector<int32_t> codes(n, -1);
    std::vector<double> values(n, 0.0);
    const BinCoder coder(raw);
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) continue;
        const int32_t code = s_.plain ? bin_code(raw, x[i]) : coder.code(x[i]);
        codes[i] = std::clamp(code, 0, nb - 1);
        values[i] = codes[i];
    }
    original_score(j, codes);
    const double r = pearson_cpp(values, s_.labels.labels_d);
    const std::vector<double> weights(static_cast<std::size_t>(nb), 1.0 / nb);

    L1ColDesc d = new_desc(j, nb);
    d.is_adaptive = true;
    scored_items(j, r, weights, d, [&](int32_t k) { return bound_label(s_.names[j], k - 1, k); });
    push_members(nb, code_bounds(nb), weights, r);
    d.raw_edges = raw;
    d.edges = code_bounds(nb);
    keep_codes(codes, d);
    keep_if_any_item(std::move(d));
}

void ColumnPreparer::precoded(const double* x, int64_t j) {
    const auto n = static_cast<std::size_t>(s_.n);
    // The largest code in double, so a huge value is refused by the key check
    // instead of overflowing a cast.
    double top = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i])) top = std::max(top, std::trunc(x[i]));
    check_bin_key_range(top + 1.0, s_.stride, j, s_.names[j]);
    const auto nb = static_cast<int32_t>(top) + 1;

    std::vector<int32_t> codes(n, -1);
    std::vector<double> values(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) continue;
        codes[i] = static_cast<int32_t>(std::clamp(std::trunc(x[i]), 0.0, top));
        values[i] = x[i];
    }
    original_score(j, codes);
    const double r = pearson_cpp(values, s_.labels.labels_d);
    const std::vector<double> weights(static_cast<std::size_t>(nb), 1.0 / nb);

    L1ColDesc d = new_desc(j, nb);
    d.is_precoded = true;
    scored_items(j, r, weights, d, [&](int32_t k) { return bound_label(s_.names[j], k - 1, k); });
    push_members(nb, code_bounds(nb), weights, r);
    d.edges = code_bounds(nb);
    keep_codes(codes, d);
    keep_if_any_item(std::move(d));
}

// Integer (raw units) and numeric (MinMax-scaled) columns. Only finite values
// take part in the bin-count choice, the edges and the correlation, as in
// transaction preparation: a NaN has no place in a sort and must not become
// an edge; its row gets no item of the column.
void ColumnPreparer::binned(const double* x, int64_t j) {
    const auto n = static_cast<std::size_t>(s_.n);
    const bool is_int = s_.is_int[j];
    const FiniteRange finite = finite_range(x, n);
    if (finite.count == 0) {
        // No finite value: no bins and no items.
        original_score(j, std::vector<int32_t>(n, -1));
        push_members(0, {0.0, 1.0}, {}, 0.0);
        return;
    }
    if (!is_int) {
        td_.col_min[j] = finite.lo;
        td_.col_range[j] = finite.hi > finite.lo ? finite.hi - finite.lo : 1.0;
    }
    const double c_min = td_.col_min[j], c_range = td_.col_range[j];

    // The finite values (scaled) with their rows and labels; when every
    // value is finite, all rows and labels.
    std::vector<double> values = prep_column_values({x, s_.n, 1}, !is_int, c_min, c_range);
    const bool every_row = finite.count == n;
    std::vector<int32_t> own_labels;
    std::vector<int64_t> rows;
    if (!every_row) {
        own_labels.reserve(finite.count);
        rows.reserve(finite.count);
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(x[i])) continue;
            values[rows.size()] = values[i];
            own_labels.push_back(s_.labels.labels[i]);
            rows.push_back(static_cast<int64_t>(i));
        }
        values.resize(finite.count);
    }
    const std::vector<int32_t>& labels = every_row ? s_.labels.labels : own_labels;
    const auto row_of = [&rows, every_row](std::size_t v) {
        return every_row ? v : static_cast<std::size_t>(rows[v]);
    };

    // The count choice reads the distinct count only through
    // min(count, n_unique - 1) with count <= 20 (automatic) or B.
    const int64_t cap = s_.B == -1 ? 21 : static_cast<int64_t>(s_.B) + 1;
    const int32_t n_unique = distinct_count_capped(values, cap);
    ValueCodes bins = s_.plain || !finite_bins_apply(values)
                          ? percentile_bins(values, labels, n_unique)
                          : finite_bins(values, labels, every_row, n_unique);
    std::vector<double>& edges = bins.edges;
    const auto nbj = static_cast<int32_t>(edges.size() - 1);
    check_bin_key_range(nbj, s_.stride, j, s_.names[j]);

    if (s_.compute_original_scores) {
        std::vector<int32_t> row_codes(n, -1);
        for (std::size_t v = 0; v < values.size(); ++v) row_codes[row_of(v)] = bins.at(v);
        original_score(j, row_codes);
    }

    double largest = -std::numeric_limits<double>::infinity();
    for (double e : edges) largest = std::max(largest, e);
    const double D = largest > 0.0 ? largest : 1.0;
    std::vector<double> weights(static_cast<std::size_t>(nbj));
    for (int32_t b = 0; b < nbj; ++b) weights[b] = edges[b + 1] / D;

    const double r = pearson_of(
        values.size(), [&bins](std::size_t v) { return static_cast<double>(bins.at(v)); },
        [&labels](std::size_t v) { return static_cast<double>(labels[v]); });

    L1ColDesc d = new_desc(j, nbj);
    d.is_int = is_int;
    scored_items(j, r, weights, d, [&](int32_t k) {
        return bound_label(s_.names[j], c_range * edges[k - 1] + c_min, c_range * edges[k] + c_min);
    });
    d.edges = edges;
    d.col_min = c_min;
    d.col_range = c_range;
    if (!s_.plain && nbj <= kMaxRowBins && has_item(d)) {
        // The scan floors the range at 1e-15; where that changes a value the
        // kept code is the scan's own.
        if (!is_int && std::max(c_range, 1e-15) != c_range)
            d.row_bins = coded_rows(x, n, edges, [&d](double xi) {
                return (xi - d.col_min) / std::max(d.col_range, 1e-15);
            });
        else if (every_row && !bins.narrow.empty())
            d.row_bins = std::move(bins.narrow);
        else
            d.row_bins = row_bins_of(n, values.size(), row_of,
                                     [&bins](std::size_t v) { return bins.at(v); });
    }
    push_members(nbj, std::move(edges), std::move(weights), r);
    keep_if_any_item(std::move(d));
}

ValueCodes ColumnPreparer::percentile_bins(const std::vector<double>& values,
                                           const std::vector<int32_t>& labels,
                                           int32_t n_unique) const {
    const int32_t nb = choose_nb_cpp(values, labels, s_.labels.n_cls, s_.B, n_unique);
    auto [codes, edges] = kbins_cpp(values, nb);
    ValueCodes out;
    out.edges = std::move(edges);
    out.wide = std::move(codes);
    return out;
}

bool ColumnPreparer::finite_bins_apply(const std::vector<double>& values) const {
    // Scaling overflows only for a range beyond the largest double.
    return (s_.B == -1 || s_.B <= kMaxFiniteColumnBins) &&
           std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

ValueCodes ColumnPreparer::finite_bins(const std::vector<double>& values,
                                       const std::vector<int32_t>& labels, bool every_row,
                                       int32_t n_unique) {
    // Only the automatic count reads the labels' classes; the columns that
    // keep every row share those of all labels.
    LabelClasses own_classes;
    if (s_.B == -1 && !every_row) own_classes = label_classes(labels);
    if (s_.B == -1 && every_row && !all_classes_) all_classes_ = label_classes(s_.labels.labels);
    FiniteColumnBins found = bin_finite_column(
        values, s_.B == -1 && every_row ? *all_classes_ : own_classes, s_.B, n_unique);
    ValueCodes out;
    out.edges = std::move(found.edges);
    out.narrow = std::move(found.codes);
    return out;
}

void ColumnPreparer::normalise_scores() {
    if (!(max_score_ > 0.0)) return;
    for (L1ColDesc& d : out_.descs)
        for (double& score : d.code_score) score /= max_score_;
}

}  // namespace

template <typename T>
L1Columns l1_prepare_columns(const DenseView<T>& X, const L1Setup& s,
                             const CategoryColumns& cats) {
    L1Columns out;
    TransactionDataCpp& td = out.td;
    td.row_count = static_cast<int32_t>(s.n);
    td.col_count = static_cast<int32_t>(s.p);
    td.bkey_stride = s.stride;
    td.is_cat_v = s.is_cat;
    td.is_int_v = s.is_int;
    td.is_precoded_v = s.is_precoded;
    td.col_min.assign(static_cast<std::size_t>(s.p), 0.0);
    td.col_range.assign(static_cast<std::size_t>(s.p), 1.0);
    td.cat_categories.resize(static_cast<std::size_t>(s.p));
    td.nb_col.reserve(static_cast<std::size_t>(s.p));
    td.all_edges.reserve(static_cast<std::size_t>(s.p));
    td.bin_weights.reserve(static_cast<std::size_t>(s.p));
    td.col_corr.reserve(static_cast<std::size_t>(s.p));
    out.descs.reserve(static_cast<std::size_t>(s.p));

    ColumnPreparer prep(s, cats, out);
    // The block holds at most the n x p values the first memory guard weighed.
    ColumnBlock<T> block;
    const auto numbers = [&s](int64_t j) { return s.kinds[j] != L1Kind::Categorical; };
    for (int64_t j = 0; j < s.p; ++j) {
        if (j % kColumnCheckInterval == 0)
            check_timeout_deadline(s.deadline, "prepare_and_mine_l1 column preparation");
        if (j % ColumnBlock<T>::kWidth == 0) block.load(X.data, X.rows, X.cols, j, numbers);
        const double* x = block.column(j).data;
        switch (s.kinds[j]) {
            case L1Kind::Categorical: prep.categorical(j); break;
            case L1Kind::Adaptive: prep.adaptive(x, j); break;
            case L1Kind::Precoded: prep.precoded(x, j); break;
            case L1Kind::Binned: prep.binned(x, j); break;
        }
    }
    prep.join_original_scores();
    prep.normalise_scores();
    const std::size_t n_items = td.item_col.size();
    td.item_twu.assign(n_items, 0.0);
    td.RIU.assign(n_items, 0.0);
    // item_iu: each item's normalised score (no result reads it; the record
    // holds no transactions).
    td.item_iu.assign(n_items, 0.0);
    for (const L1ColDesc& d : out.descs)
        for (std::size_t c = 0; c < d.code_item.size(); ++c)
            if (d.code_item[c] > 0) td.item_iu[d.code_item[c] - 1] = d.code_score[c];
    return out;
}

template L1Columns l1_prepare_columns<double>(const DenseView<double>&, const L1Setup&,
                                              const CategoryColumns&);
template L1Columns l1_prepare_columns<float>(const DenseView<float>&, const L1Setup&,
                                             const CategoryColumns&);

}  // namespace dalmek
