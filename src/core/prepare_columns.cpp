// Items per column: each column's bins (or categories), their utilities, and
// an item for every bin whose utility is positive. Ids are dense, in column
// order and within a column in bin order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/binning.h"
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

void categorical_column(int64_t j, const PrepSetup& s, const CategoryColumns& cats,
                        PrepItems& out, ItemBuilder& items) {
    const int64_t n = s.n;
    const bool has_data = prep_has_cat_data(cats, j);
    std::vector<std::string> categories;
    if (has_data) {
        for (int64_t r = 0; r < n; ++r)
            if (cats.present[j][r]) categories.push_back(cats.texts[j][r]);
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
            if (cats.present[j][r]) codes[r] = index.at(cats.texts[j][r]);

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
        keys[k] = items.make(j, bin_key(k + 1, s, j), u, s.names[j] + "=" + categories[k]);
    }

    out.nb_col.push_back(kc);
    out.all_edges.push_back({0.0, 1.0});
    out.bin_weights.push_back({1.0});
    out.col_corr.push_back(0.0);
    out.cat_categories[j] = std::move(categories);
    if (!any_item(keys)) return;
    ColDesc desc;
    desc.column = static_cast<int32_t>(j);
    desc.bin_keys = std::move(keys);
    desc.cat_index = std::move(index);
    if (s.cache_cat_codes) desc.cached_codes = std::move(codes);
    out.descs.push_back(std::move(desc));
}

// The per-column members of a binned or pre-coded column, and its descriptor
// when any of its bins made an item.
void append_binned_column(PrepItems& out, int64_t j, std::vector<double> edges,
                          std::vector<double> weights, double r, std::vector<int32_t> keys) {
    out.nb_col.push_back(static_cast<int32_t>(weights.size()));
    out.all_edges.push_back(std::move(edges));
    out.bin_weights.push_back(std::move(weights));
    out.col_corr.push_back(r);
    if (!any_item(keys)) return;
    ColDesc desc;
    desc.column = static_cast<int32_t>(j);
    desc.bin_keys = std::move(keys);
    out.descs.push_back(std::move(desc));
}

// Integer (raw units) and numeric (MinMax-scaled) columns. Only finite values
// take part in the bin-count choice, the edges and the correlation: NaN and
// infinities have no place in a sort, and their rows get no item anyway.
void binned_column(const MatrixView& X, int64_t j, const PrepSetup& s, int32_t B, bool scaled,
                   PrepItems& out, ItemBuilder& items) {
    std::vector<double> values;
    std::vector<int32_t> labels;
    values.reserve(static_cast<std::size_t>(s.n));
    labels.reserve(static_cast<std::size_t>(s.n));
    for (int64_t r = 0; r < s.n; ++r) {
        const double x = X.at(r, j);
        const double v = scaled ? prep_scaled(x, s.col_min[j], s.col_range[j]) : x;
        if (!std::isfinite(v)) continue;
        values.push_back(v);
        labels.push_back(s.labels[r]);
    }
    if (values.empty()) {
        // No finite value: no bins and no items.
        out.nb_col.push_back(0);
        out.all_edges.push_back({0.0, 1.0});
        out.bin_weights.emplace_back();
        out.col_corr.push_back(0.0);
        return;
    }

    // The bin-count choice reads the distinct count only through
    // min(count, n_unique - 1) with count <= 20 (automatic) or B, so counting
    // stops once that cap is exceeded.
    const int32_t n_unique = distinct_count_capped(values, (B == -1 ? 20 : B) + 1);
    const int32_t nb = choose_nb_cpp(values, labels, s.n_classes, B, n_unique);
    auto [codes, edges] = kbins_cpp(values, nb);
    const auto nbj = static_cast<int32_t>(edges.size() < 2 ? 0 : edges.size() - 1);
    check_key_range(nbj, s, j);

    double largest = -std::numeric_limits<double>::infinity();
    for (double edge : edges)
        if (edge > largest) largest = edge;
    const double d = largest > 0.0 ? largest : 1.0;
    std::vector<double> weights(static_cast<std::size_t>(nbj));
    for (int32_t b = 0; b < nbj; ++b) weights[b] = edges[b + 1] / d;

    const std::vector<double> code_d(codes.begin(), codes.end());
    const std::vector<double> label_d(labels.begin(), labels.end());
    const double r = pearson_cpp(code_d, label_d);
    const double e = correlation_term(r, s.eu_floor[j]);

    const auto bound = [&](double edge) {
        return scaled ? fixed_text(edge * s.col_range[j] + s.col_min[j], 3) : int_bound_text(edge);
    };
    std::vector<int32_t> keys(static_cast<std::size_t>(nbj), -1);
    for (int32_t b = 1; b <= nbj; ++b) {
        // A negative correlation takes the weights in mirrored order.
        const double weight = r >= 0.0 ? weights[b - 1] : weights[nbj - b];
        keys[b - 1] = items.make(j, bin_key(b, s, j), weight * e,
                                 range_label(s.names[j], bound(edges[b - 1]), bound(edges[b])));
    }

    append_binned_column(out, j, std::move(edges), std::move(weights), r, std::move(keys));
}

