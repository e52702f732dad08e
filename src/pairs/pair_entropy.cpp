#include "pairs/pair_entropy.h"

#include <algorithm>
#include <cmath>

#include "core/memory_guard.h"

namespace dalmek::pairs {

namespace {

constexpr double kLogEpsilon = 1e-15;

bool valid_label(int64_t label, int64_t C) { return label >= 0 && label < C; }

std::vector<int64_t> zero_table(uint64_t rows, uint64_t cols, const char* context) {
    return std::vector<int64_t>(checked_table_entries(rows, cols, context), 0);
}

// The dense cells x C table, while it is no larger than the rows counted
// (a product that overflows is not).
bool dense_fits(uint64_t cells, int64_t C, size_t rows) {
    uint64_t entries = 0;
    if (__builtin_mul_overflow(cells, static_cast<uint64_t>(C), &entries)) return false;
    return entries <= rows;
}

double dense_conditional_entropy(const std::vector<CellLabel>& rows, uint64_t cells, int64_t C,
                                 int64_t total) {
    std::vector<int64_t> table = zero_table(cells, C, "conditional entropy table");
    std::vector<int64_t> totals(cells, 0);
    for (const CellLabel& r : rows) {
        ++table[r.cell * C + r.label];
        ++totals[r.cell];
    }
    return conditional_entropy_from_table(table, totals, C, total);
}

// The same sum over the rows sorted by (cell, class): cells ascending, each
// cell's non-zero class counts in class order, exactly the terms the dense
// table gives (its zero counts are skipped there and absent here).
double sparse_conditional_entropy(std::vector<CellLabel>& rows, int64_t total) {
    std::sort(rows.begin(), rows.end(), [](const CellLabel& a, const CellLabel& b) {
        return a.cell != b.cell ? a.cell < b.cell : a.label < b.label;
    });
    double sum = 0.0;
    std::vector<int64_t> counts;
    for (size_t begin = 0; begin < rows.size();) {
        counts.clear();
        size_t end = begin;
        while (end < rows.size() && rows[end].cell == rows[begin].cell) {
            if (end == begin || rows[end].label != rows[end - 1].label)
                counts.push_back(0);
            ++counts.back();
            ++end;
        }
        const int64_t t = static_cast<int64_t>(end - begin);
        const double h = entropy_term(counts.data(), static_cast<int64_t>(counts.size()), t);
        sum = sum + (static_cast<double>(t) / static_cast<double>(total)) * h;
        begin = end;
    }
    return sum;
}

}  // namespace

double grouped_conditional_entropy(std::vector<CellLabel>& rows, uint64_t cells, int64_t C,
                                   int64_t total, TableLayout layout) {
    const bool dense = layout == TableLayout::dense ||
                       (layout == TableLayout::automatic && dense_fits(cells, C, rows.size()));
    return dense ? dense_conditional_entropy(rows, cells, C, total)
                 : sparse_conditional_entropy(rows, total);
}

uint64_t checked_table_entries(uint64_t rows, uint64_t cols, const char* context) {
    const uint64_t entries = checked_mul_size_t(rows, cols, context);
    checked_mul_size_t(entries, sizeof(int64_t), context);
    return entries;
}

double entropy_term(const int64_t* counts, int64_t C, int64_t total) {
    const double inv = 1.0 / static_cast<double>(total);
    double h = 0.0;
    for (int64_t c = 0; c < C; ++c) {
        if (counts[c] <= 0) continue;
        const double p = static_cast<double>(counts[c]) * inv;
        h = h - std::log2(p + kLogEpsilon) * p;
    }
    return h;
}

double entropy_labels(const int64_t* labels, int64_t n, int64_t C) {
    if (n <= 0) return 0.0;
    const int64_t width = std::max<int64_t>(C, 0);
    std::vector<int64_t> counts = zero_table(1, width, "entropy label counts");
    for (int64_t i = 0; i < n; ++i)
        if (valid_label(labels[i], width)) ++counts[labels[i]];
    return entropy_term(counts.data(), width, n);
}

double discrete_ig(const std::vector<int32_t>& codes, const int64_t* labels, int64_t n, int64_t C,
                   double H_y, TableLayout layout) {
    if (n < 1) return 0.0;
    const int64_t width = std::max<int64_t>(C, 0);
    int32_t max_code = 0;
    for (int32_t code : codes) max_code = std::max(max_code, code);
    std::vector<CellLabel> rows;
    rows.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        if (valid_label(labels[i], width)) rows.push_back({codes[i] >= 1 ? codes[i] : 0, labels[i]});
    const uint64_t cells = static_cast<uint64_t>(max_code) + 1;
    return H_y - grouped_conditional_entropy(rows, cells, width, n, layout);
}

std::vector<int32_t> continuous_to_quantile_codes_fixed(const std::vector<double>& values, int32_t B) {
    std::vector<int32_t> codes(values.size(), -1);
    // Equal values (0.0 and -0.0 included) always receive equal codes, so the
    // order among them in the sort does not matter.
    std::vector<double> sorted;
    sorted.reserve(values.size());
    for (double v : values)
        if (std::isfinite(v)) sorted.push_back(v);
    if (sorted.empty()) return codes;
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> distinct;
    for (double v : sorted)
        if (distinct.empty() || v != distinct.back()) distinct.push_back(v);

    const int64_t levels = B >= 2 ? B : 1;
    if (static_cast<int64_t>(distinct.size()) <= levels) {
        for (size_t i = 0; i < values.size(); ++i)
            if (std::isfinite(values[i]))
                codes[i] = static_cast<int32_t>(
                    std::lower_bound(distinct.begin(), distinct.end(), values[i]) - distinct.begin());
        return codes;
    }
    if (B < 2) {
        for (size_t i = 0; i < values.size(); ++i)
            if (std::isfinite(values[i])) codes[i] = 0;
        return codes;
    }

    const double last = static_cast<double>(sorted.size() - 1);
    std::vector<double> edges;
    for (int32_t j = 1; j < B; ++j) {
        const double q = (static_cast<double>(j) / static_cast<double>(B)) * last;
        const double lo = std::floor(q);
        const double f = q - lo;
        const double t = (1.0 - f) * sorted[static_cast<size_t>(lo)] +
                         f * sorted[static_cast<size_t>(std::ceil(q))];
        if (edges.empty() || t != edges.back()) edges.push_back(t);
    }
    for (size_t i = 0; i < values.size(); ++i)
        if (std::isfinite(values[i]))
            codes[i] = static_cast<int32_t>(
                std::upper_bound(edges.begin(), edges.end(), values[i]) - edges.begin());
    return codes;
}

double marginal_ig_skip_missing(const std::vector<int32_t>& codes, const int64_t* labels, int64_t n,
                                int64_t C, int32_t B, TableLayout layout) {
    if (n <= 0 || B <= 0) return 0.0;
    const int64_t width = std::max<int64_t>(C, 0);
    std::vector<int64_t> class_counts = zero_table(1, width, "marginal IG class counts");
    std::vector<CellLabel> rows;
    for (int64_t j = 0; j < n; ++j) {
        const int32_t code = codes[j];
        if (code < 0 || code >= B || !valid_label(labels[j], width)) continue;
        ++class_counts[labels[j]];
        rows.push_back({code, labels[j]});
    }
    const int64_t used = static_cast<int64_t>(rows.size());
    if (used < 3) return 0.0;
    const double h = entropy_term(class_counts.data(), width, used);
    if (!(h > 0.0)) return 0.0;
    const double gain =
        h - grouped_conditional_entropy(rows, static_cast<uint64_t>(B), width, used, layout);
    return gain > 0.0 ? gain : 0.0;
}

double conditional_entropy_from_table(const std::vector<int64_t>& table,
                                      const std::vector<int64_t>& totals, int64_t C, int64_t total) {
    double sum = 0.0;
    for (size_t r = 0; r < totals.size(); ++r) {
        const int64_t t = totals[r];
        if (t <= 0) continue;
        const double h = entropy_term(table.data() + static_cast<int64_t>(r) * C, C, t);
        sum = sum + (static_cast<double>(t) / static_cast<double>(total)) * h;
    }
    return sum;
}

RankedLabels rank_labels_densely(const int64_t* labels, int64_t n) {
    RankedLabels ranked;
    std::vector<int64_t> distinct;
    for (int64_t i = 0; i < n; ++i)
        if (labels[i] >= 0) distinct.push_back(labels[i]);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    ranked.distinct = static_cast<int64_t>(distinct.size());
    ranked.has_positive = !distinct.empty() && distinct.back() >= 1;
    ranked.labels.assign(labels, labels + std::max<int64_t>(n, 0));
    for (int64_t& label : ranked.labels)
        if (label >= 0)
            label = std::lower_bound(distinct.begin(), distinct.end(), label) - distinct.begin();
    return ranked;
}

}  // namespace dalmek::pairs
