// Column preparation of the general fused L = 1 path: each column's codes
// and their scores, one task per column, then an item for every code whose
// score is positive. Ids are dense, in column order and within a column in
// code order.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/binning.h"
#include "core/column_block.h"
#include "core/column_stats.h"
#include "core/entropy.h"
#include "core/item_labels.h"
#include "core/memory_guard.h"
#include "core/parallel.h"
#include "core/prepare_internal.h"
#include "l1/l1_general_internal.h"

namespace dalmek {

namespace {

constexpr const char* kPreparationContext = "prepare_and_mine_l1 column preparation";

// Long loops within one column read the deadline every this many steps.
constexpr int32_t kStepsPerCheck = 256;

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

// Whether some code of d will make an item.
bool has_scored_code(const L1ColDesc& d) {
    return std::any_of(d.code_score.begin(), d.code_score.end(),
                       [](double score) { return score > 0.0; });
}

// The largest code (int) x over the finite values x[0 .. n), at least 0, in
// double, so a huge value is refused by the key check instead of
// overflowing a cast.
double largest_precoded_code(const double* x, std::size_t n) {
    double top = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i])) top = std::max(top, std::trunc(x[i]));
    return top;
}

// Per row of n the code of the value of that row (value v of `count` is in
// row row_of(v)), kNoRowBin for the rows without a value.
template <typename RowOf, typename CodeAt>
std::vector<uint8_t> row_bins_of(std::size_t n, std::size_t count, RowOf row_of, CodeAt code_at) {
    std::vector<uint8_t> out(n, kNoRowBin);
    for (std::size_t v = 0; v < count; ++v) out[row_of(v)] = static_cast<uint8_t>(code_at(v));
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


// What column preparation makes of one column. The items are made from it
// afterwards, in column order, so the column's work needs no shared state.
struct PreparedColumn {
    L1ColDesc desc;  // code_score holds the raw scores; code_item is filled with the items
    int32_t nb = 0;
    std::vector<double> all_edges;
    std::vector<double> weights;
    double corr = 0.0;
    double col_min = 0.0;
    double col_range = 1.0;
    std::vector<std::string> categories;
    bool has_original = false;  // one original-feature entry of the column itself
    double original = 0.0;
    std::vector<std::string> dummy_names;
    std::vector<double> dummy_scores;
};

// Per category: how many rows hold it and their rows, ascending.
struct CategoryRows {
    std::vector<int64_t> begin;  // kc + 1 offsets into rows
    std::vector<int32_t> rows;
};

CategoryRows rows_by_category(const std::vector<int32_t>& codes, int32_t kc) {
    CategoryRows out;
    out.begin.assign(static_cast<std::size_t>(kc) + 1, 0);
    for (const int32_t code : codes)
        if (code >= 0) ++out.begin[static_cast<std::size_t>(code) + 1];
    for (int32_t c = 0; c < kc; ++c) out.begin[c + 1] += out.begin[c];
    out.rows.resize(static_cast<std::size_t>(out.begin[kc]));
    std::vector<int64_t> next(out.begin.begin(), out.begin.end() - 1);
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i] >= 0) out.rows[next[codes[i]]++] = static_cast<int32_t>(i);
    return out;
}

// nmi_binary_cpp of the indicator of one category, from its counts: `held`
// rows of n hold it, in[k] of them have class index k. The same terms in the
// same order (rows outside the category first, classes ascending), so the
// same bits, without a pass over the rows.
double category_nmi(int64_t held, const std::vector<int32_t>& in, const L1Labels& labels,
                    double h_y) {
    const auto n = static_cast<int64_t>(labels.labels.size());
    if (held == 0 || held == n) return 0.0;
    const double N = static_cast<double>(n);
    const int64_t groups[2] = {n - held, held};
    const double h_x = entropy_nats_floored_of(groups, 2, N);
    if (h_x == 0.0 || h_y == 0.0) return 0.0;
    double mi = 0.0;
    for (int group = 0; group < 2; ++group) {
        const double p_v = static_cast<double>(groups[group]) / N;
        for (int32_t k = 0; k < labels.width(); ++k) {
            const int32_t cell = group == 0 ? labels.class_counts[k] - in[k] : in[k];
            if (cell <= 0) continue;
            const double p_vk = static_cast<double>(cell) / N;
            const double q_k = static_cast<double>(labels.class_counts[k]) / N;
            const double ratio = p_vk / (q_k * p_v);
            if (ratio > 1e-15) mi += p_vk * std::log(ratio);
        }
    }
    if (h_x * h_y < 0.0) return 0.0;
    const double s = std::sqrt(h_x * h_y);
    if (s < 1e-15) return 0.0;
    const double r = mi / s;
    if (!std::isfinite(r)) return 0.0;
    return std::min(std::max(r, 0.0), 1.0);
}

