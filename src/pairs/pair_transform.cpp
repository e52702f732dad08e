#include "pairs/pair_transform.h"

#include <array>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/memory_guard.h"
#include "pairs/native_errors.h"

namespace dalmek::pairs {

namespace {

constexpr int kOpCount = 4;
constexpr const char* kOutputContext = "pair transform output";

// One ordered source pair and the output features that read it, so each pair
// is read and combined once per row however many features use it.
struct TransformGroup {
    int64_t left = 0;
    int64_t right = 0;
    std::vector<int64_t> positions;
    std::array<bool, kOpCount> needed{};
};

struct FeatureParams {
    const int64_t* left;
    const int64_t* right;
    const int8_t* ops;
    int64_t count;
};

void check_shapes(const py::array& X, const std::array<const py::array*, 6>& metadata) {
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2D array.");
    for (const py::array* a : metadata)
        if (a->ndim() != 1)
            throw std::invalid_argument("Pair transform metadata arrays must be 1D.");
    const py::ssize_t m = metadata[0]->shape(0);
    for (const py::array* a : metadata)
        if (a->shape(0) != m) throw std::invalid_argument("Array lengths do not match.");
}

// Per feature in order; a feature's index error is reported before its op code.
void check_features(const FeatureParams& fp, int64_t n_cols) {
    for (int64_t f = 0; f < fp.count; ++f) {
        if (fp.left[f] < 0 || fp.right[f] < 0 || fp.left[f] >= n_cols || fp.right[f] >= n_cols)
            throw std::out_of_range("Pair index out of bounds.");
        if (fp.ops[f] < 0 || fp.ops[f] >= kOpCount)
            throw std::invalid_argument("Unknown augmented pair op code.");
    }
}

std::vector<TransformGroup> group_features(const FeatureParams& fp) {
    std::vector<TransformGroup> groups;
    groups.reserve(static_cast<std::size_t>(fp.count));
    std::map<std::pair<int64_t, int64_t>, std::size_t> index;
    for (int64_t f = 0; f < fp.count; ++f) {
        auto [it, added] = index.emplace(std::make_pair(fp.left[f], fp.right[f]), groups.size());
        if (added) groups.push_back(TransformGroup{fp.left[f], fp.right[f], {}, {}});
        TransformGroup& g = groups[it->second];
        g.positions.push_back(f);
        g.needed[static_cast<std::size_t>(fp.ops[f])] = true;
    }
    return groups;
}

// Fills value/available for the operations the group needs.
void combine(double a, double b, const std::array<bool, kOpCount>& needed,
             std::array<double, kOpCount>& value, std::array<bool, kOpCount>& available) {
    available.fill(false);
    if (!std::isfinite(a) || !std::isfinite(b)) return;
    const double prod = a * b;
    const double diff = a - b;
    const double sum = a + b;
    if (needed[0] && std::isfinite(prod)) value[0] = prod, available[0] = true;
    if (needed[1] && std::isfinite(diff)) value[1] = std::fabs(diff), available[1] = true;
    if (needed[3] && std::isfinite(diff)) value[3] = diff, available[3] = true;
    if (needed[2] && std::isfinite(sum)) value[2] = sum, available[2] = true;
}

// Row-major output; offsets in 64 bits.
void fill_rows(const double* x, int64_t n_rows, int64_t n_cols, const FeatureParams& fp,
               const std::vector<TransformGroup>& groups, const std::vector<double>& ref,
               const double* mean, const std::vector<double>& scale, float* out) {
    std::array<double, kOpCount> value{};
    std::array<bool, kOpCount> available{};
    for (int64_t r = 0; r < n_rows; ++r) {
        const double* row = x + r * n_cols;
        float* out_row = out + r * fp.count;
        for (const TransformGroup& g : groups) {
            combine(row[g.left], row[g.right], g.needed, value, available);
            for (int64_t f : g.positions) {
                const auto k = static_cast<std::size_t>(fp.ops[f]);
                const double v = available[k] ? value[k] : ref[f];
                out_row[f] = static_cast<float>((v - mean[f]) / scale[f]);
            }
        }
    }
}

}  // namespace

py::array_t<float> transform_pair_features(
    const ConvertedArray<double>& X, const ConvertedArray<int64_t>& left_indices,
    const ConvertedArray<int64_t>& right_indices, const ConvertedArray<int8_t>& op_codes,
    const ConvertedArray<double>& reference_values, const ConvertedArray<double>& means,
    const ConvertedArray<double>& scales) {
    check_shapes(X, {&left_indices, &right_indices, &op_codes, &reference_values, &means, &scales});
    const int64_t n_rows = X.shape(0);
    const int64_t n_cols = X.shape(1);
    const FeatureParams fp{left_indices.data(), right_indices.data(), op_codes.data(),
                           static_cast<int64_t>(left_indices.shape(0))};
    check_features(fp, n_cols);

    // Rows times features can dwarf both inputs: weighed before it is made.
    with_memory_errors([&] {
        ensure_table_fits(checked_mul_size_t(static_cast<uint64_t>(n_rows),
                                             static_cast<uint64_t>(fp.count), kOutputContext),
                          sizeof(float), kOutputContext);
    });
    py::array_t<float> out({static_cast<py::ssize_t>(n_rows), static_cast<py::ssize_t>(fp.count)});
    const std::vector<TransformGroup> groups = group_features(fp);

    std::vector<double> scale(static_cast<std::size_t>(fp.count));
    std::vector<double> ref(static_cast<std::size_t>(fp.count));
    const double* refs = reference_values.data();
    const double* mean = means.data();
    for (int64_t f = 0; f < fp.count; ++f) {
        const double s = scales.data()[f];
        scale[f] = (std::isfinite(s) && s != 0.0) ? s : 1.0;
        ref[f] = std::isfinite(refs[f]) ? refs[f] : (std::isfinite(mean[f]) ? mean[f] : 0.0);
    }

    const double* x = X.data();
    float* o = out.mutable_data();
    without_gil([&] { fill_rows(x, n_rows, n_cols, fp, groups, ref, mean, scale, o); });
    return out;
}

}  // namespace dalmek::pairs
