// Adaptive bin selection: the elbow rule picks each numeric column's bin
// count on a stratified, seeded row sample; then every row of those columns
// is coded by the chosen edges.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/binning.h"
#include "core/parallel.h"
#include "core/prepare_transactions.h"
#include "l1/adaptive_sample.h"
#include "l1/l1_results.h"
#include "core/deadline.h"

namespace dalmek {

// Sampled values a column gathers between two reads of the deadline.
constexpr std::size_t kGatheredPerCheck = std::size_t{1} << 15;

// The sample the elbow rule sees: row indices and their labels.
struct AdaptiveSample {
    std::vector<int32_t> rows;
    std::vector<int32_t> labels;
};

// Drawn from the labels of rows 0 .. n-1 (the low 32 bits of each y);
// std::invalid_argument when y holds fewer than n labels.
AdaptiveSample draw_adaptive_sample(const StridedView<int64_t>& y, int64_t n, int32_t n_cls,
                                    double frac, uint64_t seed);

// Columns j < p that is_cat does not mark (beyond its end nothing is marked).
std::vector<int32_t> non_categorical_columns(const StridedView<uint8_t>& is_cat, int64_t p);

// The elbow rule makes the percentile edges of the count it chooses, up to
// c + 1 of them for a count c however few the rows (interpolation puts edges
// between neighbouring values): a candidate whose edges the memory budget
// could not hold is refused (NativeMemoryError, the guard's text for those
// edges) before any column is scored, rather than after every column.
void weigh_candidate_edges(const std::vector<int32_t>& candidates);

// The per-column choices without the code matrix: cols, num_col_indices,
// n_rows and n_num_cols filled, X_codes_flat empty. One column per iteration
// of a parallel loop; the first exception a column throws is rethrown after
// the loop and the columns not yet started are skipped. Once `deadline` has
// passed, no column starts and a column under way stops at the elbow rule's
// next step check (DeadlinePassed "dalmek_timeout: adaptive bin selection
// exceeded timeout_s"). View: rows, cols and at(r, c) convertible to double.
template <typename View>
AdaptiveBinResult select_adaptive_bins_metadata_only_cpp(
    const View& X, const StridedView<int64_t>& y, int32_t n_cls,
    const StridedView<uint8_t>& is_cat, const std::vector<int32_t>& candidates, double ratio,
    double frac, uint64_t seed, const Deadline& deadline = Deadline()) {
    AdaptiveBinResult result;
    result.n_rows = static_cast<int32_t>(X.rows);
    const AdaptiveSample sample = draw_adaptive_sample(y, X.rows, n_cls, frac, seed);
    result.num_col_indices = non_categorical_columns(is_cat, X.cols);
    const auto m = static_cast<int64_t>(result.num_col_indices.size());
    result.n_num_cols = static_cast<int32_t>(m);
    result.cols.resize(static_cast<std::size_t>(m));
    if (m > 0 && !sample.rows.empty()) weigh_candidate_edges(candidates);
    const auto check_deadline = [&deadline] {
        if (deadline.passed())
            throw DeadlinePassed("dalmek_timeout: adaptive bin selection exceeded timeout_s");
    };
    if (m > 0) check_deadline();  // no team starts for a deadline passed already
    const StepCheck step_check = deadline.active() ? StepCheck(check_deadline) : StepCheck();
    parallel_for(m, true, Schedule::Dynamic, 1, [&](int64_t c, int) {
        check_deadline();
        const int64_t j = result.num_col_indices[static_cast<std::size_t>(c)];
        std::vector<double> values(sample.rows.size());
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (k % kGatheredPerCheck == kGatheredPerCheck - 1) check_deadline();
            values[k] = static_cast<double>(X.at(sample.rows[k], j));
        }
        ColAdaptResult& col = result.cols[static_cast<std::size_t>(c)];
        col.chosen_b = elbow_stop_nb_cpp(values, sample.labels, n_cls, candidates, ratio,
                                         col.edges, col.ig_scores, step_check);
    });
    return result;
}

// The choices and the n x m code matrix (-1 for a non-finite value). Throws
// std::invalid_argument for n_cls < 1 or a short y, NativeMemoryError when
// the code matrix exceeds the memory budget, and what a column's selection
// throws.
AdaptiveBinResult select_adaptive_bins_cpp(const MatrixView& X, const StridedView<int64_t>& y,
                                           int32_t n_cls, const StridedView<uint8_t>& is_cat,
                                           const std::vector<int32_t>& candidates, double ratio,
                                           double frac, uint64_t seed);

}  // namespace dalmek
