/*
 * Scores integer and real columns against class labels: information gain, Pearson r and normalised
 * mutual information, all in natural logarithms. Raw int32 values are first mapped to dense
 * ascending indices by index_values, joint_counts then tallies the occupied (group, label) cells
 * in group-then-label order, and the entropy kernels sum those cells in that order. Labels are
 * indexed only over [0, 2^31), so a negative label gets index -1, drops out of every histogram and
 * still counts in N.
 */
#include "core/column_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/entropy.h"

namespace dalmek {

namespace {

// The whole int32 range as a half-open [lo, hi): hi is 2^31, one past INT32_MAX, so both bounds
// are held in int64.
constexpr int64_t kAnyInt32Lo = std::numeric_limits<int32_t>::min();
constexpr int64_t kAnyInt32Hi = int64_t{std::numeric_limits<int32_t>::max()} + 1;
// Floor for the mutual-information log ratio and for the normalising square root.
constexpr double kTinyProbability = 1e-15;

// Throws std::invalid_argument(message) when second < first, so the call reads "second must be at
// least first".
void require_at_least(std::size_t second, std::size_t first, const char* message) {
    if (second < first) throw std::invalid_argument(message);
}


// Occurrences of each value index over the first n elements; rows with index -1 are skipped, so
// the counts may sum to less than n.
std::vector<int64_t> counts_per_value(const ValueIndex& index, std::size_t n) {
    std::vector<int64_t> counts(index.values.size(), 0);
    for (std::size_t i = 0; i < n; ++i)
        if (index.index[i] >= 0) ++counts[static_cast<std::size_t>(index.index[i])];
    return counts;
}

}  // namespace

JointCounts joint_counts(const std::vector<int64_t>& group, std::size_t n_groups,
                         const std::vector<int64_t>& label, std::size_t n_labels, std::size_t n) {
    JointCounts out;
    out.rows_in_group.assign(n_groups, 0);
    out.cell_begin.assign(n_groups + 1, 0);
    // Every group[i], i < n, must lie in [0, n_groups); it is not checked.
    for (std::size_t i = 0; i < n; ++i) ++out.rows_in_group[static_cast<std::size_t>(group[i])];

    // A dense groups x labels table while it stays proportional to n; else
    // sort the occupied cells, so many groups and many labels cannot multiply.
    // (At most 2^32 groups and 2^31 labels: the product fits in 64 bits.)
    const uint64_t cells = static_cast<uint64_t>(n_groups) * static_cast<uint64_t>(n_labels);
    // Example: n = 1000 with 50 groups and 40 labels is 2000 cells, at most 2 * 1000 + 4096 =
    // 6096, so the dense table is used; 50000 groups would switch to sorting.
    if (cells <= 2 * static_cast<uint64_t>(n) + 4096) {
        std::vector<int64_t> table(static_cast<std::size_t>(cells), 0);
        for (std::size_t i = 0; i < n; ++i)
            if (label[i] >= 0)
                ++table[static_cast<std::size_t>(group[i]) * n_labels +
                        static_cast<std::size_t>(label[i])];
        for (std::size_t g = 0; g < n_groups; ++g) {
            for (std::size_t k = 0; k < n_labels; ++k)
                if (const int64_t c = table[g * n_labels + k]; c > 0) {
                    out.cell_label.push_back(k);
                    out.cell_count.push_back(c);
                }
            out.cell_begin[g + 1] = out.cell_count.size();
        }
        return out;
    }
    // Sparse path: the key group * n_labels + label sorts by group, then label, giving the same
    // cell order as the dense scan.
    std::vector<uint64_t> keys;
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (label[i] >= 0)
            keys.push_back(static_cast<uint64_t>(group[i]) * n_labels +
                           static_cast<uint64_t>(label[i]));
    std::sort(keys.begin(), keys.end());
    std::size_t g = 0;
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i;
        while (j < keys.size() && keys[j] == keys[i]) ++j;
        const std::size_t key_group = static_cast<std::size_t>(keys[i] / n_labels);
        while (g < key_group) out.cell_begin[++g] = out.cell_count.size();
        out.cell_label.push_back(static_cast<std::size_t>(keys[i] % n_labels));
        out.cell_count.push_back(static_cast<int64_t>(j - i));
        i = j;
    }
    while (g < n_groups) out.cell_begin[++g] = out.cell_count.size();
    return out;
}

