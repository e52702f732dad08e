/*
 * Decodes labels into classes, scores items by information gain, picks the top K single-item
 * patterns by RIU, and sums a value repeated many times. l1_labels builds class_counts and
 * row_class, which every gain function reads. The two selectors walk items in descending RIU
 * through a bounded heap whose threshold starts at td.riu_thresh(K). Each item whose gain exceeds
 * G is offered to the heap, and the survivors are sorted by utility. l1_repeated_sum returns the
 * same double as adding q count times, but it jumps over runs of identical roundings.
 */
#include "l1/l1_common.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/column_stats.h"
#include "core/entropy.h"
#include "core/memory_guard.h"
#include "core/numeric_order.h"
#include "core/parallel.h"
#include "core/bounded_heap.h"

namespace dalmek {

void check_timeout_deadline(const Deadline& deadline, const std::string& context) {
    // The deadline is checked only where a caller invokes this, so work between calls is not
    // interrupted.
    if (deadline.passed())
        throw DeadlinePassed("dalmek_timeout: " + context + " exceeded timeout_s");
}

L1Labels l1_labels(const StridedView<int64_t>& y, int64_t n) {
    // Extra labels beyond n are ignored, but fewer than n are refused.
    if (y.size < n)
        throw std::invalid_argument("y must hold one label per row: got " +
                                    std::to_string(y.size) + " labels for " + std::to_string(n) +
                                    " rows");
    L1Labels out;
    out.labels.resize(static_cast<std::size_t>(n));
    out.labels_d.resize(static_cast<std::size_t>(n));
    int32_t largest = 0;
    for (int64_t i = 0; i < n; ++i) {
        // Only the low 32 bits of each label are kept. An unchecked 4294967297 would become class
        // 1, which is why the bindings range-check labels first. Negative labels stay negative.
        const auto label = static_cast<int32_t>(static_cast<uint32_t>(y[i]));
        out.labels[i] = label;
        out.labels_d[i] = static_cast<double>(label);
        largest = std::max(largest, label);
    }
    // Refusing INT32_MAX keeps largest + 1 from overflowing int32.
    if (largest == std::numeric_limits<int32_t>::max())
        throw std::invalid_argument(
            "y contains the label 2147483647; the class count max(y) + 1 must fit in int32");
    // largest starts at 0, so all-negative labels still give n_cls = 1.
    out.n_cls = largest + 1;

    ValueIndex index = index_values(out.labels.data(), out.labels.size(), 0, out.n_cls);
    out.class_counts.assign(index.values.size(), 0);
    out.row_class.resize(out.labels.size());
    for (std::size_t i = 0; i < out.labels.size(); ++i) {
        // A negative index marks a row that falls in no class; such a row adds to no class count.
        out.row_class[i] = static_cast<int32_t>(index.index[i]);
        if (index.index[i] >= 0) ++out.class_counts[static_cast<std::size_t>(index.index[i])];
    }
    return out;
}

std::vector<std::string> l1_column_names(std::vector<std::string> names, int64_t p) {
    // A list of the right length is returned unchanged, even with empty entries. Otherwise it is
    // truncated or padded, and empty slots are filled: p = 3 with ["a"] gives ["a", "col1",
    // "col2"].
    if (names.size() == static_cast<std::size_t>(p)) return names;
    names.resize(static_cast<std::size_t>(p));
    for (int64_t j = 0; j < p; ++j)
        if (names[j].empty()) names[j] = "col" + std::to_string(j);
    return names;
}

double l1_ig_scratch(const std::vector<int32_t>& class_counts, const int32_t* item_class_counts,
                     int32_t support, int32_t n, int32_t width, std::vector<int32_t>& scratch) {
    // An item covering every row has no outside part, so it gets NaN. select_patterns tests ig >
    // G, which NaN fails, so such an item is never saved.
    if (support == n) return std::numeric_limits<double>::quiet_NaN();
    // scratch must hold width entries; it receives the class counts of the rows outside the item.
    for (int32_t c = 0; c < width; ++c) scratch[c] = class_counts[c] - item_class_counts[c];
    const double nd = n, sd = support, od = static_cast<double>(n) - support;
    const double h_y =
        entropy_nats_of(class_counts.data(), static_cast<int64_t>(class_counts.size()), nd);
    const double h_in = entropy_nats_of(item_class_counts, width, sd);
    const double h_out = entropy_nats_of(scratch.data(), width, od);
    // The gain is the label entropy minus the support-weighted entropies of the rows inside and
    // outside the item. It is not clamped, unlike the binary gains below.
    return h_y - (sd / nd * h_in + od / nd * h_out);
}

void l1_save(std::vector<PatternEntry>& heap, double& threshold, int32_t K, int32_t item,
             double utility, double ig) {
    // Each saved pattern holds a single item, with its utility as the heap key.
    bounded_heap_offer(heap, threshold, static_cast<std::size_t>(K),
                       PatternEntry{utility, {item}, ig}, UtilityKey{});
}

// Item indices are ordered by RIU descending, with NaN last and ties going to the higher index
// first. RIU [2, 3, 2] gives the order [1, 2, 0].
std::vector<int32_t> l1_candidate_order(const std::vector<double>& riu) {
    std::vector<int32_t> order(riu.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        if (greater_nan_last(riu[a], riu[b])) return true;
        if (greater_nan_last(riu[b], riu[a])) return false;
        return a > b;
    });
    return order;
}

