/*
 * Codes continuous values into level or quantile bins and computes label entropies, conditional
 * entropies and information gains from class count tables. Every entropy goes through
 * entropy_term. Every conditional entropy sums, over cells in ascending order, each cell's weight
 * times its entropy term. cell_conditional_entropy chooses between a dense cells x C table and a
 * sorted list of (cell, label) rows and feeds either into that same sum. discrete_ig and
 * marginal_ig_skip_missing describe their rows through a visitor lambda, so one row filter serves
 * both layouts.
 */
#include "pairs/pair_entropy.h"

#include <algorithm>
#include <cmath>

#include "core/entropy.h"
#include "core/memory_guard.h"

namespace dalmek::pairs {

namespace {

bool valid_label(int64_t label, int64_t C) { return label >= 0 && label < C; }

// Sizes are checked, raising NativeMemoryError on overflow, before the vector is allocated.
std::vector<int64_t> zero_table(uint64_t rows, uint64_t cols, const char* context) {
    return std::vector<int64_t>(checked_table_entries(rows, cols, context), 0);
}

// The dense cells x C table, while it is no larger than the rows that can
// count (a product that overflows is not).
bool dense_fits(uint64_t cells, int64_t C, int64_t rows) {
    // With 1,000 rows and 10 classes, tables of up to 100 cells stay dense (100 x 10 = 1,000).
    uint64_t entries = 0;
    if (__builtin_mul_overflow(cells, static_cast<uint64_t>(C), &entries)) return false;
    return entries <= static_cast<uint64_t>(std::max<int64_t>(rows, 0));
}

struct CellLabel {
    int64_t cell;
    int64_t label;
};

// The dense table's sum over the rows sorted by (cell, class): cells
// ascending, each cell's non-zero class counts in class order, exactly the
// terms the table gives (its zero counts are skipped there and absent here).
double sparse_conditional_entropy(std::vector<CellLabel>& rows, int64_t total) {
    // Sorts the caller's vector in place; afterwards each cell's rows are contiguous and their
    // labels ascending.
    std::sort(rows.begin(), rows.end(), [](const CellLabel& a, const CellLabel& b) {
        return a.cell != b.cell ? a.cell < b.cell : a.label < b.label;
    });
    double sum = 0.0;
    std::vector<int64_t> counts;
    for (size_t begin = 0; begin < rows.size();) {
        counts.clear();
        size_t end = begin;
        while (end < rows.size() && rows[end].cell == rows[begin].cell) {
            // Each new label run starts a new count; a cell with labels 0, 0, 2 yields counts {2,
            // 1} and t = 3, with class 1's zero simply absent.
            if (end == begin || rows[end].label != rows[end - 1].label) counts.push_back(0);
            ++counts.back();
            ++end;
        }
        const int64_t t = static_cast<int64_t>(end - begin);
        const double h = entropy_term(counts.data(), static_cast<int64_t>(counts.size()), t);
        // This is the same expression and order as conditional_entropy_from_table, so the two
        // layouts agree bit for bit.
        sum = sum + (static_cast<double>(t) / static_cast<double>(total)) * h;
        begin = end;
    }
    return sum;
}

// conditional_entropy_from_table of the cells x C table of the rows that
// for_each_row(visit) offers as visit(cell, label), at most max_rows of them,
// weighted by total. The table is dense while it is no larger than those
// rows; otherwise only the rows are kept, so it never outgrows the input.
template <typename ForEachRow>
double cell_conditional_entropy(ForEachRow&& for_each_row, uint64_t cells, int64_t C,
                                int64_t max_rows, int64_t total, TableLayout layout) {
    const bool dense = layout == TableLayout::dense ||
                       (layout == TableLayout::automatic && dense_fits(cells, C, max_rows));
    if (dense) {
        std::vector<int64_t> table = zero_table(cells, C, "conditional entropy table");
        std::vector<int64_t> totals(cells, 0);
        // The dense path indexes without checks: callers must offer cells below cells and labels
        // below C.
        for_each_row([&](int64_t cell, int64_t label) {
            ++table[cell * C + label];
            ++totals[cell];
        });
        return conditional_entropy_from_table(table, totals, C, total);
    }
    std::vector<CellLabel> rows;
    // Reserving max_rows means the pushes below need no reallocation when at most that many rows
    // are offered.
    rows.reserve(static_cast<size_t>(std::max<int64_t>(max_rows, 0)));
    for_each_row([&](int64_t cell, int64_t label) { rows.push_back({cell, label}); });
    return sparse_conditional_entropy(rows, total);
}

}  // namespace

uint64_t checked_table_entries(uint64_t rows, uint64_t cols, const char* context) {
    const uint64_t entries = checked_mul_size_t(rows, cols, context);
    // Also checks that the table's byte count fits; that product is not kept.
    checked_mul_size_t(entries, sizeof(int64_t), context);
    return entries;
}

double entropy_term(const int64_t* counts, int64_t C, int64_t total) {
    return entropy_bits_of(counts, C, static_cast<double>(total));
}

double entropy_labels(const int64_t* labels, int64_t n, int64_t C) {
    if (n <= 0) return 0.0;
    // A negative C acts as 0 classes, so no label counts.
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
    // max_code starts at 0, so the table has at least one cell even when every code is negative.
    int32_t max_code = 0;
    for (int32_t code : codes) max_code = std::max(max_code, code);
    const auto for_each_row = [&](auto&& visit) {
        for (int64_t i = 0; i < n; ++i)
            if (valid_label(labels[i], width)) visit(codes[i] >= 1 ? codes[i] : 0, labels[i]);
    };
    const uint64_t cells = static_cast<uint64_t>(max_code) + 1;
    return H_y - cell_conditional_entropy(for_each_row, cells, width, n, n, layout);
}

std::vector<int32_t> continuous_to_quantile_codes_fixed(const std::vector<double>& values, int32_t B) {
    // Non-finite values keep -1.
    std::vector<int32_t> codes(values.size(), -1);
    // Equal values (0.0 and -0.0 included) always receive equal codes, so the
    // order among them in the sort does not matter.
    std::vector<double> sorted;
    sorted.reserve(values.size());
    for (double v : values)
        if (std::isfinite(v)) sorted.push_back(v);
    // With no finite value, every code stays -1.
    if (sorted.empty()) return codes;
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> distinct;
    for (double v : sorted)
        if (distinct.empty() || v != distinct.back()) distinct.push_back(v);

    // A B below 2 allows only one level.
    const int64_t levels = B >= 2 ? B : 1;
    // With few distinct values, each value gets its index; values {5, 7, 5} with B = 4 give codes
    // {0, 1, 0}.
    if (static_cast<int64_t>(distinct.size()) <= levels) {
        for (size_t i = 0; i < values.size(); ++i)
            if (std::isfinite(values[i]))
                codes[i] = static_cast<int32_t>(
                    std::lower_bound(distinct.begin(), distinct.end(), values[i]) - distinct.begin());
        return codes;
    }
    // More than one distinct value with B < 2: all finite values share code 0.
    if (B < 2) {
        for (size_t i = 0; i < values.size(); ++i)
            if (std::isfinite(values[i])) codes[i] = 0;
        return codes;
    }

    const double last = static_cast<double>(sorted.size() - 1);
    std::vector<double> edges;
    for (int32_t j = 1; j < B; ++j) {
        // Edge j sits at fraction j / B of the sorted positions, interpolated between the two
        // neighbouring values; sorted {1, 2, 3, 4, 5} with B = 2 gives q = 2 and the single edge
        // 3.
        const double q = (static_cast<double>(j) / static_cast<double>(B)) * last;
        const double lo = std::floor(q);
        const double f = q - lo;
        const double t = (1.0 - f) * sorted[static_cast<size_t>(lo)] +
                         f * sorted[static_cast<size_t>(std::ceil(q))];
        // Repeated edges are dropped, so there can be fewer than B bins.
        if (edges.empty() || t != edges.back()) edges.push_back(t);
    }
    // The code is the number of edges <= the value: with edge 3, value 2 gets code 0 and value 3
    // gets code 1.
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
    // A row counts only if its code is in [0, B) and its label in [0, C), so missing codes are
    // excluded.
    const auto counted = [&](int64_t j) {
        return codes[j] >= 0 && codes[j] < B && valid_label(labels[j], width);
    };
    std::vector<int64_t> class_counts = zero_table(1, width, "marginal IG class counts");
    int64_t used = 0;
    for (int64_t j = 0; j < n; ++j)
        if (counted(j)) ++class_counts[labels[j]], ++used;
    // Fewer than 3 counted rows give 0.0 outright.
    if (used < 3) return 0.0;
    // used, not n, is the total here and below, so skipped rows do not dilute the weights.
    const double h = entropy_term(class_counts.data(), width, used);
    if (!(h > 0.0)) return 0.0;
    const auto for_each_row = [&](auto&& visit) {
        for (int64_t j = 0; j < n; ++j)
            if (counted(j)) visit(codes[j], labels[j]);
    };
    const double gain = h - cell_conditional_entropy(for_each_row, static_cast<uint64_t>(B), width,
                                                     used, used, layout);
    // Negative gains, which rounding can produce, are clamped to 0.
    return gain > 0.0 ? gain : 0.0;
}

double conditional_entropy_from_table(const std::vector<int64_t>& table,
                                      const std::vector<int64_t>& totals, int64_t C, int64_t total) {
    double sum = 0.0;
    for (size_t r = 0; r < totals.size(); ++r) {
        const int64_t t = totals[r];
        // Cells with no rows contribute nothing and are skipped, so no entropy term is taken over
        // a zero total.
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
    // A negative n copies nothing.
    ranked.labels.assign(labels, labels + std::max<int64_t>(n, 0));
    for (int64_t& label : ranked.labels)
        if (label >= 0)
            label = std::lower_bound(distinct.begin(), distinct.end(), label) - distinct.begin();
    return ranked;
}

}  // namespace dalmek::pairs