// Pre-coded columns hold 0-based bin codes; the bin count follows the largest
// finite code. It is computed in double, so a huge code is refused by the key
// check instead of overflowing a cast.
void precoded_column(const MatrixView& X, int64_t j, const PrepSetup& s, PrepItems& out,
                     ItemBuilder& items) {
    double top = 0.0;
    std::vector<double> values(static_cast<std::size_t>(s.n));
    for (int64_t r = 0; r < s.n; ++r) {
        const double x = X.at(r, j);
        if (!std::isfinite(x)) {
            values[r] = 0.0;
            continue;
        }
        values[r] = x;
        top = std::max(top, std::trunc(x));
    }
    check_key_range(top + 1.0, s, j);
    const auto nb = static_cast<int32_t>(top) + 1;

    std::vector<double> edges(static_cast<std::size_t>(nb) + 1);
    for (int32_t b = 0; b <= nb; ++b) edges[b] = static_cast<double>(b);
    const double w = 1.0 / static_cast<double>(nb);

    const std::vector<double> label_d(s.labels.begin(), s.labels.end());
    const double r = pearson_cpp(values, label_d);
    const double u = w * correlation_term(r, s.eu_floor[j]);

    std::vector<int32_t> keys(static_cast<std::size_t>(nb), -1);
    for (int32_t b = 1; b <= nb; ++b)
        keys[b - 1] = items.make(j, bin_key(b, s, j), u,
                                 range_label(s.names[j], fixed_text(b - 1, 3), fixed_text(b, 3)));

    append_binned_column(out, j, std::move(edges),
                         std::vector<double>(static_cast<std::size_t>(nb), w), r, std::move(keys));
}

// item_iu = u / U_max rounded to 6 decimals, halves away from zero.
std::vector<double> normalised_utilities(const std::vector<double>& raw_u) {
    if (raw_u.empty()) return {};
    const double u_max = *std::max_element(raw_u.begin(), raw_u.end());
    std::vector<double> iu(raw_u.size());
    for (std::size_t i = 0; i < raw_u.size(); ++i)
        iu[i] = std::round(1e6 * (raw_u[i] / u_max)) / 1e6;
    return iu;
}

}  // namespace

PrepItems prep_column_items(const MatrixView& X, const PrepSetup& s, int32_t B,
                            const CategoryColumns& cats) {
    PrepItems out;
    out.cat_categories.resize(static_cast<std::size_t>(s.p));
    std::vector<double> raw_u;
    ItemBuilder items(out, raw_u);
    for (int64_t j = 0; j < s.p; ++j) {
        switch (s.kinds[j]) {
            case PrepColumnKind::Categorical: categorical_column(j, s, cats, out, items); break;
            case PrepColumnKind::Integer: binned_column(X, j, s, B, false, out, items); break;
            case PrepColumnKind::Numeric: binned_column(X, j, s, B, true, out, items); break;
            case PrepColumnKind::Precoded: precoded_column(X, j, s, out, items); break;
        }
    }
    for (ColDesc& desc : out.descs) {
        desc.bin_items.resize(desc.bin_keys.size(), 0);
        for (std::size_t b = 0; b < desc.bin_keys.size(); ++b)
            if (desc.bin_keys[b] >= 0) desc.bin_items[b] = out.bn2id.at(desc.bin_keys[b]);
    }
    out.item_iu = normalised_utilities(raw_u);
    return out;
}

}  // namespace dalmek