void l1_sort_patterns(std::vector<PatternEntry>& patterns) {
    // Patterns are ordered by utility descending with NaN last; equal utilities fall back to
    // ascending item lists, which makes the order deterministic.
    std::sort(patterns.begin(), patterns.end(), [](const PatternEntry& a, const PatternEntry& b) {
        if (greater_nan_last(a.utility, b.utility)) return true;
        if (greater_nan_last(b.utility, a.utility)) return false;
        return a.items < b.items;
    });
}

namespace {

// ig_of(idx): the information gain of item idx.
template <typename GainOf>
std::vector<PatternEntry> select_patterns(const TransactionDataCpp& td, int32_t K, double G,
                                          const std::vector<int32_t>& support, GainOf ig_of) {
    // The heap threshold starts at td.riu_thresh(K) and is raised by l1_save as the heap fills.
    double threshold = td.riu_thresh(K);
    std::vector<PatternEntry> heap;
    // A negative K is treated as capacity 0. The reserve adds one slot beyond the capacity.
    const auto capacity = static_cast<std::size_t>(std::max(K, 0));
    heap.reserve(std::min(capacity, td.RIU.size()) + 1);
    for (const int32_t idx : l1_candidate_order(td.RIU)) {
        const double riu = td.RIU[idx];
        // Items with non-positive RIU, RIU below the current threshold, or zero support are
        // skipped. NaN RIU fails riu <= 0.0 but also fails the threshold test only when the
        // threshold is not NaN, so this relies on the NaN-last candidate order.
        if (riu <= 0.0 || riu < threshold || support[idx] == 0) continue;
        const double ig = ig_of(idx);
        // Item ids in patterns are 1-based, so index idx is stored as idx + 1.
        if (ig > G) l1_save(heap, threshold, K, idx + 1, riu, ig);
    }
    l1_sort_patterns(heap);
    return heap;
}

}  // namespace

std::vector<PatternEntry> l1_select_patterns(const TransactionDataCpp& td,
                                             const std::vector<int32_t>& support,
                                             const std::vector<int32_t>& item_class_counts,
                                             const L1Labels& labels, int32_t K, double G) {
    // The width in labels decides the stride of the per-item class-count table.
    const int32_t width = labels.width();
    std::vector<int32_t> scratch(static_cast<std::size_t>(width));
    const auto n = static_cast<int32_t>(labels.labels.size());
    return select_patterns(td, K, G, support, [&](int32_t idx) {
        // item_class_counts is laid out row-major as items × width, so item 3 with width 2 starts
        // at offset 6.
        const int32_t* counts = item_class_counts.data() + static_cast<std::size_t>(idx) * width;
        return l1_ig_scratch(labels.class_counts, counts, support[idx], n, width, scratch);
    });
}