ValueIndex index_values(const int32_t* v, std::size_t n, int64_t lo, int64_t hi) {
    ValueIndex out;
    out.index.assign(n, -1);
    auto in_range = [&](int32_t value) { return value >= lo && value < hi; };
    int64_t smallest = std::numeric_limits<int64_t>::max();
    int64_t largest = std::numeric_limits<int64_t>::min();
    for (std::size_t i = 0; i < n; ++i) {
        if (!in_range(v[i])) continue;
        smallest = std::min<int64_t>(smallest, v[i]);
        largest = std::max<int64_t>(largest, v[i]);
    }
    // No value in range (n = 0 or all outside [lo, hi)): values stays empty and every index stays
    // -1.
    if (smallest > largest) return out;

    const uint64_t span = static_cast<uint64_t>(largest - smallest) + 1;
    // Example: v = {5, 9, 5}, n = 3: span 5 <= 1030, so slots cover 5 .. 9; 5 becomes index 0 and
    // 9 index 1, giving index {0, 1, 0}.
    if (span <= 2 * static_cast<uint64_t>(n) + 1024) {
        // Values close together: a slot per possible value, filled ascending.
        std::vector<int64_t> slot(static_cast<std::size_t>(span), -1);
        for (std::size_t i = 0; i < n; ++i)
            if (in_range(v[i])) slot[static_cast<std::size_t>(v[i] - smallest)] = 0;
        int64_t next = 0;
        for (std::size_t s = 0; s < slot.size(); ++s) {
            if (slot[s] < 0) continue;
            slot[s] = next++;
            out.values.push_back(static_cast<int32_t>(smallest + static_cast<int64_t>(s)));
        }
        for (std::size_t i = 0; i < n; ++i)
            if (in_range(v[i])) out.index[i] = slot[static_cast<std::size_t>(v[i] - smallest)];
        return out;
    }
    // Wide spread of values: sort and deduplicate, then find each element's position by binary
    // search.
    for (std::size_t i = 0; i < n; ++i)
        if (in_range(v[i])) out.values.push_back(v[i]);
    std::sort(out.values.begin(), out.values.end());
    out.values.erase(std::unique(out.values.begin(), out.values.end()), out.values.end());
    for (std::size_t i = 0; i < n; ++i)
        if (in_range(v[i]))
            out.index[i] =
                std::lower_bound(out.values.begin(), out.values.end(), v[i]) - out.values.begin();
    return out;
}

LabelClasses label_classes(const std::vector<int32_t>& labels) {
    LabelClasses out;
    // lo = 0, so negative labels get index -1 and are left out of the histogram.
    out.classes = index_values(labels.data(), labels.size(), 0, kAnyInt32Hi);
    // Empty labels keep the default entropy 0.
    if (labels.empty()) return out;
    const std::vector<int64_t> counts = counts_per_value(out.classes, labels.size());
    // N is the full label count, negatives included, so their share lowers the entropy rather than
    // being renormalised away.
    out.entropy = entropy_nats_divided_of(counts.data(), static_cast<int64_t>(counts.size()),
                                          static_cast<double>(labels.size()));
    return out;
}

double entropy_vec(const std::vector<int32_t>& labels) { return label_classes(labels).entropy; }

