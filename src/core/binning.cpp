#include "core/binning.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/column_stats.h"
#include "core/entropy.h"
#include "core/memory_guard.h"
#include "core/numeric_order.h"
#include "core/order_statistics.h"

namespace dalmek {

namespace {

// One bin for a column whose values yield fewer than two distinct edges.
std::vector<double> degenerate_pair(double smallest) { return {smallest, smallest + 1e-9}; }

// Percentile edges by linear interpolation between neighbouring order
// statistics of the ascending, non-empty s (read through `at`, n values):
//   g_i = (i * (100 / nb)) / 100 * (n - 1),  k = trunc(g_i),
//   edge_i = (s[k + 1] - s[k]) * (g_i - k) + s[k],  i = 0 .. nb,
// then sorted, exact duplicates removed. Rounding can put neighbouring edges
// an ulp out of order, hence the sort. A count below 1 (-1 included) has no
// percentile positions and gives the degenerate pair.
struct PercentilePosition {
    double g;
    std::size_t k;
    std::size_t k1;
};

PercentilePosition percentile_position(int64_t i, double step, std::size_t last) {
    const double g = (static_cast<double>(i) * step) / 100.0 * static_cast<double>(last);
    const std::size_t k = std::min(static_cast<std::size_t>(g), last);
    return {g, k, std::min(k + 1, last)};
}

template <typename At>
std::vector<double> percentile_edges(std::size_t n, int32_t nb, At at) {
    if (nb < 1) return degenerate_pair(at(0));
    const std::size_t last = n - 1;
    const double step = 100.0 / nb;
    std::vector<double> edges;
    edges.reserve(static_cast<std::size_t>(nb) + 1);
    for (int64_t i = 0; i <= nb; ++i) {
        const PercentilePosition pos = percentile_position(i, step, last);
        edges.push_back((at(pos.k1) - at(pos.k)) * (pos.g - static_cast<double>(pos.k)) +
                        at(pos.k));
    }
    // Infinite inputs make NaN edges; NaN-last keeps the sort well defined.
    sort_nan_last(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    if (edges.size() < 2) return degenerate_pair(at(0));
    return edges;
}

std::vector<double> percentile_edges(const std::vector<double>& s, int32_t nb) {
    return percentile_edges(s.size(), nb, [&s](std::size_t k) { return s[k]; });
}

// The ranks whose order statistics the percentile rule reads for the given
// counts over n values (positions k and k1 of every edge), and rank 0 for the
// smallest value; ascending, distinct. A count below 1 reads only rank 0.
std::vector<std::size_t> percentile_ranks(std::size_t n, const std::vector<int32_t>& counts) {
    std::vector<std::size_t> ranks{0};
    for (int32_t nb : counts) {
        if (nb < 1) continue;
        const double step = 100.0 / nb;
        for (int64_t i = 0; i <= nb; ++i) {
            const PercentilePosition pos = percentile_position(i, step, n - 1);
            ranks.push_back(pos.k);
            ranks.push_back(pos.k1);
        }
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    return ranks;
}

// Puts into place within v every order statistic that the percentile rule
// reads for the given counts, and the smallest value, exactly as a full sort
// with NaN last would; a count below 1 reads only the smallest. Worth it
// while the ranks are few next to the values.
void select_percentile_ranks(std::vector<double>& v, const std::vector<int32_t>& counts) {
    const auto finite_end = std::partition(v.begin(), v.end(), [](double e) { return !std::isnan(e); });
    const std::size_t n_numbers = static_cast<std::size_t>(finite_end - v.begin());
    const std::vector<std::size_t> ranks = percentile_ranks(v.size(), counts);
    const auto numbers_end = std::lower_bound(ranks.begin(), ranks.end(), n_numbers);
    select_ranks(v.data(), 0, n_numbers, ranks.data(),
                 ranks.data() + (numbers_end - ranks.begin()));
}

// The percentile edges of kbins_cpp without sorting all of x.
std::vector<double> percentile_edges_by_selection(std::vector<double> v, int32_t nb) {
    select_percentile_ranks(v, {nb});
    return percentile_edges(v.size(), nb, [&v](std::size_t k) { return v[k]; });
}

std::vector<double> kbins_edges_from_sorted_linear(const std::vector<double>& sorted_x,
                                                   int32_t nb) {
    if (sorted_x.empty()) return {0.0, 1.0};
    return percentile_edges(sorted_x, nb);
}

std::vector<int32_t> codes_of(const std::vector<double>& x, const std::vector<double>& edges) {
    std::vector<int32_t> codes(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) codes[i] = bin_code(edges, x[i]);
    return codes;
}

std::vector<double> sorted_copy(const std::vector<double>& x) {
    std::vector<double> s = x;
    sort_nan_last(s.begin(), s.end());
    return s;
}

void require_labels_for(const std::vector<double>& x, const std::vector<int32_t>& y) {
    if (y.size() < x.size()) throw std::invalid_argument("y must be at least as long as x");
}

// min(b, n_unique - 1), raised to 2 when below 3: a bin count is at least 2
// and, for columns with enough distinct values, below their number.
int32_t capped_count(int64_t b, int32_t n_unique) {
    const int64_t capped = std::min<int64_t>(b, int64_t{n_unique} - 1);
    return static_cast<int32_t>(capped < 3 ? 2 : capped);
}

// Values of the elbow rule worked between two calls of its step check.
constexpr std::size_t kValuesPerCheck = std::size_t{1} << 15;

void run_check(const StepCheck& check) {
    if (check) check();
}

// Finite (value, label) pairs of the elbow rule, sorted by value alone.
struct SortedPairs {
    std::vector<double> xs;
    std::vector<int32_t> ys;
};

using ValueLabel = std::pair<double, int32_t>;

// Sorts by value alone: a histogram over the value range scatters the pairs
// into buckets of a few values each, in ascending order of value, and each
// bucket is sorted on its own, so the sort can be stopped between buckets.
// Which label of equal values comes first is as arbitrary as in one sort;
// nothing the rule computes depends on it.
std::vector<ValueLabel> sort_by_value(const std::vector<ValueLabel>& pairs,
                                      const StepCheck& check) {
    const auto by_value = [](const ValueLabel& a, const ValueLabel& b) {
        return a.first < b.first;
    };
    const std::size_t n = pairs.size();
    if (n == 0) return {};
    double lo = pairs[0].first, hi = lo;
    for (const ValueLabel& p : pairs) {
        lo = std::min(lo, p.first);
        hi = std::max(hi, p.first);
    }
    const ValueBuckets buckets(lo, hi, std::max<std::size_t>(n / 16, 1));
    std::vector<std::size_t> begin(buckets.count() + 1, 0);
    for (const ValueLabel& p : pairs) ++begin[buckets.of(p.first) + 1];
    for (std::size_t b = 0; b < buckets.count(); ++b) begin[b + 1] += begin[b];
    run_check(check);
    std::vector<ValueLabel> sorted(n);
    std::vector<std::size_t> next(begin.begin(), begin.end() - 1);
    for (const ValueLabel& p : pairs) sorted[next[buckets.of(p.first)]++] = p;
    std::size_t since_check = 0;
    for (std::size_t b = 0; b < buckets.count(); ++b) {
        std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(begin[b]),
                  sorted.begin() + static_cast<std::ptrdiff_t>(begin[b + 1]), by_value);
        since_check += begin[b + 1] - begin[b];
        if (since_check >= kValuesPerCheck) {
            run_check(check);
            since_check = 0;
        }
    }
    return sorted;
}

SortedPairs sorted_finite_pairs(const std::vector<double>& x, const std::vector<int32_t>& y,
                                const StepCheck& check) {
    std::vector<ValueLabel> pairs;
    pairs.reserve(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::isfinite(x[i])) pairs.emplace_back(x[i], y[i]);
    run_check(check);
    pairs = sort_by_value(pairs, check);
    SortedPairs out;
    out.xs.reserve(pairs.size());
    out.ys.reserve(pairs.size());
    for (const auto& [value, label] : pairs) {
        out.xs.push_back(value);
        out.ys.push_back(label);
    }
    return out;
}

// Scores the counts of the automatic bin-count search with the arithmetic of
// ig_col_cpp over the codes kbins_cpp would give, without coding every value
// once per count. The interior edges of all counts together cut the number
// line into segments; every value of a segment has the same code under each
// count, so one pass over the rows yields joint (segment, class) counts, and
// a count's groups are unions of segments. The gain reads only these counts.
class AutoCountScorer {
public:
    // edges: the percentile edges of every count; n_labels and h_y: the
    // number of labels (at least as many as values) and their entropy_vec.
    AutoCountScorer(std::vector<std::vector<double>> edges, std::size_t n_labels, double h_y)
        : n_labels_(static_cast<double>(n_labels)), h_y_(h_y), edges_(std::move(edges)) {
        for (const auto& count_edges : edges_)
            for (std::size_t e = 1; e + 1 < count_edges.size(); ++e)
                if (!std::isnan(count_edges[e])) cuts_.push_back(count_edges[e]);
        std::sort(cuts_.begin(), cuts_.end());
        cuts_.erase(std::unique(cuts_.begin(), cuts_.end()), cuts_.end());
    }

    // Non-NaN interior edges of all counts, distinct, ascending. Segment s <
    // cuts.size() + 1 holds the numbers v with exactly s cuts <= v; the last
    // segment holds NaN.
    const std::vector<double>& cuts() const { return cuts_; }

    std::size_t segment_of(double v) const {
        if (std::isnan(v)) return cuts_.size() + 1;
        if (cuts_.empty()) return 0;
        // The upper bound without data-dependent branches: every row takes
        // the same path, which the many rows of a column repay.
        const double* base = cuts_.data();
        std::size_t len = cuts_.size();
        while (len > 1) {
            const std::size_t half = len / 2;
            base += base[half - 1] <= v ? half : 0;
            len -= half;
        }
        return static_cast<std::size_t>(base - cuts_.data()) + (*base <= v ? 1 : 0);
    }

    // Joint (segment, class) counts of the rows, given each row's segment
    // and the classes of its label: the non-negative labels of the rows, in
    // ascending order.
    void count_segments(const std::vector<int64_t>& segment, const ValueIndex& classes) {
        n_present_ = classes.values.size();
        joint_ = joint_counts(segment, cuts_.size() + 2, classes.index, n_present_, segment.size());
    }

    const std::vector<double>& edges(std::size_t c) const { return edges_[c]; }

    // The code of every segment's values under count c.
    std::vector<int32_t> segment_codes(std::size_t c) const {
        std::vector<int32_t> code(joint_.rows_in_group.size());
        for (std::size_t s = 0; s < code.size(); ++s)
            code[s] = bin_code(edges_[c], representative(s));
        return code;
    }

    // ig_col_cpp(codes of count c, y): groups in ascending code order, the
    // classes of a group ascending, the same divisions and clamps.
    double gain(std::size_t c) const {
        const std::size_t n_segments = joint_.rows_in_group.size();
        const std::size_t n_bins = edges_[c].size() - 1;
        // Segments by code (a counting sort keeps them ascending within).
        std::vector<std::size_t> bin_begin(n_bins + 1, 0);
        const std::vector<int32_t> code = segment_codes(c);
        for (std::size_t s = 0; s < n_segments; ++s)
            ++bin_begin[static_cast<std::size_t>(code[s]) + 1];
        for (std::size_t b = 0; b < n_bins; ++b) bin_begin[b + 1] += bin_begin[b];
        std::vector<std::size_t> order(n_segments);
        {
            std::vector<std::size_t> next(bin_begin.begin(), bin_begin.end() - 1);
            for (std::size_t s = 0; s < n_segments; ++s)
                order[next[static_cast<std::size_t>(code[s])]++] = s;
        }

        std::vector<int64_t> acc(n_present_, 0);
        std::vector<std::size_t> touched;
        std::vector<int64_t> cells;
        double h_y_given_codes = 0.0;
        for (std::size_t b = 0; b < n_bins; ++b) {
            int64_t rows = 0;
            for (std::size_t o = bin_begin[b]; o < bin_begin[b + 1]; ++o) {
                const std::size_t s = order[o];
                rows += joint_.rows_in_group[s];
                for (std::size_t j = joint_.cell_begin[s]; j < joint_.cell_begin[s + 1]; ++j) {
                    const std::size_t k = joint_.cell_label[j];
                    if (acc[k] == 0) touched.push_back(k);
                    acc[k] += joint_.cell_count[j];
                }
            }
            // A code no row has is no group.
            if (rows == 0) continue;
            cells.clear();
            if (touched.size() * 8 >= n_present_) {
                for (std::size_t k = 0; k < n_present_; ++k)
                    if (acc[k] > 0) cells.push_back(acc[k]);
            } else {
                std::sort(touched.begin(), touched.end());
                for (std::size_t k : touched) cells.push_back(acc[k]);
            }
            for (std::size_t k : touched) acc[k] = 0;
            touched.clear();
            const double h_group = entropy_nats_divided_of(
                cells.data(), static_cast<int64_t>(cells.size()), static_cast<double>(rows));
            h_y_given_codes += (static_cast<double>(rows) / n_labels_) * h_group;
        }
        return h_y_ - h_y_given_codes;
    }

    // Index of the count with the largest positive gain, the first on ties
    // (choose_nb_cpp's rule); -1 when no gain is positive.
    int64_t best_count() const {
        double best = 0.0;
        int64_t result = -1;
        for (std::size_t c = 0; c < edges_.size(); ++c) {
            const double g = gain(c);
            if (g > best) {
                result = static_cast<int64_t>(c);
                best = g;
            }
        }
        return result;
    }

private:
    // A value with the code of every member of segment s under any count:
    // its lowest cut (no cut lies between it and the members), -inf below
    // the first cut, NaN for the NaN segment.
    double representative(std::size_t s) const {
        if (s == 0) return -std::numeric_limits<double>::infinity();
        if (s > cuts_.size()) return std::numeric_limits<double>::quiet_NaN();
        return cuts_[s - 1];
    }

    double n_labels_;
    double h_y_;
    std::vector<std::vector<double>> edges_;
    std::vector<double> cuts_;
    std::size_t n_present_ = 0;
    JointCounts joint_;  // per segment; rows_in_group counts negative labels too
};

// The counts the automatic search tries: 2 .. 20 capped at n_unique - 1 and
// raised to 2; a repeated (capped) count has the same gain, which is never
// strictly better than the best so far, so it is tried once.
std::vector<int32_t> auto_counts(int32_t n_unique) {
    std::vector<int32_t> counts;
    for (int32_t i = 2; i <= 20; ++i) {
        const int32_t b = capped_count(i, n_unique);
        if (counts.empty() || counts.back() != b) counts.push_back(b);
    }
    return counts;
}

// Edges of every count from the order statistics a sorted copy would hold,
// selected in one go for all counts (NaN last, as in the sort).
std::vector<std::vector<double>> edges_of_counts(const std::vector<double>& x,
                                                 const std::vector<int32_t>& counts) {
    std::vector<double> v = x;
    select_percentile_ranks(v, counts);
    std::vector<std::vector<double>> out;
    out.reserve(counts.size());
    for (int32_t nb : counts)
        out.push_back(percentile_edges(v.size(), nb, [&v](std::size_t k) { return v[k]; }));
    return out;
}

// The edges of kbins_cpp: selected order statistics for the usual counts, a
// full sort beyond them.
std::vector<double> kbins_edges(const std::vector<double>& x, int32_t nb) {
    constexpr int32_t kMaxSelectedCount = 64;
    if (x.empty()) return {0.0, 1.0};
    if (nb <= kMaxSelectedCount) return percentile_edges_by_selection(x, nb);
    return kbins_edges_from_sorted_linear(sorted_copy(x), nb);
}

// bin_code of non-NaN values, through the buckets of a ThresholdCounter over
// the interior edges that are numbers; the NaN interior edges (sorted last)
// count for every value.
class EdgeCoder {
public:
    explicit EdgeCoder(const std::vector<double>& edges)
        : numbers_(interior_numbers(edges)),
          n_nan_(edges.size() < 3 ? 0 : edges.size() - 2 - numbers_.size()),
          counter_(numbers_) {}

    // The codes of v[0 .. n) into out.
    void code_into(const double* v, std::size_t n, uint8_t* out) const {
        counter_.count_into(v, n, n_nan_, out);
    }

private:
    static std::vector<double> interior_numbers(const std::vector<double>& edges) {
        std::vector<double> out;
        for (std::size_t e = 1; e + 1 < edges.size(); ++e)
            if (!std::isnan(edges[e])) out.push_back(edges[e]);
        return out;
    }

    std::vector<double> numbers_;
    std::size_t n_nan_;
    ThresholdCounter counter_;
};

// The order statistics of x (no NaN) that the percentile rule reads for the
// given counts, found by histogram, served by rank.
class PercentileSource {
public:
    PercentileSource(const std::vector<double>& x, const std::vector<int32_t>& counts)
        : n_(x.size()), ranks_(percentile_ranks(x.size(), counts)) {
        double lo = x[0], hi = x[0];
        for (double v : x) {
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        values_ = order_statistics(x.data(), n_, lo, hi, ranks_);
    }

    std::vector<double> edges(int32_t nb) const {
        return percentile_edges(n_, nb, [this](std::size_t k) {
            return values_[static_cast<std::size_t>(
                std::lower_bound(ranks_.begin(), ranks_.end(), k) - ranks_.begin())];
        });
    }

private:
    std::size_t n_;
    std::vector<std::size_t> ranks_;
    std::vector<double> values_;
};

// entropy_bits_clamped of counts[classes[0]], counts[classes[1]], ...
double entropy_bits_of_classes(const std::vector<int64_t>& counts,
                               const std::vector<int64_t>& classes, int64_t total) {
    return entropy_bits_clamped(
        [&](int64_t i) { return counts[static_cast<std::size_t>(classes[i])]; },
        static_cast<int64_t>(classes.size()), static_cast<double>(total));
}

// The nearest-rank scoring edges of c >= 1 bins over the sorted, finite,
// non-empty xs: the distinct values among xs[k_i], i = 0 .. c, with
// k_i = min(rint((i / c) * (n - 1)), n - 1), ascending.
//
// k_i never decreases in i (a correctly rounded division or product by a
// non-negative constant is monotone, and so is rint), and xs is sorted: the
// values xs[k_i] come ascending, and once one is taken, the positions that
// repeat it are exactly those whose rank lies within its run of equal values.
// So instead of walking all c + 1 positions, each edge jumps to the first
// position ranked past its run, found by binary search over i. That is the
// same edges as the walk for every c, found in at most min(d, c + 1) searches
// for d distinct values: a count far beyond the rows costs what the rows do.
std::vector<double> nearest_rank_edges(const std::vector<double>& xs, int32_t c) {
    const std::size_t n = xs.size();
    const double last = static_cast<double>(n - 1);
    auto rank = [&](int64_t i) {
        const double r = std::rint((static_cast<double>(i) / c) * last);
        return std::min(static_cast<std::size_t>(r), n - 1);
    };
    std::vector<double> edges;
    int64_t i = 0;  // rank(0) = 0
    for (;;) {
        const auto at = xs.begin() + static_cast<std::ptrdiff_t>(rank(i));
        edges.push_back(*at);
        const auto run_end =
            static_cast<std::size_t>(std::upper_bound(at, xs.end(), *at) - xs.begin());
        if (run_end == n) break;
        // c / c is exactly 1, so rank(c) = n - 1 >= run_end: the search over
        // (i, c] always ends on a position.
        int64_t lo = i + 1, hi = c;
        while (lo < hi) {
            const int64_t mid = lo + (hi - lo) / 2;
            if (rank(mid) >= run_end) hi = mid;
            else lo = mid + 1;
        }
        i = lo;
    }
    if (edges.size() < 2) edges = degenerate_pair(xs[0]);
    return edges;
}

// Information gain in bits of c nearest-rank bins over the sorted pairs.
// class_of[j] is the pair's class position (-1 for labels out of range).
// `check` runs first and after every kValuesPerCheck pairs.
double elbow_gain(const SortedPairs& pairs, const std::vector<int64_t>& class_of,
                  std::size_t n_classes, double h_y, int32_t c, const StepCheck& check) {
    run_check(check);
    const std::size_t n = pairs.xs.size();
    const std::vector<double> edges = nearest_rank_edges(pairs.xs, c);

    // The pairs are sorted, so each bin is one run of them: count a run's
    // classes, fold its entropy in, reset the touched cells.
    const std::size_t last_bin = edges.size() - 2;
    std::vector<int64_t> counts(n_classes, 0);
    std::vector<int64_t> touched;
    double h_y_bins = 0.0;
    int64_t in_bin = 0;
    auto close_bin = [&] {
        if (in_bin > 0) {
            std::sort(touched.begin(), touched.end());
            h_y_bins += (static_cast<double>(in_bin) / static_cast<double>(n)) *
                        entropy_bits_of_classes(counts, touched, in_bin);
        }
        for (int64_t k : touched) counts[static_cast<std::size_t>(k)] = 0;
        touched.clear();
        in_bin = 0;
    };
    std::size_t bin = 0;
    for (std::size_t first = 0; first < n; first += kValuesPerCheck) {
        const std::size_t last = std::min(n, first + kValuesPerCheck);
        for (std::size_t j = first; j < last; ++j) {
            if (bin < last_bin && pairs.xs[j] >= edges[bin + 1]) {
                close_bin();
                while (bin < last_bin && pairs.xs[j] >= edges[bin + 1]) ++bin;
            }
            const int64_t k = class_of[j];
            if (k < 0) continue;
            if (counts[static_cast<std::size_t>(k)]++ == 0) touched.push_back(k);
            ++in_bin;
        }
        run_check(check);
    }
    close_bin();
    return std::max(h_y - h_y_bins, 0.0);
}

}  // namespace

int32_t distinct_count_capped(const std::vector<double>& x, int64_t cap) {
    cap = std::max<int64_t>(cap, 1);
    // A small sorted set stops a continuous column after a few values; a
    // large cap counts over one sorted copy instead of quadratic insertion.
    if (cap <= 64) {
        std::vector<double> seen;
        seen.reserve(static_cast<std::size_t>(cap));
        for (double v : x) {
            const auto at = std::lower_bound(seen.begin(), seen.end(), v, less_nan_last);
            if (at != seen.end() && !less_nan_last(v, *at)) continue;
            if (static_cast<int64_t>(seen.size()) + 1 >= cap) return static_cast<int32_t>(cap);
            seen.insert(at, v);
        }
        return static_cast<int32_t>(seen.size());
    }
    const std::vector<double> s = sorted_copy(x);
    int64_t count = 0;
    for (std::size_t i = 0; i < s.size() && count < cap; ++i)
        if (i == 0 || less_nan_last(s[i - 1], s[i])) ++count;
    return static_cast<int32_t>(count);
}

int32_t bin_code(const std::vector<double>& edges, double v) {
    if (edges.size() < 3) return 0;
    const auto first = edges.begin() + 1;
    const auto last = edges.end() - 1;
    const auto interior = static_cast<int32_t>(last - first);
    if (std::isnan(v)) return interior;
    // Interior NaN edges (left by infinite inputs) sort last; v < NaN is
    // false, so each of them counts as an edge v is not below.
    auto finite_end = last;
    if (std::isnan(*(last - 1)))
        finite_end = std::partition_point(first, last, [](double e) { return !std::isnan(e); });
    return static_cast<int32_t>((std::upper_bound(first, finite_end, v) - first) +
                                (last - finite_end));
}

BinCoder::BinCoder(const std::vector<double>& edges) {
    if (edges.size() < 3) return;
    finite_.assign(edges.begin() + 1, edges.end() - 1);
    interior_ = static_cast<int32_t>(finite_.size());
    const auto finite_end = std::partition_point(finite_.begin(), finite_.end(),
                                                 [](double e) { return !std::isnan(e); });
    nan_edges_ = static_cast<int32_t>(finite_.end() - finite_end);
    finite_.erase(finite_end, finite_.end());
}

std::pair<std::vector<int32_t>, std::vector<double>> kbins_cpp(const std::vector<double>& x,
                                                               int32_t nb) {
    std::vector<double> edges = kbins_edges(x, nb);
    std::vector<int32_t> codes = codes_of(x, edges);
    return {std::move(codes), std::move(edges)};
}

int32_t choose_nb_cpp(const std::vector<double>& x, const std::vector<int32_t>& y,
                      int32_t /*n_classes*/, int32_t B, int32_t n_unique) {
    if (B != -1) return capped_count(B, n_unique);

    require_labels_for(x, y);
    // Without values every count scores H(y); the first one, 2, stands.
    if (x.empty()) return 2;
    const std::vector<int32_t> counts = auto_counts(n_unique);
    AutoCountScorer scorer(edges_of_counts(x, counts), y.size(), entropy_vec(y));
    std::vector<int64_t> segment(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        segment[i] = static_cast<int64_t>(scorer.segment_of(x[i]));
    const int64_t any_label = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    scorer.count_segments(segment, index_values(y.data(), x.size(), 0, any_label));
    const int64_t best = scorer.best_count();
    return best < 0 ? 2 : counts[static_cast<std::size_t>(best)];
}

FiniteColumnBins bin_finite_column(const std::vector<double>& x, const LabelClasses& y, int32_t B,
                                   int32_t n_unique) {
    if (B == -1 && y.classes.index.size() != x.size())
        throw std::invalid_argument("bin_finite_column needs one label per value");
    FiniteColumnBins out;
    if (x.empty()) {
        out.nb = B != -1 ? capped_count(B, n_unique) : 2;
        out.edges = {0.0, 1.0};
        return out;
    }
    const std::size_t n = x.size();
    out.codes.resize(n);
    if (B != -1) {
        out.nb = capped_count(B, n_unique);
        if (out.nb > kMaxFiniteColumnBins)
            throw std::invalid_argument("bin_finite_column codes hold at most 254 bins, got " +
                                        std::to_string(out.nb));
        out.edges = PercentileSource(x, {out.nb}).edges(out.nb);
        EdgeCoder(out.edges).code_into(x.data(), n, out.codes.data());
    } else {
        const std::vector<int32_t> counts = auto_counts(n_unique);
        const PercentileSource source(x, counts);
        std::vector<std::vector<double>> edges;
        edges.reserve(counts.size());
        for (int32_t nb : counts) edges.push_back(source.edges(nb));
        AutoCountScorer scorer(std::move(edges), x.size(), y.entropy);
        // Values are numbers, so no row falls into the NaN segment.
        std::vector<int64_t> segment(n);
        ThresholdCounter(scorer.cuts()).count_into(x.data(), n, 0, segment.data());
        scorer.count_segments(segment, y.classes);
        // The first count is 2, the choice when no gain is positive.
        const auto best = static_cast<std::size_t>(std::max<int64_t>(scorer.best_count(), 0));
        out.nb = counts[best];
        out.edges = scorer.edges(best);
        const std::vector<int32_t> code = scorer.segment_codes(best);
        for (std::size_t i = 0; i < n; ++i)
            out.codes[i] = static_cast<uint8_t>(code[static_cast<std::size_t>(segment[i])]);
    }
    // A single bin starts at the smallest value, which for a column of zeros
    // may be 0.0 or -0.0: the one kbins_cpp keeps is the one its own
    // selection leaves in front.
    if (out.edges.size() == 2 && out.edges[0] == 0.0) out.edges = kbins_edges(x, out.nb);
    return out;
}

namespace {

// The chosen count comes from the caller's candidates, and its percentile
// edges are as many: weigh them before they are made.
std::vector<double> chosen_count_edges(const std::vector<double>& sorted_x, int32_t nb) {
    if (!sorted_x.empty() && nb >= 1)
        ensure_table_fits(static_cast<uint64_t>(nb) + 1, sizeof(double),
                          "elbow_stop_nb_cpp edges(nb=" + std::to_string(nb) + ")");
    return kbins_edges_from_sorted_linear(sorted_x, nb);
}

}  // namespace

int32_t elbow_stop_nb_cpp(const std::vector<double>& x, const std::vector<int32_t>& y,
                          int32_t n_classes, const std::vector<int32_t>& candidates, double tol,
                          std::vector<double>& out_edges, std::vector<double>& out_gains,
                          const StepCheck& check) {
    require_labels_for(x, y);
    const SortedPairs pairs = sorted_finite_pairs(x, y, check);
    const std::size_t n = pairs.xs.size();

    if (n < 10 || candidates.empty()) {
        const int32_t result = candidates.empty() ? 2 : candidates[candidates.size() / 2];
        out_gains.assign(candidates.size(), 0.0);
        out_edges = chosen_count_edges(pairs.xs, result);
        return result;
    }

    // Classes are the labels in [0, n_classes); the others stay in n only.
    // Indexing the distinct ones keeps the tables at the size of the data.
    run_check(check);
    const ValueIndex classes = index_values(pairs.ys.data(), n, 0, n_classes);
    const std::size_t n_present = classes.values.size();
    std::vector<int64_t> class_counts(n_present, 0);
    for (int64_t k : classes.index)
        if (k >= 0) ++class_counts[static_cast<std::size_t>(k)];
    std::vector<int64_t> all_classes(n_present);
    for (std::size_t k = 0; k < n_present; ++k) all_classes[k] = static_cast<int64_t>(k);
    const double h_y = entropy_bits_of_classes(class_counts, all_classes, static_cast<int64_t>(n));

    int32_t result = candidates[0];
    double prev = 0.0;
    out_gains.clear();
    for (int32_t c : candidates) {
        const double gain =
            c < 1 ? 0.0 : elbow_gain(pairs, classes.index, n_present, h_y, c, check);
        out_gains.push_back(gain);
        if (prev > 0 && tol > (gain - prev) / (prev + 1e-9)) break;
        result = c;
        prev = gain;
    }
    out_edges = chosen_count_edges(pairs.xs, result);
    return result;
}

}  // namespace dalmek
