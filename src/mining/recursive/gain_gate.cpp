#include "mining/recursive/gain_gate.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/memory_guard.h"

namespace dalmek {

namespace {

constexpr double kUnitRoundoff = 0x1p-53;

}  // namespace

void GainGate::Scratch::prepare(int32_t n_cls) {
    counts.assign(n_cls > 0 ? static_cast<std::size_t>(n_cls) : 0, 0);
    touched.assign(counts.size(), 0);
}

void GainGate::reset(std::size_t max_rows) {
    const std::size_t n = max_rows + 1;
    ensure_table_fits(n, 2 * sizeof(double),
                      "mining gain tables (rows=" + std::to_string(max_rows) + ")");
    xlogx_.assign(n, 0.0);
    log_.assign(n, 0.0);
    for (std::size_t c = 1; c < n; ++c) {
        log_[c] = std::log(static_cast<double>(c));
        xlogx_[c] = static_cast<double>(c) * log_[c];
    }
}

GainGate::Reference GainGate::reference(const ReferenceCounts& counts) const {
    Reference ref;
    ref.counts = &counts;
    // The present classes, where listed, are those of counts > 0, in order.
    const bool listed = !counts.present.empty();
    const std::size_t size = listed ? counts.present.size() : counts.counts.size();
    for (std::size_t k = 0; k < size; ++k) {
        const int32_t c =
            counts.counts[listed ? static_cast<std::size_t>(counts.present[k]) : k];
        if (c <= 0) continue;
        // Only a list that repeats rows can count a class beyond the tables.
        if (static_cast<std::size_t>(c) >= xlogx_.size()) {
            ref.usable = false;
            return ref;
        }
        ref.xlogx_sum += xlogx_[static_cast<std::size_t>(c)];
        ref.valid += c;
    }
    return ref;
}

// Error bounds, with u the unit roundoff: a table entry xlogx(c) or ln n is
// within 3.1u of its value relative (ln within one ulp, one product); a sum
// of k such non-negative terms is then within (k + 4)u of its magnitude; each
// further operation adds u of its result. The exact entropy over k non-zero
// classes (p = c * (1 / n), ln p within one ulp) is within (k + 8)u (H + 1)
// of the true one. Every bound below rounds these up, and the margin doubles
// their sum so that the comparison's own rounding is covered too.
GainVerdict GainGate::decide(const Reference& ref, const std::vector<int32_t>& tids,
                             const std::vector<int32_t>& y, double G,
                             Scratch& scratch) const {
    if (!ref.usable) return GainVerdict::Undecided;
    const ReferenceCounts& parent = *ref.counts;
    const int64_t n_total = parent.n;
    const auto n_child = static_cast<int64_t>(tids.size());
    const int64_t n_rest = n_total - n_child;
    if (n_child == 0 || n_rest <= 0 || static_cast<std::size_t>(n_total) >= log_.size())
        return GainVerdict::Undecided;

    int32_t* const counts = scratch.counts.data();
    int32_t* const touched = scratch.touched.data();
    const std::size_t n_cls = scratch.counts.size();
    const int32_t* const labels = y.data();
    const std::size_t n_labels = y.size();
    std::size_t n_touched = 0;  // each class once, so at most n_cls
    for (int32_t t : tids) {
        if (t < 0 || static_cast<std::size_t>(t) >= n_labels) continue;
        const int32_t label = labels[t];
        if (label < 0 || static_cast<std::size_t>(label) >= n_cls) continue;
        if (counts[label]++ == 0) touched[n_touched++] = label;
    }
    int64_t child_valid = 0;
    double child_sum = 0.0;   // sum of xlogx over the child's counts
    double correction = 0.0;  // reference xlogx sum minus the rest's
    double correction_size = 0.0;
    bool consistent = true;
    for (std::size_t q = 0; q < n_touched; ++q) {
        const int32_t c = touched[q];
        const int32_t k = counts[static_cast<std::size_t>(c)];
        const int32_t rest = parent.counts[static_cast<std::size_t>(c)] - k;
        counts[static_cast<std::size_t>(c)] = 0;
        if (rest < 0) {
            consistent = false;
            continue;
        }
        child_valid += k;
        child_sum += xlogx_[static_cast<std::size_t>(k)];
        const double x_parent = xlogx_[static_cast<std::size_t>(rest + k)];
        const double x_rest = xlogx_[static_cast<std::size_t>(rest)];
        correction += x_parent - x_rest;
        correction_size += x_parent + x_rest;
    }
    const auto m = static_cast<double>(n_touched);
    if (!consistent) return GainVerdict::Undecided;

    const double u = kUnitRoundoff;
    const double nc = static_cast<double>(n_child);
    const double nr = static_cast<double>(n_rest);
    const double n = static_cast<double>(n_total);
    const double classes = static_cast<double>(n_cls);

    const double lc = log_[static_cast<std::size_t>(n_child)] * static_cast<double>(child_valid);
    const double h_child = std::max(0.0, (lc - child_sum) / nc);
    const double e_child_sum = (m + 8.0) * u * child_sum;
    const double e_child = (e_child_sum + 8.0 * u * (lc + child_sum)) / nc + 2.0 * u * h_child;

    const double rest_sum = ref.xlogx_sum - correction;
    const double lr =
        log_[static_cast<std::size_t>(n_rest)] * static_cast<double>(ref.valid - child_valid);
    const double h_rest = std::max(0.0, (lr - rest_sum) / nr);
    const double e_rest_sum = (classes + 2.0 * m + 16.0) * u * (ref.xlogx_sum + correction_size);
    const double e_rest =
        (e_rest_sum + 8.0 * u * (std::fabs(lr) + std::fabs(rest_sum))) / nr + 2.0 * u * h_rest;

    const double h_parent = std::fabs(parent.entropy);
    const double gain = parent.entropy - ((nc / n) * h_child + (nr / n) * h_rest);
    const double e_cheap = e_child + e_rest + 8.0 * u * (h_parent + h_child + h_rest);
    const double child_up = h_child + e_child;
    const double rest_up = h_rest + e_rest;
    const double e_exact = (m + 8.0) * u * (child_up + 1.0) +
                           (classes + 8.0) * u * (rest_up + 1.0) +
                           8.0 * u * (h_parent + child_up + rest_up);
    const double margin = 2.0 * (e_cheap + e_exact);
    if (!std::isfinite(gain) || !std::isfinite(margin)) return GainVerdict::Undecided;
    if (gain - margin > G) return GainVerdict::Passes;
    if (gain + margin <= G) return GainVerdict::Fails;
    return GainVerdict::Undecided;
}

}  // namespace dalmek