double ig_col_cpp(const std::vector<int32_t>& codes, const std::vector<int32_t>& labels,
                  int32_t /*n_classes*/) {
    require_at_least(labels.size(), codes.size(), "labels must be at least as long as codes");
    const double h_y = entropy_vec(labels);
    const std::size_t n = codes.size();
    // No codes means no groups and a conditional entropy of 0, so the gain is H(labels).
    if (n == 0) return h_y;

    const ValueIndex groups = index_values(codes.data(), n, kAnyInt32Lo, kAnyInt32Hi);
    // Only the first n labels are classed and joined with the codes; labels beyond n still enter
    // h_y and n_labels.
    const ValueIndex classes = index_values(labels.data(), n, 0, kAnyInt32Hi);
    const JointCounts joint = joint_counts(groups.index, groups.values.size(), classes.index,
                                           classes.values.size(), n);
    const double n_labels = static_cast<double>(labels.size());
    double h_y_given_codes = 0.0;
    for (std::size_t g = 0; g < groups.values.size(); ++g) {
        const int64_t rows = joint.rows_in_group[g];
        const double h_group = entropy_nats_divided_of(
            joint.cell_count.data() + joint.cell_begin[g],
            static_cast<int64_t>(joint.cell_begin[g + 1] - joint.cell_begin[g]),
            static_cast<double>(rows));
        // Each group is weighted by rows / len(labels), not rows / n, so the weights sum to n /
        // len(labels).
        h_y_given_codes += (static_cast<double>(rows) / n_labels) * h_group;
    }
    return h_y - h_y_given_codes;
}

double pearson_cpp(const std::vector<double>& x, const std::vector<double>& y) {
    require_at_least(y.size(), x.size(), "y must be at least as long as x");
    return pearson_of(x.size(), [&x](std::size_t i) { return x[i]; },
                      [&y](std::size_t i) { return y[i]; });
}

double nmi_binary_cpp(const std::vector<int32_t>& x, const std::vector<int32_t>& y,
                      int32_t /*n_classes*/) {
    require_at_least(y.size(), x.size(), "y must be at least as long as x");
    const std::size_t n = x.size();
    if (n == 0) return 0.0;
    const ValueIndex values = index_values(x.data(), n, kAnyInt32Lo, kAnyInt32Hi);
    // A constant column, with one distinct value, scores 0.
    if (values.values.size() < 2) return 0.0;

    // q_k counts every non-negative label of y, but over N = len(x).
    const double N = static_cast<double>(n);
    // Classes and their counts come from all of y, while joint_counts pairs only the first n rows.
    const ValueIndex classes = index_values(y.data(), y.size(), 0, kAnyInt32Hi);
    const std::vector<int64_t> class_counts = counts_per_value(classes, y.size());
    const JointCounts joint = joint_counts(values.index, values.values.size(), classes.index,
                                           classes.values.size(), n);
    const double h_x = entropy_nats_floored_of(
        joint.rows_in_group.data(), static_cast<int64_t>(joint.rows_in_group.size()), N);
    const double h_y = entropy_nats_floored_of(
        class_counts.data(), static_cast<int64_t>(class_counts.size()), N);
    // A zero entropy on either side makes the normalisation undefined; the score is 0.
    if (h_x == 0.0 || h_y == 0.0) return 0.0;

    double mi = 0.0;
    for (std::size_t v = 0; v < values.values.size(); ++v) {
        const double p_v = static_cast<double>(joint.rows_in_group[v]) / N;
        for (std::size_t c = joint.cell_begin[v]; c < joint.cell_begin[v + 1]; ++c) {
            const double p_vk = static_cast<double>(joint.cell_count[c]) / N;
            const double q_k =
                static_cast<double>(class_counts[joint.cell_label[c]]) / N;
            // Only cells with a count > 0 are visited, so p_vk and p_v are positive, and q_k is
            // positive because that cell's rows are among its class's count.
            const double ratio = p_vk / (q_k * p_v);
            if (ratio > kTinyProbability) mi += p_vk * std::log(ratio);
        }
    }
    if (h_x * h_y < 0.0) return 0.0;
    const double s = std::sqrt(h_x * h_y);
    if (s < kTinyProbability) return 0.0;
    const double r = mi / s;
    if (!std::isfinite(r)) return 0.0;
    // Clamped into [0, 1] against rounding and the q_k taken over labels beyond n.
    return std::min(std::max(r, 0.0), 1.0);
}

}  // namespace dalmek