// Prepares single columns; const, so columns may be prepared on any thread.
class ColumnPreparer {
public:
    ColumnPreparer(const L1Setup& s, const CategoryColumns& cats) : s_(s), cats_(cats) {
        const bool any_binned =
            std::find(s.kinds.begin(), s.kinds.end(), L1Kind::Binned) != s.kinds.end();
        if (!s.plain && s.B == -1 && any_binned) all_classes_ = label_classes(s.labels.labels);
    }

    // Each numeric kind takes column j's n values as doubles.
    PreparedColumn categorical(int64_t j) const;
    PreparedColumn adaptive(const double* x, int64_t j) const;
    PreparedColumn precoded(const double* x, int64_t j) const;
    PreparedColumn binned(const double* x, int64_t j) const;

    PreparedColumn column(int64_t j, const double* x) const {
        check_timeout_deadline(s_.deadline, kPreparationContext);
        switch (s_.kinds[j]) {
            case L1Kind::Categorical: return categorical(j);
            case L1Kind::Adaptive: return adaptive(x, j);
            case L1Kind::Precoded: return precoded(x, j);
            case L1Kind::Binned: break;
        }
        return binned(x, j);
    }

private:
    L1ColDesc new_desc(int64_t j, int32_t n_codes) const {
        L1ColDesc d;
        d.col = static_cast<int32_t>(j);
        d.n_codes = n_codes;
        d.code_score.assign(static_cast<std::size_t>(n_codes), 0.0);
        d.code_item.assign(static_cast<std::size_t>(n_codes), 0);
        return d;
    }

    static PreparedColumn members(int32_t nb, std::vector<double> edges,
                                  std::vector<double> weights, double r) {
        PreparedColumn c;
        c.nb = nb;
        c.all_edges = std::move(edges);
        c.weights = std::move(weights);
        c.corr = r;
        return c;
    }

    // Scores of a binned, pre-coded or adaptive column by the bin score rule.
    static void bin_scores(double r, const std::vector<double>& weights, L1ColDesc& d) {
        for (int32_t k = 1; k <= d.n_codes; ++k) d.code_score[k - 1] = l1_bin_score(r, weights, k);
    }

    // Keeps a column's codes (-1 = none) for the scan, which then never
    // reads the column again.
    void keep_codes(const std::vector<int32_t>& codes, L1ColDesc& d) const {
        if (s_.plain || d.n_codes > kMaxRowBins || !has_scored_code(d)) return;
        d.row_bins.resize(codes.size());
        for (std::size_t i = 0; i < codes.size(); ++i)
            d.row_bins[i] = codes[i] < 0 ? kNoRowBin : static_cast<uint8_t>(codes[i]);
    }

    ValueCodes percentile_bins(const std::vector<double>& values,
                               const std::vector<int32_t>& labels, int32_t n_unique) const;
    bool finite_bins_apply(const std::vector<double>& values) const;
    ValueCodes finite_bins(const std::vector<double>& values, const std::vector<int32_t>& labels,
                           bool every_row, int32_t n_unique) const;

    // A column of the codes 0 .. nb - 1 (adaptive or pre-coded), codes[i]
    // for row i (-1 = none): each code weighs 1 / nb, the edges are the code
    // bounds, and the correlation is that of `values` with the labels. The
    // caller marks the descriptor's kind.
    PreparedColumn code_column(int64_t j, int32_t nb, const std::vector<int32_t>& codes,
                               const std::vector<double>& values) const;

    void original_score(const std::vector<int32_t>& codes, PreparedColumn& c) const {
        if (!s_.compute_original_scores) return;
        c.has_original = true;
        c.original = l1_ig_multicodes(codes, s_.labels);
    }

    std::vector<double> category_scores(const std::vector<int32_t>& codes, PreparedColumn& c,
                                        int64_t j) const;
    std::vector<double> category_scores_plain(const std::vector<int32_t>& codes,
                                              PreparedColumn& c, int64_t j) const;
    void missing_dummy(int64_t j, PreparedColumn& c) const;

