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

}  // namespace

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
                   double H_y) {
    if (n < 1) return 0.0;
    const int64_t width = std::max<int64_t>(C, 0);
    int32_t max_code = 0;
    for (int32_t code : codes) max_code = std::max(max_code, code);
    const uint64_t cells = static_cast<uint64_t>(max_code) + 1;
    std::vector<int64_t> table = zero_table(cells, width, "discrete IG table");
    std::vector<int64_t> totals(cells, 0);
    for (int64_t i = 0; i < n; ++i) {
        if (!valid_label(labels[i], width)) continue;
        const int64_t cell = codes[i] >= 1 ? codes[i] : 0;
        ++table[cell * width + labels[i]];
        ++totals[cell];
    }
    return H_y - conditional_entropy_from_table(table, totals, width, n);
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
                                int64_t C, int32_t B) {
    if (n <= 0 || B <= 0) return 0.0;
    const int64_t width = std::max<int64_t>(C, 0);
    std::vector<int64_t> class_counts(static_cast<size_t>(width), 0);
    std::vector<int64_t> code_totals(static_cast<size_t>(B), 0);
    std::vector<int64_t> joint = zero_table(static_cast<uint64_t>(B), width, "marginal IG table");
    int64_t used = 0;
    for (int64_t j = 0; j < n; ++j) {
        const int32_t code = codes[j];
        if (code < 0 || code >= B || !valid_label(labels[j], width)) continue;
        ++class_counts[labels[j]];
        ++code_totals[code];
        ++joint[static_cast<int64_t>(code) * width + labels[j]];
        ++used;
    }
    if (used < 3) return 0.0;
    const double h = entropy_term(class_counts.data(), width, used);
    if (!(h > 0.0)) return 0.0;
    const double gain = h - conditional_entropy_from_table(joint, code_totals, width, used);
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