std::vector<PatternEntry> l1_select_patterns_of_rows(const TransactionDataCpp& td,
                                                     const std::vector<int32_t>& support,
                                                     const std::vector<std::vector<int32_t>>& rows,
                                                     const L1Labels& labels, int32_t K, double G) {
    // The threshold only rises, so only these items can be tried; their
    // gains are found first, in parallel.
    const double initial = td.riu_thresh(K);
    // tried uses the same three tests as select_patterns, against the starting threshold.
    std::vector<int32_t> tried;
    for (std::size_t idx = 0; idx < rows.size(); ++idx)
        if (td.RIU[idx] > 0.0 && td.RIU[idx] >= initial && support[idx] > 0)
            tried.push_back(static_cast<int32_t>(idx));
    // Gains of items outside tried stay 0.0. select_patterns only calls ig_of for items that pass
    // the same tests against a threshold at least as high, so those zeros are not read.
    std::vector<double> gain(rows.size(), 0.0);
    const int32_t width = labels.width();
    const auto n = static_cast<int32_t>(labels.labels.size());
    // Each task allocates its own counts and scratch and writes only gain[idx] for its own item,
    // so the tasks share no mutable state.
    parallel_for(static_cast<int64_t>(tried.size()), true, Schedule::Dynamic, 1,
                 [&](int64_t t, int) {
                     const int32_t idx = tried[t];
                     std::vector<int32_t> counts(static_cast<std::size_t>(width), 0);
                     std::vector<int32_t> scratch(static_cast<std::size_t>(width));
                     for (const int32_t r : rows[idx])
                         if (labels.row_class[r] >= 0) ++counts[labels.row_class[r]];
                     gain[idx] = l1_ig_scratch(labels.class_counts, counts.data(), support[idx],
                                               n, width, scratch);
                 });
    return select_patterns(td, K, G, support, [&gain](int32_t idx) { return gain[idx]; });
}

double l1_ig_multicodes(const std::vector<int32_t>& codes, const L1Labels& labels) {
    const auto n = static_cast<int64_t>(labels.labels.size());
    // With no rows, a single class or no codes, the gain is 0.
    if (n <= 0 || labels.n_cls <= 1 || codes.empty()) return 0.0;
    const int32_t m = *std::max_element(codes.begin(), codes.end());
    // If every code is negative, every row is missing and there is nothing to split on.
    if (m < 0) return 0.0;
    // The class counts of one code at a time, from the classes of its rows
    // grouped by code: no codes x classes table, which a large code and many
    // labels would make huge.
    const int32_t width = labels.width();
    const auto n_codes = static_cast<std::size_t>(m) + 1;
    // A counting sort groups rows by code. begin[c + 1] first counts the rows of code c, and the
    // prefix sum then turns these counts into start offsets. Codes [1, 0, 1] give counts [0, 1, 2]
    // and starts [0, 1, 3].
    std::vector<int64_t> begin(n_codes + 1, 0);
    // When the lengths differ, only the shorter of the two inputs is read.
    const std::size_t rows = std::min(codes.size(), labels.row_class.size());
    for (std::size_t i = 0; i < rows; ++i)
        if (codes[i] >= 0 && labels.row_class[i] >= 0)
            ++begin[static_cast<std::size_t>(codes[i]) + 1];
    for (std::size_t code = 0; code < n_codes; ++code) begin[code + 1] += begin[code];
    std::vector<int32_t> classes(static_cast<std::size_t>(begin[n_codes]));
    // next starts as a copy of the start offsets and advances as each row's class is placed into
    // its code's group.
    std::vector<int64_t> next(begin.begin(), begin.end() - 1);
    for (std::size_t i = 0; i < rows; ++i)
        if (codes[i] >= 0 && labels.row_class[i] >= 0)
            classes[next[codes[i]]++] = labels.row_class[i];
    const double nd = static_cast<double>(n);
    const double h_y = entropy_nats_of(labels.class_counts.data(), width, nd);
    std::vector<int32_t> counts(static_cast<std::size_t>(width), 0);
    double conditional = 0.0;
    for (std::size_t code = 0; code < n_codes; ++code) {
        // Codes with no classified rows add nothing to the conditional entropy.
        if (begin[code + 1] == begin[code]) continue;
        for (int64_t k = begin[code]; k < begin[code + 1]; ++k) ++counts[classes[k]];
        const double c = static_cast<double>(begin[code + 1] - begin[code]);
        conditional += (c / nd) * entropy_nats_of(counts.data(), width, c);
        // Only the entries just incremented are reset, so each code costs its row count rather
        // than width.
        for (int64_t k = begin[code]; k < begin[code + 1]; ++k) counts[classes[k]] = 0;
    }
    // Rows with code -1 or no class weigh in through nd but add no term. The result is clamped at
    // 0 so that rounding cannot give a negative gain.
    return std::max(0.0, h_y - conditional);
}

double l1_ig_binary_indicator(const L1Labels& labels, const std::vector<uint8_t>& indicator) {
    const std::size_t n = labels.labels.size();
    if (labels.n_cls <= 1 || n == 0) return 0.0;
    std::vector<int32_t> in(static_cast<std::size_t>(labels.width()), 0);
    int64_t j = 0;
    // Only indices present in both labels and indicator are read, and rows in no class are left
    // out of j.
    for (std::size_t i = 0; i < n && i < indicator.size(); ++i) {
        if (!indicator[i] || labels.row_class[i] < 0) continue;
        ++in[labels.row_class[i]];
        ++j;
    }
    return l1_ig_binary_counts(labels, in, j);
}