    const L1Setup& s_;
    const CategoryColumns& cats_;
    std::optional<LabelClasses> all_classes_;  // of all rows' labels
};

// The sorted distinct texts of the present rows of column j, and each row's
// index among them (-1 for a row without a value): the texts are gathered by
// hashing and only the distinct ones are sorted (byte-wise).
std::pair<std::vector<std::string>, std::vector<int32_t>> code_categories(
    const CategoryColumns& cats, int64_t j, std::size_t n) {
    std::vector<int32_t> codes(n, -1);
    std::unordered_map<std::string_view, int32_t> seen;
    std::vector<std::string_view> distinct;
    for (std::size_t i = 0; i < n; ++i) {
        if (!cats.present[j][i]) continue;
        const auto [at, added] =
            seen.emplace(cats.texts[j][i], static_cast<int32_t>(distinct.size()));
        if (added) distinct.push_back(at->first);
        codes[i] = at->second;
    }
    std::vector<int32_t> order(distinct.size());
    for (std::size_t c = 0; c < order.size(); ++c) order[c] = static_cast<int32_t>(c);
    // Distinct texts: no two compare equal, so the order is total.
    std::sort(order.begin(), order.end(),
              [&distinct](int32_t a, int32_t b) { return distinct[a] < distinct[b]; });
    std::vector<int32_t> rank(order.size());
    std::vector<std::string> categories(order.size());
    for (std::size_t r = 0; r < order.size(); ++r) {
        rank[order[r]] = static_cast<int32_t>(r);
        categories[r] = std::string(distinct[order[r]]);
    }
    for (int32_t& code : codes)
        if (code >= 0) code = rank[code];
    return {std::move(categories), std::move(codes)};
}

// The reference coding: every present text sorted, codes by lookup.
std::pair<std::vector<std::string>, std::vector<int32_t>> code_categories_plain(
    const CategoryColumns& cats, int64_t j, std::size_t n) {
    std::vector<std::string> categories;
    for (std::size_t i = 0; i < n; ++i)
        if (cats.present[j][i]) categories.push_back(cats.texts[j][i]);
    std::sort(categories.begin(), categories.end());  // byte-wise
    categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
    std::unordered_map<std::string, int32_t> code_of;
    for (std::size_t c = 0; c < categories.size(); ++c)
        code_of.emplace(categories[c], static_cast<int32_t>(c));
    std::vector<int32_t> codes(n, -1);
    for (std::size_t i = 0; i < n; ++i)
        if (cats.present[j][i]) codes[i] = code_of.at(cats.texts[j][i]);
    return {std::move(categories), std::move(codes)};
}

// Per category its NMI with the labels, and (when asked) its one-hot score:
// from each category's class counts, gathered over its own rows.
std::vector<double> ColumnPreparer::category_scores(const std::vector<int32_t>& codes,
                                                    PreparedColumn& c, int64_t j) const {
    const auto& labels = s_.labels;
    const auto kc = static_cast<int32_t>(c.categories.size());
    const CategoryRows by = rows_by_category(codes, kc);
    const double h_y = entropy_nats_floored_of(labels.class_counts.data(), labels.width(),
                                               static_cast<double>(labels.labels.size()));
    std::vector<double> nmi(static_cast<std::size_t>(kc));
    std::vector<int32_t> in(static_cast<std::size_t>(labels.width()), 0);
    for (int32_t k = 0; k < kc; ++k) {
        if (k % kStepsPerCheck == 0) check_timeout_deadline(s_.deadline, kPreparationContext);
        int64_t with_class = 0;
        for (int64_t r = by.begin[k]; r < by.begin[k + 1]; ++r) {
            const int32_t cls = labels.row_class[by.rows[r]];
            if (cls < 0) continue;
            ++in[cls];
            ++with_class;
        }
        nmi[k] = category_nmi(by.begin[k + 1] - by.begin[k], in, labels, h_y);
        if (s_.compute_original_scores) {
            c.dummy_names.push_back(l1_dummy_name(s_.names[j], c.categories[k]));
            c.dummy_scores.push_back(l1_ig_binary_counts(labels, in, with_class));
        }
        for (int64_t r = by.begin[k]; r < by.begin[k + 1]; ++r) {
            const int32_t cls = labels.row_class[by.rows[r]];
            if (cls >= 0) in[cls] = 0;
        }
    }
    return nmi;
}

