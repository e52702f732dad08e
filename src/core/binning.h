// Percentile bin edges, bin codes and the bin-count rules.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/column_stats.h"

namespace dalmek {

// Bin code of v: the number of interior edges (edges[1 .. size-2]) that v is
// not below, so a value equal to an interior edge falls into the bin above.
// NaN is below no edge and gets the last bin.
int32_t bin_code(const std::vector<double>& edges, double v);

// bin_code against fixed edges, for coding many values: the search takes no
// data-dependent branch, so every value of a column costs the same.
class BinCoder {
public:
    explicit BinCoder(const std::vector<double>& edges);
    int32_t code(double v) const {
        if (std::isnan(v)) return interior_;
        int32_t t = nan_edges_;
        if (!finite_.empty()) {
            const double* base = finite_.data();
            std::size_t len = finite_.size();
            while (len > 1) {
                const std::size_t half = len / 2;
                // A product, not a conditional: GCC would branch on the latter.
                base += half * static_cast<std::size_t>(base[half - 1] <= v);
                len -= half;
            }
            t += static_cast<int32_t>(base - finite_.data()) + (*base <= v ? 1 : 0);
        }
        return t;
    }

private:
    std::vector<double> finite_;  // the interior edges before any NaN, ascending
    int32_t nan_edges_ = 0;       // interior NaN edges: no value is below them
    int32_t interior_ = 0;
};

// (codes, edges) of x for a requested bin count nb: percentile edges by
// linear interpolation, or the degenerate pair {min, min + 1e-9} when fewer
// than two distinct edges come out or nb < 1 (-1 included). An empty x gives
// no codes and the edges {0, 1}. NaN sorts last and gets the last bin.
std::pair<std::vector<int32_t>, std::vector<double>> kbins_cpp(const std::vector<double>& x,
                                                               int32_t nb);

// Number of distinct values of x, or `cap` when there are at least that
// many. The bin-count choice reads the distinct count only through
// min(count, n_unique - 1), so callers cap it just above the largest count
// they could pick. A cap below 1 counts as 1.
int32_t distinct_count_capped(const std::vector<double>& x, int64_t cap);

// Bin count of a column: B fixed (clipped to n_unique - 1, at least 2) or, for
// B = -1, the count in 2 .. 20 with the largest positive information gain.
// y must be at least as long as x (std::invalid_argument otherwise).
int32_t choose_nb_cpp(const std::vector<double>& x, const std::vector<int32_t>& y,
                      int32_t n_classes, int32_t B, int32_t n_unique);

// Bin count, percentile edges and bin codes of a column of numbers (no NaN,
// no infinity), exactly as choose_nb_cpp followed by kbins_cpp give them, but
// from order statistics found once by histogram, with each value coded once
// and, for B = -1, without coding the values once per count. B is -1 or a
// fixed count of at most kMaxFiniteColumnBins; y, the classes of labels
// parallel to x, is read only for B = -1 (std::invalid_argument for another
// B or another number of labels).
constexpr int32_t kMaxFiniteColumnBins = 254;
struct FiniteColumnBins {
    int32_t nb = 0;
    std::vector<double> edges;
    std::vector<uint8_t> codes;  // one per value of x
};
FiniteColumnBins bin_finite_column(const std::vector<double>& x, const LabelClasses& y, int32_t B,
                                   int32_t n_unique);

// Elbow rule over `candidates` on base-2 information gain; fills out_edges
// with the percentile edges of the chosen count and out_gains with one gain
// per scored candidate. Only finite values take part; labels outside
// [0, n_classes) stay in the row count but in no class. y must be at least as
// long as x (std::invalid_argument otherwise). Scoring a candidate takes one
// pass over the values whatever its count; only the chosen count's edges
// grow with the count. A set `check` is called while the values are sorted,
// before each candidate and every 2^15 values within one; what it throws
// (a passed deadline) stops the rule and leaves it.
using StepCheck = std::function<void()>;
int32_t elbow_stop_nb_cpp(const std::vector<double>& x, const std::vector<int32_t>& y,
                          int32_t n_classes, const std::vector<int32_t>& candidates, double tol,
                          std::vector<double>& out_edges, std::vector<double>& out_gains,
                          const StepCheck& check = {});

}  // namespace dalmek
