/*
 * Codes the numeric columns of a matrix into bin indices. The per-column choices come first, then
 * code_rows fills a row-major n x m code matrix from them. Helpers draw the stratified sample,
 * list the non-categorical columns and check, up front, that the largest candidate's edges fit the
 * memory budget.
 */
#include "l1/adaptive_bins.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/memory_guard.h"

namespace dalmek {

namespace {

// Codes of one column: the bin of a finite value by the chosen edges, kept
// within 0 .. chosen_b - 1.
struct ColumnCoder {
    // max_code is chosen_b - 1, or 0 when chosen_b is 0. code() lowers any higher BinCoder code to
    // it: with chosen_b = 4, a code of 4 becomes 3.
    explicit ColumnCoder(const ColAdaptResult& col)
        : bins(col.edges), max_code(std::max(col.chosen_b - 1, 0)) {}
    int32_t code(double v) const { return std::min(bins.code(v), max_code); }

    BinCoder bins;
    int32_t max_code;
};

void code_rows(const MatrixView& X, AdaptiveBinResult& result) {
    const int64_t n = X.rows;
    const int64_t m = result.n_num_cols;
    // n and m fit in int32, so n * m * 4 fits in 64 bits.
    const uint64_t cells = static_cast<uint64_t>(n) * static_cast<uint64_t>(m);
    // Checks the 4 bytes per cell before assigning, so a matrix too large is refused before it is
    // allocated.
    ensure_native_memory_available(4 * cells,
                                   "select_adaptive_bins_cpp X_codes_flat_int32(n=" +
                                       std::to_string(n) + ", n_num_cols=" + std::to_string(m) +
                                       ")",
                                   0.9);
    // Prefilling with -1 leaves that code on every non-finite value, because the loop skips those
    // cells.
    result.X_codes_flat.assign(cells, -1);
    int32_t* codes = result.X_codes_flat.data();
    // The coders are built once and only read inside the loop.
    const std::vector<ColumnCoder> coders(result.cols.begin(), result.cols.end());
    // Runs in parallel only above 4096 rows. Row i writes just cells i * m .. i * m + m - 1, so
    // the threads never write the same cell: with m = 3, row 2, column 1 is cell 7.
    parallel_for(n, n > 4096 && m >= 1, Schedule::Static, 0, [&](int64_t i, int) {
        for (int64_t c = 0; c < m; ++c) {
            const double v = X.at(i, result.num_col_indices[static_cast<std::size_t>(c)]);
            if (std::isfinite(v))
                codes[i * m + c] = coders[static_cast<std::size_t>(c)].code(v);
        }
    });
}

}  // namespace

void weigh_candidate_edges(const std::vector<int32_t>& candidates) {
    if (candidates.empty()) return;
    const int32_t largest = *std::max_element(candidates.begin(), candidates.end());
    // Candidates below 1 need no check; a largest candidate of 64 asks for 65 doubles.
    if (largest >= 1)
        ensure_table_fits(static_cast<uint64_t>(largest) + 1, sizeof(double),
                          "elbow_stop_nb_cpp edges(nb=" + std::to_string(largest) + ")");
}

AdaptiveSample draw_adaptive_sample(const StridedView<int64_t>& y, int64_t n, int32_t n_cls,
                                    double frac, uint64_t seed) {
    if (y.size < n)
        throw std::invalid_argument("y must hold one label per row: got " + std::to_string(y.size) +
                                    " labels for " + std::to_string(n) + " rows");
    std::vector<int32_t> labels(static_cast<std::size_t>(n));
    // Only the first n labels are copied, even when y holds more.
    for (int64_t i = 0; i < n; ++i)
        labels[static_cast<std::size_t>(i)] = static_cast<int32_t>(y[i]);
    AdaptiveSample sample;
    sample.rows = stratified_adaptive_rows(labels, n_cls, frac, seed);
    sample.labels.reserve(sample.rows.size());
    // The labels follow the order of sample.rows.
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
    // Needs the chosen edges in result.cols, so it runs after the selection.
    code_rows(X, result);
    return result;
}

}  // namespace dalmek
