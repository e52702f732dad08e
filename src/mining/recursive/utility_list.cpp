/*
 * Builds utility lists from ready row arrays and computes the information gain, in nats, of a
 * child row set against a reference row set. reference_counts counts the reference's class labels
 * once: densely, or sparsely with a sorted list of the classes present when the rows are few
 * beside the classes. release_counts hands sparse counts back zeroed so that the next
 * reference_counts call can reuse them. The gain functions count a child, from rows or from ready
 * counts, into a caller's scratch vector and turn it in place into the rest counts. They then
 * combine the parent, child and rest entropies.
 */
#include "mining/recursive/utility_list.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "core/entropy.h"

namespace dalmek {

namespace {

// n is passed as the total rather than the sum of the counts, so it can exceed that sum when some
// rows had no valid label.
double entropy_of(const std::vector<int32_t>& counts, int64_t n) {
    return entropy_nats_of(counts.data(), static_cast<int64_t>(counts.size()),
                           static_cast<double>(n));
}

// A negative class count gives a table of zero slots, so every label is then out of range and
// skipped.
std::size_t class_slots(int32_t n_cls) { return n_cls > 0 ? static_cast<std::size_t>(n_cls) : 0; }

void count_rows(const std::vector<int32_t>& rows, const std::vector<int32_t>& y,
                std::vector<int32_t>& counts) {
    const std::size_t n_cls = counts.size();
    for (int32_t r : rows) {
        // Rows past the end of y and labels outside the table are skipped here, but callers still
        // count them in their row totals.
        if (r < 0 || static_cast<std::size_t>(r) >= y.size()) continue;
        const int32_t label = y[static_cast<std::size_t>(r)];
        if (label >= 0 && static_cast<std::size_t>(label) < n_cls) ++counts[label];
    }
}

// Hp - ((n_c / N) Hc + (n_r / N) Hr), the common tail of both gain functions.
double gain_from_parts(double h_parent, int64_t n_parent, double h_child, int64_t n_child,
                       double h_rest, int64_t n_rest) {
    const double n = static_cast<double>(n_parent);
    return h_parent - ((static_cast<double>(n_child) / n) * h_child +
                       (static_cast<double>(n_rest) / n) * h_rest);
}

// The gain of a child of `n_child` rows (fewer than ref.n) with the class
// counts in `counts`, which become the rest counts.
double gain_of_child_counts(const ReferenceCounts& ref, std::vector<int32_t>& counts,
                            int64_t n_child) {
    // Example: a reference with counts {6,4} and n 10, and a child with counts {3,0} and n_child
    // 3, give rest counts {3,4} and n_rest 7, so gain = H(6,4) - (0.3 H(3,0) + 0.7 H(3,4)).
    const int64_t n_rest = ref.n - n_child;
    const double h_child = entropy_of(counts, n_child);
    double h_rest = 0.0;
    // With no rest rows the rest term stays 0 and `counts` is left holding the child's counts;
    // otherwise it is overwritten with the rest counts.
    if (n_rest > 0) {
        for (std::size_t c = 0; c < counts.size(); ++c) counts[c] = ref.counts[c] - counts[c];
        h_rest = entropy_of(counts, n_rest);
    }
    return gain_from_parts(ref.entropy, ref.n, h_child, n_child, h_rest, n_rest);
}

}  // namespace

// The sums are rebuilt in array order from the taken-over vectors, so sealing the same arrays
// always gives the same floating-point totals.
void UL::seal_from_arrays(std::vector<int32_t> row_tids, std::vector<double> row_iu,
                          std::vector<double> row_ru) {
    tids = std::move(row_tids);
    iu = std::move(row_iu);
    ru = std::move(row_ru);
    iutil = 0.0;
    for (double v : iu) iutil += v;
    rutil = 0.0;
    for (double v : ru) rutil += v;
}

namespace {

// The counts of few rows among many classes, with the classes they count
// listed: the entropy then adds the same terms, in the same class order,
// without visiting every class. `zeroed` is used for the counts where it
// holds n_cls zeros.
ReferenceCounts sparse_reference_counts(const std::vector<int32_t>& tids,
                                        const std::vector<int32_t>& y, int32_t n_cls,
                                        std::vector<int32_t> zeroed) {
    ReferenceCounts ref;
    const std::size_t slots = class_slots(n_cls);
    // A vector of any other size is not reused, and fresh zeros are allocated instead.
    if (zeroed.size() == slots)
        ref.counts = std::move(zeroed);
    else
        ref.counts.assign(slots, 0);
    // The classes seen, one bit each, read back in class order.
    std::vector<uint64_t> seen((slots + 63) / 64, 0);
    std::size_t distinct = 0;
    for (int32_t r : tids) {
        if (r < 0 || static_cast<std::size_t>(r) >= y.size()) continue;
        const int32_t label = y[static_cast<std::size_t>(r)];
        if (label < 0 || static_cast<std::size_t>(label) >= slots) continue;
        const auto c = static_cast<std::size_t>(label);
        // The post-increment means only a class's first row sets its bit, so `distinct` counts
        // each class once.
        if (ref.counts[c]++ > 0) continue;
        seen[c >> 6] |= uint64_t{1} << (c & 63);
        ++distinct;
    }
    ref.present.reserve(distinct);
    // Each step clears the lowest set bit, whose index comes from the trailing-zero count. For
    // example, word 1 holding bits 1 and 3 yields classes 65 and 67, in ascending order.
    for (std::size_t w = 0; w < seen.size(); ++w)
        for (uint64_t bits = seen[w]; bits != 0; bits &= bits - 1)
            ref.present.push_back(static_cast<int32_t>(64 * w) + __builtin_ctzll(bits));
    // n is every given row, including rows skipped for a bad index or label.
    ref.n = static_cast<int64_t>(tids.size());
    const auto count_at = [&ref](int64_t k) {
        return ref.counts[static_cast<std::size_t>(ref.present[static_cast<std::size_t>(k)])];
    };
    ref.entropy =
        entropy_nats(count_at, static_cast<int64_t>(ref.present.size()), static_cast<double>(ref.n));
    return ref;
}

// Rows fewer than this fraction of the classes are counted sparsely.
constexpr std::size_t kSparseRowsPerClass = 4;

}  // namespace

ReferenceCounts reference_counts(const std::vector<int32_t>* tids, const std::vector<int32_t>& y,
                                 int32_t n_cls, std::vector<int32_t> zeroed) {
    // Example with 50 class slots: 10 rows (40 < 50) take the sparse path and 13 rows (52) the
    // dense one. A null tids, meaning every row of y, always counts densely.
    if (tids != nullptr && tids->size() * kSparseRowsPerClass < class_slots(n_cls))
        return sparse_reference_counts(*tids, y, n_cls, std::move(zeroed));
    ReferenceCounts ref;
    ref.counts.assign(class_slots(n_cls), 0);
    if (tids != nullptr) {
        count_rows(*tids, y, ref.counts);
        ref.n = static_cast<int64_t>(tids->size());
    } else {
        for (int32_t label : y)
            if (label >= 0 && static_cast<std::size_t>(label) < ref.counts.size())
                ++ref.counts[label];
        ref.n = static_cast<int64_t>(y.size());
    }
    ref.entropy = entropy_of(ref.counts, ref.n);
    return ref;
}

std::vector<int32_t> release_counts(ReferenceCounts& ref) {
    // A dense reference has no present list, so its counts stay with it and an empty vector is
    // returned, which reference_counts will not reuse.
    if (ref.present.empty()) return {};
    // Sparse counts are non-zero only at the listed classes, so clearing those alone restores all
    // zeros without visiting every slot.
    for (int32_t c : ref.present) ref.counts[static_cast<std::size_t>(c)] = 0;
    ref.present.clear();
    return std::move(ref.counts);
}

double information_gain_against(const ReferenceCounts& ref, const std::vector<int32_t>& tids,
                                const std::vector<int32_t>& y, std::vector<int32_t>& scratch) {
    // The empty checks come first, so an empty child of a reference with no rows gives 0, not NaN.
    if (tids.empty() || ref.n == 0) return 0.0;
    const int64_t n_child = static_cast<int64_t>(tids.size());
    const int64_t n_rest = ref.n - n_child;
    if (n_rest == 0) return std::numeric_limits<double>::quiet_NaN();
    // The scratch is resized to the reference width and zeroed on every call, so it carries
    // nothing between children.
    scratch.assign(ref.counts.size(), 0);
    count_rows(tids, y, scratch);
    return gain_of_child_counts(ref, scratch, n_child);
}

double information_gain_from_counts(const ReferenceCounts& ref, const int32_t* counts,
                                    int64_t n_child, std::vector<int32_t>& scratch) {
    if (n_child == 0 || ref.n == 0) return 0.0;
    if (ref.n == n_child) return std::numeric_limits<double>::quiet_NaN();
    // Exactly ref.counts.size() entries are read from `counts`.
    scratch.assign(counts, counts + ref.counts.size());
    return gain_of_child_counts(ref, scratch, n_child);
}

double information_gain_from_child_parent_counts(const std::vector<int32_t>& child_counts,
                                                 int64_t n_child,
                                                 const std::vector<int32_t>& parent_counts,
                                                 int64_t n_parent) {
    // Out-of-range totals give 0 before the NaN case is checked.
    if (n_parent < n_child || n_child < 1 || n_parent < 1) return 0.0;
    if (n_child == n_parent) return std::numeric_limits<double>::quiet_NaN();
    const int64_t n_rest = n_parent - n_child;
    std::vector<int32_t> rest(parent_counts.size());
    // Classes past the end of child_counts count as zero for the child.
    for (std::size_t c = 0; c < parent_counts.size(); ++c)
        rest[c] = parent_counts[c] - (c < child_counts.size() ? child_counts[c] : 0);
    // Unlike the ReferenceCounts path, the parent entropy is recomputed on each call.
    const double h_parent = entropy_of(parent_counts, n_parent);
    const double h_child = entropy_of(child_counts, n_child);
    const double h_rest = entropy_of(rest, n_rest);
    return gain_from_parts(h_parent, n_parent, h_child, n_child, h_rest, n_rest);
}

}  // namespace dalmek
