/*
 * Turns chosen pair features into a standardised float32 table. The constructor groups features by
 * ordered column pair and resolves each feature's fallback value and divisor. fill then walks the
 * rows, combining each pair once per row and writing every feature that uses it. fill indexes
 * columns and op slots without bounds checks, so check_pair_features must pass on the spec first.
 * weigh_pair_transform_output checks the size of the n_rows x count float output.
 */
#include "pairs/pair_transform.h"

#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>

#include "core/memory_guard.h"

namespace dalmek::pairs {

namespace {

// Names the output table in the size check's errors.
constexpr const char* kOutputContext = "pair transform output";

// Fills value/available for the operations the group needs.
template <std::size_t N>
void combine(double a, double b, const std::array<bool, N>& needed, std::array<double, N>& value,
             std::array<bool, N>& available) {
    // Cleared first because the arrays are reused across groups and rows. A pair with a non-finite
    // input leaves every operation unavailable.
    available.fill(false);
    if (!std::isfinite(a) || !std::isfinite(b)) return;
    const double prod = a * b;
    const double diff = a - b;
    const double sum = a + b;
    // Each result is kept only when finite, so an overflow such as 1e200 * 1e200 = inf marks just
    // that operation unavailable. Ops 1 and 3 share one difference.
    if (needed[0] && std::isfinite(prod)) value[0] = prod, available[0] = true;
    if (needed[1] && std::isfinite(diff)) value[1] = std::fabs(diff), available[1] = true;
    if (needed[3] && std::isfinite(diff)) value[3] = diff, available[3] = true;
    if (needed[2] && std::isfinite(sum)) value[2] = sum, available[2] = true;
}

}  // namespace

void check_pair_features(const PairFeatureSpec& spec, int64_t n_cols) {
    for (int64_t f = 0; f < spec.count; ++f) {
        if (spec.left[f] < 0 || spec.right[f] < 0 || spec.left[f] >= n_cols ||
            spec.right[f] >= n_cols)
            throw std::out_of_range("Pair index out of bounds.");
        if (spec.ops[f] < 0 || spec.ops[f] >= PairTransform::kOpCount)
            throw std::invalid_argument("Unknown augmented pair op code.");
    }
}

void weigh_pair_transform_output(int64_t n_rows, int64_t count) {
    ensure_table_fits(checked_mul_size_t(static_cast<uint64_t>(n_rows),
                                         static_cast<uint64_t>(count), kOutputContext),
                      sizeof(float), kOutputContext);
}

PairTransform::PairTransform(const PairFeatureSpec& spec)
    : spec_(spec),
      ref_(static_cast<std::size_t>(spec.count)),
      scale_(static_cast<std::size_t>(spec.count)) {
    groups_.reserve(static_cast<std::size_t>(spec.count));
    // Keyed by ordered pair, so (2, 5) and (5, 2) form separate groups. Groups keep
    // first-appearance order, and each lists its features in spec order.
    std::map<std::pair<int64_t, int64_t>, std::size_t> index;
    for (int64_t f = 0; f < spec.count; ++f) {
        auto [it, added] =
            index.emplace(std::make_pair(spec.left[f], spec.right[f]), groups_.size());
        if (added) groups_.push_back(Group{spec.left[f], spec.right[f], {}, {}});
        Group& g = groups_[it->second];
        g.positions.push_back(f);
        g.needed[static_cast<std::size_t>(spec.ops[f])] = true;
    }
    for (int64_t f = 0; f < spec.count; ++f) {
        const double s = spec.scales[f];
        const double r = spec.reference_values[f];
        const double m = spec.means[f];
        scale_[f] = (std::isfinite(s) && s != 0.0) ? s : 1.0;
        ref_[f] = std::isfinite(r) ? r : (std::isfinite(m) ? m : 0.0);
    }
}

// Offsets in 64 bits.
void PairTransform::fill(const double* X, int64_t n_rows, int64_t n_cols, float* out) const {
    std::array<double, kOpCount> value{};
    std::array<bool, kOpCount> available{};
    const double* mean = spec_.means;
    for (int64_t r = 0; r < n_rows; ++r) {
        const double* row = X + r * n_cols;
        float* out_row = out + r * spec_.count;
        for (const Group& g : groups_) {
            combine(row[g.left], row[g.right], g.needed, value, available);
            for (int64_t f : g.positions) {
                const auto k = static_cast<std::size_t>(spec_.ops[f]);
                // An unavailable result falls back to the resolved reference; for example, a NaN
                // in either column gives ref_[f], which is then standardised like any other value.
                const double v = available[k] ? value[k] : ref_[f];
                out_row[f] = static_cast<float>((v - mean[f]) / scale_[f]);
            }
        }
    }
}

}  // namespace dalmek::pairs