// The reference: one row indicator per category.
std::vector<double> ColumnPreparer::category_scores_plain(const std::vector<int32_t>& codes,
                                                          PreparedColumn& c, int64_t j) const {
    const auto n = codes.size();
    const auto kc = static_cast<int32_t>(c.categories.size());
    std::vector<double> nmi(static_cast<std::size_t>(kc));
    std::vector<int32_t> indicator(n);
    std::vector<uint8_t> bytes(n);
    for (int32_t k = 0; k < kc; ++k) {
        if (k % kStepsPerCheck == 0) check_timeout_deadline(s_.deadline, kPreparationContext);
        for (std::size_t i = 0; i < n; ++i) indicator[i] = codes[i] == k ? 1 : 0;
        nmi[k] = nmi_binary_cpp(indicator, s_.labels.labels, s_.labels.n_cls);
        if (!s_.compute_original_scores) continue;
        for (std::size_t i = 0; i < n; ++i) bytes[i] = codes[i] == k;
        c.dummy_names.push_back(l1_dummy_name(s_.names[j], c.categories[k]));
        c.dummy_scores.push_back(l1_ig_binary_indicator(s_.labels, bytes));
    }
    return nmi;
}

void ColumnPreparer::missing_dummy(int64_t j, PreparedColumn& c) const {
    const auto& present = cats_.present[j];
    if (std::all_of(present.begin(), present.end(), [](uint8_t f) { return f != 0; })) return;
    std::vector<uint8_t> indicator(present.size());
    for (std::size_t i = 0; i < present.size(); ++i) indicator[i] = present[i] == 0;
    c.dummy_names.push_back(l1_dummy_name(s_.names[j], "<NA>"));
    c.dummy_scores.push_back(l1_ig_binary_indicator(s_.labels, indicator));
}

PreparedColumn ColumnPreparer::categorical(int64_t j) const {
    const auto n = static_cast<std::size_t>(s_.n);
    const bool has_data = prep_has_cat_data(cats_, j);
    std::vector<std::string> categories;
    std::vector<int32_t> codes(n, -1);
    if (has_data)
        std::tie(categories, codes) =
            s_.plain ? code_categories_plain(cats_, j, n) : code_categories(cats_, j, n);
    const auto kc = static_cast<int32_t>(categories.size());
    check_bin_key_range(kc, s_.stride, j, s_.names[j]);

    PreparedColumn c = members(kc, {0.0, 1.0}, {1.0}, 0.0);
    c.categories = std::move(categories);
    const std::vector<double> nmi =
        s_.plain ? category_scores_plain(codes, c, j) : category_scores(codes, c, j);
    if (s_.compute_original_scores && has_data) missing_dummy(j, c);

    const auto& labels = s_.labels;
    double total = 0.0;
    std::vector<double> cnt(c.categories.size(), 0.0), sum(c.categories.size(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        total += labels.labels_d[i];
        if (codes[i] < 0) continue;
        cnt[codes[i]] += 1.0;
        sum[codes[i]] += labels.labels_d[i];
    }
    const double n_d = static_cast<double>(n);
    L1ColDesc& d = c.desc = new_desc(j, kc);
    d.is_cat = true;
    for (int32_t k = 0; k < kc; ++k) {
        // Positive exactly when the category's mean label exceeds the overall one.
        const double assoc = cnt[k] * (-total) + sum[k] * n_d;
        d.code_score[k] = assoc > 0.0 ? nmi[k] * 1.0 : nmi[k] * 0.05;
    }
    if (!has_scored_code(d)) return c;
    d.cat_code.reserve(c.categories.size());
    for (int32_t k = 0; k < kc; ++k) d.cat_code.emplace(c.categories[k], k);
    if (s_.cache_cat_codes) d.row_codes = std::move(codes);
    return c;
}

PreparedColumn ColumnPreparer::code_column(int64_t j, int32_t nb, const std::vector<int32_t>& codes,
                                           const std::vector<double>& values) const {
    const double r = pearson_cpp(values, s_.labels.labels_d);
    const std::vector<double> weights(static_cast<std::size_t>(nb), 1.0 / nb);
    PreparedColumn c = members(nb, code_bounds(nb), weights, r);
    original_score(codes, c);
    L1ColDesc& d = c.desc = new_desc(j, nb);
    bin_scores(r, weights, d);
    d.edges = code_bounds(nb);
    keep_codes(codes, d);
    return c;
}

PreparedColumn ColumnPreparer::adaptive(const double* x, int64_t j) const {
    const std::vector<double>& raw = (*s_.adaptive_cols)[s_.adaptive_pos[j]].edges;
    if (raw.size() < 2) return members(0, {0.0}, {}, 0.0);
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
    PreparedColumn c = code_column(j, nb, codes, values);
    c.desc.is_adaptive = true;
    c.desc.raw_edges = raw;
    return c;
}

PreparedColumn ColumnPreparer::precoded(const double* x, int64_t j) const {
    const auto n = static_cast<std::size_t>(s_.n);
    const double top = largest_precoded_code(x, n);
    check_bin_key_range(top + 1.0, s_.stride, j, s_.names[j]);
    const auto nb = static_cast<int32_t>(top) + 1;

    std::vector<int32_t> codes(n, -1);
    std::vector<double> values(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) continue;
        codes[i] = static_cast<int32_t>(std::clamp(std::trunc(x[i]), 0.0, top));
        values[i] = x[i];
    }
    PreparedColumn c = code_column(j, nb, codes, values);
    c.desc.is_precoded = true;
    return c;
}