double l1_ig_binary_counts(const L1Labels& labels, const std::vector<int32_t>& in,
                           int64_t inside) {
    const std::size_t n = labels.labels.size();
    if (labels.n_cls <= 1 || n == 0) return 0.0;
    // An empty inside, or one covering every row, splits nothing, so the gain is 0.
    if (inside == 0 || inside >= static_cast<int64_t>(n)) return 0.0;
    const int32_t width = labels.width();
    std::vector<int32_t> out(static_cast<std::size_t>(width));
    // Class counts outside the item are the totals minus the inside counts; this needs in to hold
    // width entries.
    for (int32_t c = 0; c < width; ++c) out[c] = labels.class_counts[c] - in[c];
    const double nd = static_cast<double>(n), jd = static_cast<double>(inside), od = nd - jd;
    const double h_y = entropy_nats_of(labels.class_counts.data(), width, nd);
    const double h_in = entropy_nats_of(in.data(), width, jd);
    const double h_out = entropy_nats_of(out.data(), width, od);
    return std::max(0.0, h_y - (jd / nd * h_in + od / nd * h_out));
}

std::string l1_dummy_name(const std::string& name, const std::string& category) {
    // The dummy name joins the column name and the category with an underscore: "city" and "Oslo"
    // give "city_Oslo".
    return name + "_" + category;
}

double l1_bin_score(double r, const std::vector<double>& weights, int32_t k) {
    const auto nb = static_cast<int32_t>(weights.size());
    // k must lie in [1, nb]. A non-negative r reads weights from the front, and a negative r reads
    // them mirrored from the back: with nb = 4 and k = 1, r >= 0 uses weights[0] and r < 0 uses
    // weights[3].
    return r >= 0.0 ? std::fabs(r) * weights[k - 1] : std::fabs(r) * weights[nb - k];
}

double l1_repeated_sum(double q, int64_t count) {
    double s = 0.0;
    // Non-positive, NaN or infinite q gets the plain loop, because the binade shortcut below
    // assumes a positive finite step.
    if (!(q > 0.0) || !std::isfinite(q)) {
        for (int64_t k = 0; k < count; ++k) s += q;
        return s;
    }
    // Sums whose unit in the last place would be subnormal stay plain.
    constexpr int kSmallestExponent = -1022 + 53;
    // 2^53 bounds the integer multiple of u within one binade, so S + k * step stays exactly
    // representable.
    constexpr uint64_t kTop = uint64_t{1} << 53;
    while (count > 0) {
        s += q;
        --count;
        if (!std::isfinite(s)) return s;
        int e = 0;
        std::frexp(s, &e);  // s in [2^(e-1), 2^e), spacing u = 2^(e-53)
        // While s is still too small for its spacing to be a normal power of two, the sum stays on
        // plain additions.
        if (e < kSmallestExponent) continue;
        const double u = std::ldexp(1.0, e - 53);
        // s <= any later sum and q <= s, so r < 2^53: every step below is exact.
        const double r = q / u;
        const double whole = std::floor(r);
        // s is a whole multiple of u in this binade, so S is exact.
        const auto S = static_cast<uint64_t>(s / u);
        uint64_t step = 0;
        // When q / u is not a half-way case, every addition in the binade adds the same rounded
        // multiple: r = 2.3 adds 2u each time, and r = 2.7 adds 3u.
        if (r - whole != 0.5) {
            // Every addition in this binade rounds q to the same multiple of u.
            step = static_cast<uint64_t>(r - whole < 0.5 ? whole : whole + 1.0);
        } else if (S % 2 == 0) {
            // A tie rounds to even: from an even sum the step is the even one
            // of whole and whole + 1, and the sum stays even.
            const auto w = static_cast<uint64_t>(whole);
            step = w % 2 == 0 ? w : w + 1;
        } else {
            // From an odd sum a tie does not give a fixed step. The next pass adds q plainly and
            // tests again.
            continue;
        }
        if (step == 0) return s;  // every further addition leaves s as it is
        // Steps that keep the sum below 2^e; the one crossing it is plain.
        const uint64_t k = std::min<uint64_t>(static_cast<uint64_t>(count), (kTop - 1 - S) / step);
        // The product is an integer below 2^53 times a power of two, so the new s is exact.
        s = static_cast<double>(S + k * step) * u;
        count -= static_cast<int64_t>(k);
    }
    return s;
}

}  // namespace dalmek
