#include "l1/adaptive_bins.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/memory_guard.h"

namespace dalmek {

namespace {

// Codes of one column by its chosen edges: the bin of a finite value by the
// inner edges (bin_code's rule), kept within 0 .. chosen_b - 1. The search
// takes no data-dependent branch, so all values of a column cost the same.
class ColumnCoder {
public:
    explicit ColumnCoder(const ColAdaptResult& col) : max_code_(std::max(col.chosen_b - 1, 0)) {
        if (col.edges.size() >= 3) inner_.assign(col.edges.begin() + 1, col.edges.end() - 1);
        // Interior NaN edges (left by overflowing inputs) sort last, and
        // bin_code counts each as an edge no value is below.
        const auto finite_end = std::partition_point(inner_.begin(), inner_.end(),
                                                     [](double e) { return !std::isnan(e); });
        nan_edges_ = static_cast<int32_t>(inner_.end() - finite_end);
        inner_.erase(finite_end, inner_.end());
    }

    int32_t code(double v) const {
        int32_t t = nan_edges_;
        if (!inner_.empty()) {
            const double* base = inner_.data();
            std::size_t len = inner_.size();
            while (len > 1) {
                const std::size_t half = len / 2;
                // A product, not a conditional: GCC would branch on the latter.
                base += half * static_cast<std::size_t>(base[half - 1] <= v);
                len -= half;
            }
            t += static_cast<int32_t>(base - inner_.data()) + (*base <= v ? 1 : 0);
        }
        return std::min(t, max_code_);
    }

private:
    std::vector<double> inner_;  // finite inner edges, ascending
    int32_t nan_edges_ = 0;
    int32_t max_code_;
};

void code_rows(const MatrixView& X, AdaptiveBinResult& result) {
    const int64_t n = X.rows;
    const int64_t m = result.n_num_cols;
    // n and m fit in int32, so n * m * 4 fits in 64 bits.
    const uint64_t cells = static_cast<uint64_t>(n) * static_cast<uint64_t>(m);
    ensure_native_memory_available(4 * cells,
                                   "select_adaptive_bins_cpp X_codes_flat_int32(n=" +
                                       std::to_string(n) + ", n_num_cols=" + std::to_string(m) +
                                       ")",
                                   0.9);
    result.X_codes_flat.assign(cells, -1);
    int32_t* codes = result.X_codes_flat.data();
    const std::vector<ColumnCoder> coders(result.cols.begin(), result.cols.end());
    parallel_for(n, n > 4096 && m >= 1, Schedule::Static, 0, [&](int64_t i, int) {
        for (int64_t c = 0; c < m; ++c) {
            const double v = X.at(i, result.num_col_indices[static_cast<std::size_t>(c)]);
            if (std::isfinite(v))
                codes[i * m + c] = coders[static_cast<std::size_t>(c)].code(v);
        }
    });
}

}  // namespace

AdaptiveSample draw_adaptive_sample(const StridedView<int64_t>& y, int64_t n, int32_t n_cls,
                                    double frac, uint64_t seed) {
    std::vector<int32_t> labels(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) labels[static_cast<std::size_t>(i)] = static_cast<int32_t>(y[i]);
    AdaptiveSample sample;
    sample.rows = stratified_adaptive_rows(labels, n_cls, frac, seed);
    sample.labels.reserve(sample.rows.size());
    for (int32_t r : sample.rows) sample.labels.push_back(labels[static_cast<std::size_t>(r)]);
    return sample;
}

std::vector<int32_t> non_categorical_columns(const StridedView<uint8_t>& is_cat, int64_t p) {
    std::vector<int32_t> cols;
    for (int64_t j = 0; j < p; ++j)
        if (j >= is_cat.size || is_cat[j] == 0) cols.push_back(static_cast<int32_t>(j));
    return cols;
}

AdaptiveBinResult select_adaptive_bins_cpp(const MatrixView& X, const StridedView<int64_t>& y,
                                           int32_t n_cls, const StridedView<uint8_t>& is_cat,
                                           const std::vector<int32_t>& candidates, double ratio,
                                           double frac, uint64_t seed) {
    // The class count sizes the sample's groups and the elbow rule's classes.
    if (n_cls < 1) throw std::invalid_argument("n_cls must be >= 1, got " + std::to_string(n_cls));
    AdaptiveBinResult result =
        select_adaptive_bins_metadata_only_cpp(X, y, n_cls, is_cat, candidates, ratio, frac, seed);
    code_rows(X, result);
    return result;
}

}  // namespace dalmek