// Integer (raw units) and numeric (MinMax-scaled) columns. Only finite values
// take part in the bin-count choice, the edges and the correlation, as in
// transaction preparation: a NaN has no place in a sort and must not become
// an edge; its row gets no item of the column.
PreparedColumn ColumnPreparer::binned(const double* x, int64_t j) const {
    const auto n = static_cast<std::size_t>(s_.n);
    const bool is_int = s_.is_int[j];
    const FiniteRange finite = finite_range(x, n);
    if (finite.count == 0) {
        // No finite value: no bins and no items.
        PreparedColumn c = members(0, {0.0, 1.0}, {}, 0.0);
        original_score(std::vector<int32_t>(n, -1), c);
        return c;
    }
    double c_min = 0.0, c_range = 1.0;
    if (!is_int) {
        c_min = finite.lo;
        c_range = finite.hi > finite.lo ? finite.hi - finite.lo : 1.0;
    }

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

    double largest = -std::numeric_limits<double>::infinity();
    for (double e : edges) largest = std::max(largest, e);
    const double D = largest > 0.0 ? largest : 1.0;
    std::vector<double> weights(static_cast<std::size_t>(nbj));
    for (int32_t b = 0; b < nbj; ++b) weights[b] = edges[b + 1] / D;

    const double r = pearson_of(
        values.size(), [&bins](std::size_t v) { return static_cast<double>(bins.at(v)); },
        [&labels](std::size_t v) { return static_cast<double>(labels[v]); });

    PreparedColumn c = members(nbj, edges, std::move(weights), r);
    c.col_min = c_min;
    c.col_range = c_range;
    if (s_.compute_original_scores) {
        std::vector<int32_t> row_codes(n, -1);
        for (std::size_t v = 0; v < values.size(); ++v) row_codes[row_of(v)] = bins.at(v);
        original_score(row_codes, c);
    }
    L1ColDesc& d = c.desc = new_desc(j, nbj);
    d.is_int = is_int;
    bin_scores(r, c.weights, d);
    d.edges = std::move(edges);
    d.col_min = c_min;
    d.col_range = c_range;
    if (!s_.plain && nbj <= kMaxRowBins && has_scored_code(d)) {
        if (every_row && !bins.narrow.empty())
            d.row_bins = std::move(bins.narrow);
        else
            d.row_bins = row_bins_of(n, values.size(), row_of,
                                     [&bins](std::size_t v) { return bins.at(v); });
    }
    return c;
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
                                       int32_t n_unique) const {
    // Only the automatic count reads the labels' classes; the columns that
    // keep every row share those of all labels.
    LabelClasses own_classes;
    if (s_.B == -1 && !every_row) own_classes = label_classes(labels);
    FiniteColumnBins found = bin_finite_column(
        values, s_.B == -1 && every_row ? *all_classes_ : own_classes, s_.B, n_unique);
    ValueCodes out;
    out.edges = std::move(found.edges);
    out.narrow = std::move(found.codes);
    return out;
}

// Turns prepared columns, in column order, into the record's members and
// items: ids ascend in column order and within a column in code order.
class ItemMaker {
public:
    ItemMaker(const L1Setup& s, L1Columns& out) : s_(s), out_(out), td_(out.td) {}

    void add(int64_t j, PreparedColumn c) {
        td_.nb_col.push_back(c.nb);
        td_.all_edges.push_back(std::move(c.all_edges));
        td_.bin_weights.push_back(std::move(c.weights));
        td_.col_corr.push_back(c.corr);
        td_.col_min[j] = c.col_min;
        td_.col_range[j] = c.col_range;
        if (c.has_original) {
            out_.original_feature_names.push_back(s_.names[j]);
            out_.original_feature_scores.push_back(c.original);
        }
        for (auto& name : c.dummy_names) dummy_names_.push_back(std::move(name));
        for (double v : c.dummy_scores) dummy_scores_.push_back(v);
        L1ColDesc& d = c.desc;
        for (int32_t k = 1; k <= d.n_codes; ++k) {
            // NaN is not positive; a code without item keeps the score 0.
            if (d.code_score[k - 1] > 0.0)
                make_item(j, k, label(j, k, c), d);
            else
                d.code_score[k - 1] = 0.0;
        }
        td_.cat_categories[j] = std::move(c.categories);
        if (std::any_of(d.code_item.begin(), d.code_item.end(), [](int32_t id) { return id > 0; }))
            out_.descs.push_back(std::move(d));
    }

    // Column entries first, then the categorical dummies; item scores
    // divided by the largest.
    void finish() {
        for (auto& name : dummy_names_) out_.original_feature_names.push_back(std::move(name));
        for (double v : dummy_scores_) out_.original_feature_scores.push_back(v);
        if (!(max_score_ > 0.0)) return;
        for (L1ColDesc& d : out_.descs)
            for (double& score : d.code_score) score /= max_score_;
    }

private:
    std::string label(int64_t j, int32_t k, const PreparedColumn& c) const {
        const L1ColDesc& d = c.desc;
        if (d.is_cat) return s_.names[j] + "=" + c.categories[k - 1];
        if (d.is_adaptive || d.is_precoded) return bound_label(s_.names[j], k - 1, k);
        return bound_label(s_.names[j], c.col_range * d.edges[k - 1] + c.col_min,
                           c.col_range * d.edges[k] + c.col_min);
    }

    // Makes an item of 1-based code k, whose score is positive.
    void make_item(int64_t j, int32_t k, std::string label, L1ColDesc& d) {
        const double score = d.code_score[k - 1];
        const auto id = static_cast<int32_t>(td_.item_col.size() + 1);
        td_.item_col.push_back(static_cast<int32_t>(j));
        td_.item_map.emplace(id, std::move(label));
        // The key range of the column was checked before its codes were made.
        td_.bn2id.emplace(static_cast<int32_t>(static_cast<int64_t>(k) * s_.stride + j), id);
        d.code_item[k - 1] = id;
        max_score_ = std::max(max_score_, score);
    }

    const L1Setup& s_;
    L1Columns& out_;
    TransactionDataCpp& td_;
    double max_score_ = 0.0;
    std::vector<std::string> dummy_names_;
    std::vector<double> dummy_scores_;
};

// Column j of the numeric columns as n contiguous doubles.
class NumericColumns {
public:
    // Copies every non-categorical column, row blocks in parallel; the copy
    // holds at most the n x p doubles the first memory guard weighed. Each
    // column is a block of its own, so the task done with it can free it.
    // The deadline is read per block of rows.
    template <typename T>
    NumericColumns(const DenseView<T>& X, const L1Setup& s)
        : data_(static_cast<std::size_t>(X.cols)) {
        std::vector<int64_t> cols;
        std::vector<double*> out;
        for (int64_t j = 0; j < X.cols; ++j)
            if (s.kinds[j] != L1Kind::Categorical) {
                data_[j].reset(new double[static_cast<std::size_t>(X.rows)]);
                cols.push_back(j);
                out.push_back(data_[j].get());
            }
        constexpr int64_t kBlockRows = 2048, kTile = 8;
        const int64_t blocks = (X.rows + kBlockRows - 1) / kBlockRows;
        parallel_for(blocks, true, Schedule::Dynamic, 1, [&](int64_t b, int) {
            check_timeout_deadline(s.deadline, kPreparationContext);
            const int64_t first = b * kBlockRows, last = std::min(X.rows, first + kBlockRows);
            for (std::size_t t = 0; t < cols.size(); t += kTile) {
                const std::size_t end = std::min(cols.size(), t + kTile);
                for (int64_t r = first; r < last; ++r) {
                    const T* row = X.data + r * X.cols;
                    for (std::size_t k = t; k < end; ++k)
                        out[k][r] = static_cast<double>(row[cols[k]]);
                }
            }
        });
    }

    // nullptr for a categorical column or one released.
    const double* column(int64_t j) const { return data_[j].get(); }

    void release(int64_t j) { data_[j].reset(); }

private:
    std::vector<std::unique_ptr<double[]>> data_;
};

// The pre-coded and adaptive columns make one item per code at most, and
// their code counts come from the values and edges given: the items of all
// of them are weighed together before any is made.
void guard_code_items(const NumericColumns& columns, const L1Setup& s) {
    // Per code: its scores, edges and weights, the item's label, map entries,
    // utilities and row list.
    constexpr uint64_t kBytesPerCode = 256;
    std::vector<int64_t> precoded;
    for (int64_t j = 0; j < s.p; ++j)
        if (s.kinds[j] == L1Kind::Precoded) precoded.push_back(j);
    std::vector<double> codes(static_cast<std::size_t>(s.p), 0.0);
    parallel_for(static_cast<int64_t>(precoded.size()), true, Schedule::Dynamic, 1,
                 [&](int64_t t, int) {
                     const int64_t j = precoded[t];
                     codes[j] = largest_precoded_code(columns.column(j),
                                                      static_cast<std::size_t>(s.n)) + 1;
                 });
    for (int64_t j = 0; j < s.p; ++j)
        if (s.kinds[j] == L1Kind::Adaptive)
            codes[j] = static_cast<double>((*s.adaptive_cols)[s.adaptive_pos[j]].edges.size());
    uint64_t total = 0;
    for (int64_t j = 0; j < s.p; ++j) {
        // A column whose bin keys would not fit is refused by its own check.
        const double top_key = codes[j] * static_cast<double>(s.stride) + static_cast<double>(j);
        if (top_key <= static_cast<double>(std::numeric_limits<int32_t>::max()))
            total += static_cast<uint64_t>(codes[j]);
    }
    ensure_table_fits(total, kBytesPerCode,
                      "prepare_and_mine_l1 items of pre-coded and adaptive columns");
}

// Prepares every column, in parallel; the failure of the lowest column that
// fails is the one raised, whichever thread meets it first.
std::vector<PreparedColumn> prepare_in_parallel(NumericColumns& columns,
                                                const ColumnPreparer& prep, int64_t p) {
    std::vector<PreparedColumn> prepared(static_cast<std::size_t>(p));
    std::vector<std::exception_ptr> failure(static_cast<std::size_t>(p));
    std::atomic<int64_t> first_failed{p};
    parallel_for(p, true, Schedule::Dynamic, 1, [&](int64_t j, int) {
        if (j > first_failed.load(std::memory_order_relaxed)) return;
        try {
            prepared[j] = prep.column(j, columns.column(j));
        } catch (...) {
            failure[j] = std::current_exception();
            int64_t seen = first_failed.load();
            while (j < seen && !first_failed.compare_exchange_weak(seen, j)) {
            }
        }
        columns.release(j);
    });
    if (first_failed.load() < p) std::rethrow_exception(failure[first_failed.load()]);
    return prepared;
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

    const ColumnPreparer prep(s, cats);
    ItemMaker items(s, out);
    if (s.plain) {
        // The reference: on the calling thread, in column order, down blocks
        // of X (each holds at most the n x p values the first guard weighed).
        ColumnBlock<T> block;
        const auto numbers = [&s](int64_t j) { return s.kinds[j] != L1Kind::Categorical; };
        for (int64_t j = 0; j < s.p; ++j) {
            if (j % ColumnBlock<T>::kWidth == 0) block.load(X.data, X.rows, X.cols, j, numbers);
            items.add(j, prep.column(j, block.column(j).data));
        }
    } else {
        std::vector<PreparedColumn> prepared;
        {
            NumericColumns columns(X, s);
            guard_code_items(columns, s);
            prepared = prepare_in_parallel(columns, prep, s.p);
        }
        for (int64_t j = 0; j < s.p; ++j) items.add(j, std::move(prepared[j]));
    }
    items.finish();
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
