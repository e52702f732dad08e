// Items per column: each column's bins (or categories), their utilities, and
// an item for every bin whose utility is positive. Ids are dense, in column
// order and within a column in bin order.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <omp.h>

#include "core/binning.h"
#include "core/column_block.h"
#include "core/column_stats.h"
#include "core/item_labels.h"
#include "core/parallel.h"
#include "core/prepare_internal.h"

namespace dalmek {

namespace {

// An integer-column bound: truncated toward zero. Values outside int32 (only
// from huge edges) are written as their full truncated value rather than cast.
std::string int_bound_text(double v) {
    const double t = std::trunc(v);
    if (t >= std::numeric_limits<int32_t>::min() && t <= std::numeric_limits<int32_t>::max())
        return std::to_string(static_cast<int32_t>(t));
    return fixed_text(t, 0);
}

void check_key_range(double nb, const PrepSetup& s, int64_t j) {
    check_bin_key_range(nb, s.stride, j, s.names[j]);
}

// Correlation term of a binned or pre-coded column: |r|, raised to the
// column's interaction floor when that is larger.
double correlation_term(double r, double floor) {
    const double e = std::fabs(r);
    return (floor > 0.0 && floor > e) ? floor : e;
}

int32_t bin_key(int64_t bin, const PrepSetup& s, int64_t j) {
    return static_cast<int32_t>(bin * s.stride + j);
}

bool any_item(const std::vector<int32_t>& keys) {
    return std::any_of(keys.begin(), keys.end(), [](int32_t k) { return k >= 0; });
}

// What one column yields before any id is given: its per-column members and,
// per bin (per category), the raw utility and the label of the item it would
// make. Columns are worked out independently (in parallel on the default
// path) and turned into items in column order afterwards, so ids and errors
// come out as one pass down the columns gives them.
struct ColumnOutcome {
    int32_t nb = 0;
    std::vector<double> edges{0.0, 1.0};
    std::vector<double> weights;
    double r = 0.0;
    std::vector<std::string> categories;  // categorical columns only
    std::vector<double> bin_u;            // per 0-based bin
    std::vector<std::string> bin_labels;  // per 0-based bin; empty where u <= 0
    std::unordered_map<std::string, int32_t> cat_index;
    std::vector<int32_t> cached_codes;
    std::vector<uint8_t> row_bins;
    std::exception_ptr error;  // the column failed; nothing else is set

    bool makes_items() const {
        return std::any_of(bin_u.begin(), bin_u.end(), [](double u) { return u > 0.0; });
    }

    // The bin with utility u makes an item, labelled label(), when u > 0.
    template <typename Label>
    void add_bin(double u, Label label) {
        bin_u.push_back(u);
        bin_labels.push_back(u > 0.0 ? label() : std::string());
    }
};

// Bin count, edges and per-value codes of a binned column, with the Pearson
// correlation of the codes and the labels.
struct ColumnBinning {
    std::vector<double> edges;
    std::vector<uint8_t> codes;  // kept bins only; empty on the plain path
    double r = 0.0;
};

// A column of X: down X itself (stride p) or a contiguous copy (stride 1).
using ColumnView = StridedView<double>;

// Works out single columns; reads only its arguments and the set-up, so any
// number of threads may use one at once. `keep_bins` keeps each row's bin
// (the one-read stage) and chooses the bins of binned columns from order
// statistics found once.
class ColumnWork {
public:
    ColumnWork(const PrepSetup& s, int32_t B, const CategoryColumns& cats, bool keep_bins)
        : s_(s), B_(B), cats_(cats), keep_bins_(keep_bins) {
        // The automatic count of the columns that keep every row scores them
        // against the classes of all labels.
        if (keep_bins && B == -1) all_classes_ = label_classes(s.labels);
    }

    ColumnOutcome categorical(int64_t j) const;
    // all: the column's values as its bins see them (scaled or raw).
    ColumnOutcome binned(int64_t j, const std::vector<double>& all, bool scaled) const;
    ColumnOutcome precoded(int64_t j, const ColumnView& column) const;

private:
    // Bins of a binned column's finite values and their labels; every_row:
    // no row dropped out, so the labels are all of them.
    ColumnBinning bin_values(const std::vector<double>& values, const std::vector<int32_t>& labels,
                             bool every_row) const;

    const PrepSetup& s_;
    int32_t B_;
    const CategoryColumns& cats_;
    bool keep_bins_;
    LabelClasses all_classes_;
};

ColumnOutcome ColumnWork::categorical(int64_t j) const {
    const PrepSetup& s = s_;
    const int64_t n = s.n;
    const bool has_data = prep_has_cat_data(cats_, j);
    ColumnOutcome out;
    std::vector<std::string>& categories = out.categories;
    if (has_data) {
        for (int64_t r = 0; r < n; ++r)
            if (cats_.present[j][r]) categories.push_back(cats_.texts[j][r]);
        std::sort(categories.begin(), categories.end());  // byte-wise
        categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
    }
    const auto kc = static_cast<int32_t>(categories.size());
    check_key_range(kc, s, j);

    std::unordered_map<std::string, int32_t>& index = out.cat_index;
    index.reserve(categories.size());
    for (int32_t k = 0; k < kc; ++k) index.emplace(categories[k], k);

    std::vector<int32_t> codes(static_cast<std::size_t>(n), -1);
    if (has_data)
        for (int64_t r = 0; r < n; ++r)
            if (cats_.present[j][r]) codes[r] = index.at(cats_.texts[j][r]);

    double total = 0.0;
    std::vector<double> cnt(categories.size(), 0.0), ysum(categories.size(), 0.0);
    for (int64_t r = 0; r < n; ++r) {
        total += static_cast<double>(s.labels[r]);
        if (codes[r] >= 0) {
            cnt[codes[r]] += 1.0;
            ysum[codes[r]] += static_cast<double>(s.labels[r]);
        }
    }

    const double n_d = static_cast<double>(n);
    std::vector<int32_t> indicator(static_cast<std::size_t>(n));
    for (int32_t k = 0; k < kc; ++k) {
        for (int64_t r = 0; r < n; ++r) indicator[r] = codes[r] == k ? 1 : 0;
        const double nmi = nmi_binary_cpp(indicator, s.labels, s.n_classes);
        // n * ysum_k - cnt_k * total > 0: the category's mean label is above
        // the mean label of all rows.
        const double assoc = ysum[k] * n_d + cnt[k] * (-total);
        const double u = assoc > 0.0 ? nmi * 1.0 : nmi * 0.05;
        out.add_bin(u, [&] { return s.names[j] + "=" + categories[k]; });
    }

    out.nb = kc;
    out.weights = {1.0};
    if (out.makes_items() && s.cache_cat_codes) out.cached_codes = std::move(codes);
    return out;
}

ColumnBinning ColumnWork::bin_values(const std::vector<double>& values,
                                     const std::vector<int32_t>& labels, bool every_row) const {
    // The bin-count choice reads the distinct count only through
    // min(count, n_unique - 1) with count <= 20 (automatic) or B, so counting
    // stops once that cap is exceeded.
    const int32_t n_unique = distinct_count_capped(values, (B_ == -1 ? 20 : B_) + 1);
    const auto label_at = [&labels](std::size_t i) { return static_cast<double>(labels[i]); };
    ColumnBinning bins;
    if (!keep_bins_) {
        const int32_t nb = choose_nb_cpp(values, labels, s_.n_classes, B_, n_unique);
        auto [codes, edges] = kbins_cpp(values, nb);
        bins.edges = std::move(edges);
        const auto code_at = [&codes = codes](std::size_t i) {
            return static_cast<double>(codes[i]);
        };
        bins.r = pearson_of(values.size(), code_at, label_at);
        return bins;
    }
    // Only the automatic count reads the labels' classes.
    LabelClasses own_classes;
    if (B_ == -1 && !every_row) own_classes = label_classes(labels);
    FiniteColumnBins found = bin_finite_column(
        values, B_ == -1 && every_row ? all_classes_ : own_classes, B_, n_unique);
    bins.edges = std::move(found.edges);
    bins.codes = std::move(found.codes);
    const auto code_at = [&bins](std::size_t i) { return static_cast<double>(bins.codes[i]); };
    bins.r = pearson_of(values.size(), code_at, label_at);
    return bins;
}

// Integer (raw units) and numeric (MinMax-scaled) columns. Only finite values
// take part in the bin-count choice, the edges and the correlation: NaN and
// infinities have no place in a sort, and their rows get no item anyway.
ColumnOutcome ColumnWork::binned(int64_t j, const std::vector<double>& all, bool scaled) const {
    const PrepSetup& s = s_;
    const auto n = static_cast<std::size_t>(s.n);
    // The finite values and their labels, in row order; copied only when
    // some row drops out (else `all` itself is the values).
    const bool every_row =
        std::all_of(all.begin(), all.end(), [](double v) { return std::isfinite(v); });
    std::vector<double> finite_values;
    std::vector<int32_t> finite_labels;
    if (!every_row) {
        finite_values.resize(n);
        std::size_t n_finite = 0;
        for (double v : all) {
            finite_values[n_finite] = v;
            n_finite += std::isfinite(v) ? 1 : 0;
        }
        finite_values.resize(n_finite);
        finite_labels.reserve(n_finite);
        for (std::size_t r = 0; r < n; ++r)
            if (std::isfinite(all[r])) finite_labels.push_back(s.labels[r]);
    }
    const std::vector<double>& values = every_row ? all : finite_values;
    const std::vector<int32_t>& labels = every_row ? s.labels : finite_labels;
    ColumnOutcome out;
    if (values.empty()) return out;  // no finite value: no bins and no items

    ColumnBinning bins = bin_values(values, labels, every_row);
    const std::vector<double>& edges = bins.edges;
    const double r = bins.r;
    const auto nbj = static_cast<int32_t>(edges.size() < 2 ? 0 : edges.size() - 1);
    check_key_range(nbj, s, j);

    double largest = -std::numeric_limits<double>::infinity();
    for (double edge : edges)
        if (edge > largest) largest = edge;
    const double d = largest > 0.0 ? largest : 1.0;
    out.weights.resize(static_cast<std::size_t>(nbj));
    for (int32_t b = 0; b < nbj; ++b) out.weights[b] = edges[b + 1] / d;

    const double e = correlation_term(r, s.eu_floor[j]);
    const auto bound = [&](double edge) {
        return scaled ? fixed_text(edge * s.col_range[j] + s.col_min[j], 3) : int_bound_text(edge);
    };
    for (int32_t b = 1; b <= nbj; ++b) {
        // A negative correlation takes the weights in mirrored order.
        const double weight = r >= 0.0 ? out.weights[b - 1] : out.weights[nbj - b];
        out.add_bin(weight * e, [&] {
            return range_label(s.names[j], bound(edges[b - 1]), bound(edges[b]));
        });
    }
    out.nb = nbj;
    out.r = r;
    out.edges = std::move(bins.edges);
    if (!keep_bins_ || !out.makes_items()) return out;
    if (every_row) {
        out.row_bins = std::move(bins.codes);
        return out;
    }
    out.row_bins.assign(n, kNoRowBin);
    std::size_t next = 0;
    for (std::size_t row = 0; row < n; ++row)
        if (std::isfinite(all[row])) out.row_bins[row] = bins.codes[next++];
    return out;
}

// Pre-coded columns hold 0-based bin codes; the bin count follows the largest
// finite code. It is computed in double, so a huge code is refused by the key
// check instead of overflowing a cast.
ColumnOutcome ColumnWork::precoded(int64_t j, const ColumnView& column) const {
    const PrepSetup& s = s_;
    double top = 0.0;
    for (int64_t r = 0; r < s.n; ++r) {
        const double x = column[r];
        if (std::isfinite(x)) top = std::max(top, std::trunc(x));
    }
    check_key_range(top + 1.0, s, j);
    const auto nb = static_cast<int32_t>(top) + 1;

    ColumnOutcome out;
    out.nb = nb;
    out.edges.resize(static_cast<std::size_t>(nb) + 1);
    for (int32_t b = 0; b <= nb; ++b) out.edges[b] = static_cast<double>(b);
    const double w = 1.0 / static_cast<double>(nb);
    out.weights.assign(static_cast<std::size_t>(nb), w);

    // Non-finite values count as 0.0 in the correlation.
    out.r = pearson_of(
        static_cast<std::size_t>(s.n),
        [&column](std::size_t i) {
            const double x = column[static_cast<int64_t>(i)];
            return std::isfinite(x) ? x : 0.0;
        },
        [&s](std::size_t i) { return static_cast<double>(s.labels[i]); });
    const double u = w * correlation_term(out.r, s.eu_floor[j]);
    for (int32_t b = 1; b <= nb; ++b)
        out.add_bin(u, [&] {
            return range_label(s.names[j], fixed_text(b - 1, 3), fixed_text(b, 3));
        });

    if (!keep_bins_ || !out.makes_items()) return out;
    if (nb <= kMaxRowBins) {
        out.row_bins.resize(static_cast<std::size_t>(s.n));
        for (int64_t row = 0; row < s.n; ++row) {
            const int32_t bin = prep_precoded_bin(column[row], nb);
            out.row_bins[row] = bin < 0 ? kNoRowBin : static_cast<uint8_t>(bin);
        }
    } else {
        out.cached_codes.resize(static_cast<std::size_t>(s.n));
        for (int64_t row = 0; row < s.n; ++row)
            out.cached_codes[row] = prep_precoded_bin(column[row], nb);
    }
    return out;
}

// Turns the outcomes of the columns, taken in column order, into items with
// dense ids, the per-column members and the descriptors.
class ItemAssembler {
public:
    explicit ItemAssembler(const PrepSetup& s) : s_(s) {
        out_.cat_categories.resize(static_cast<std::size_t>(s.p));
    }

    void add(int64_t j, ColumnOutcome&& column) {
        std::vector<int32_t> keys(column.bin_u.size(), -1);
        for (std::size_t b = 0; b < keys.size(); ++b) {
            if (!(column.bin_u[b] > 0.0)) continue;
            const auto id = static_cast<int32_t>(out_.item_col.size() + 1);
            const int32_t key = bin_key(static_cast<int64_t>(b) + 1, s_, j);
            out_.item_col.push_back(static_cast<int32_t>(j));
            out_.item_map.emplace(id, std::move(column.bin_labels[b]));
            out_.bn2id.emplace(key, id);
            raw_u_.push_back(column.bin_u[b]);
            keys[b] = key;
        }
        out_.nb_col.push_back(column.nb);
        out_.all_edges.push_back(std::move(column.edges));
        out_.bin_weights.push_back(std::move(column.weights));
        out_.col_corr.push_back(column.r);
        out_.cat_categories[j] = std::move(column.categories);
        if (!any_item(keys)) return;
        ColDesc desc;
        desc.column = static_cast<int32_t>(j);
        desc.bin_keys = std::move(keys);
        desc.cat_index = std::move(column.cat_index);
        desc.cached_codes = std::move(column.cached_codes);
        desc.row_bins = std::move(column.row_bins);
        out_.descs.push_back(std::move(desc));
    }

    PrepItems finish() {
        for (ColDesc& desc : out_.descs) {
            desc.bin_items.resize(desc.bin_keys.size(), 0);
            for (std::size_t b = 0; b < desc.bin_keys.size(); ++b)
                if (desc.bin_keys[b] >= 0) desc.bin_items[b] = out_.bn2id.at(desc.bin_keys[b]);
        }
        out_.item_iu = normalised_utilities(raw_u_);
        return std::move(out_);
    }

private:
    // item_iu = u / U_max rounded to 6 decimals, halves away from zero.
    static std::vector<double> normalised_utilities(const std::vector<double>& raw_u) {
        if (raw_u.empty()) return {};
        const double u_max = *std::max_element(raw_u.begin(), raw_u.end());
        std::vector<double> iu(raw_u.size());
        for (std::size_t i = 0; i < raw_u.size(); ++i)
            iu[i] = std::round(1e6 * (raw_u[i] / u_max)) / 1e6;
        return iu;
    }

    const PrepSetup& s_;
    PrepItems out_;
    std::vector<double> raw_u_;
};

// The lowest column whose work failed, shared by the threads of the column
// stage: a column above it is not worked out, as its result is never used.
class FirstFailedColumn {
public:
    bool above(int64_t j) const { return j > column_.load(std::memory_order_relaxed); }

    void note(int64_t j) {
        int64_t seen = column_.load(std::memory_order_relaxed);
        while (j < seen && !column_.compare_exchange_weak(seen, j, std::memory_order_relaxed)) {
        }
    }

private:
    std::atomic<int64_t> column_{std::numeric_limits<int64_t>::max()};
};

// The blocks of columns of the one-read stage. One thread reads eight
// columns, a cache line of a row, at a time. With several threads every
// thread holds a block of its own (n doubles per column): blocks of two
// columns keep that scratch small, each row's line then being fetched about
// four times in all, and the last `threads` columns come one per block, so
// that the blocks handed out last are short and the threads finish together.
class ColumnBlocks {
public:
    ColumnBlocks(int64_t p, int threads)
        : width_(threads > 1 ? 2 : ColumnBlock<double>::kWidth),
          head_(threads > 1 ? std::max<int64_t>(p - threads, 0) : p),
          wide_((head_ + width_ - 1) / width_),
          count_(wide_ + (p - head_)) {}

    int64_t count() const { return count_; }

    // [first, last) of block `index`.
    std::pair<int64_t, int64_t> columns(int64_t index) const {
        if (index < wide_) return {index * width_, std::min((index + 1) * width_, head_)};
        const int64_t first = head_ + (index - wide_);
        return {first, first + 1};
    }

private:
    int64_t width_;
    int64_t head_;  // columns in blocks of width_; the others one per block
    int64_t wide_;  // blocks of up to width_ columns
    int64_t count_;
};

// One column of the block just loaded, worked out by its kind; a numeric
// column gets its scaling here and is scaled in place.
ColumnOutcome block_column(const ColumnWork& work, ColumnBlock<double>& block, PrepSetup& s,
                           int64_t j) {
    switch (s.kinds[j]) {
        case PrepColumnKind::Categorical: return work.categorical(j);
        case PrepColumnKind::Precoded: return work.precoded(j, block.column(j));
        case PrepColumnKind::Integer: return work.binned(j, block.values(j), false);
        case PrepColumnKind::Numeric: break;
    }
    prep_column_scaling(block.column(j), s.col_min[j], s.col_range[j]);
    std::vector<double>& values = block.values(j);
    prep_scale_in_place(values.data(), values.size(), s.col_min[j], s.col_range[j]);
    return work.binned(j, values, true);
}

}  // namespace

// A contiguous run is scaled two values at a time, with the same division of
// each value.
void prep_scale_in_place(double* values, std::size_t n, double col_min, double col_range) {
    using DoublePair = double __attribute__((vector_size(16)));
    const DoublePair lo = {col_min, col_min};
    const DoublePair range = {col_range, col_range};
    std::size_t r = 0;
    for (; r + 2 <= n; r += 2) {
        DoublePair v;
        std::memcpy(&v, values + r, sizeof v);
        v = (v - lo) / range;
        std::memcpy(values + r, &v, sizeof v);
    }
    for (; r < n; ++r) values[r] = (values[r] - col_min) / col_range;
}

// The rows that drop out are the same as with prep_scaled's NaN.
std::vector<double> prep_column_values(const StridedView<double>& column, bool scaled,
                                       double col_min, double col_range) {
    const auto n = static_cast<std::size_t>(column.size);
    std::vector<double> out(n);
    for (std::size_t r = 0; r < n; ++r) out[r] = column[static_cast<int64_t>(r)];
    if (scaled) prep_scale_in_place(out.data(), n, col_min, col_range);
    return out;
}

void prep_column_scaling(const StridedView<double>& column, double& col_min, double& col_range) {
    double lo = std::numeric_limits<double>::max();
    double hi = -std::numeric_limits<double>::max();
    bool any = false;
    for (int64_t r = 0; r < column.size; ++r) {
        const double v = column[r];
        if (!std::isfinite(v)) continue;
        any = true;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    col_min = 0.0;
    col_range = 1.0;
    if (!any) return;
    col_min = lo;
    if (lo < hi) col_range = hi - lo;
}

PrepItems prep_column_items(const MatrixView& X, const PrepSetup& s, int32_t B,
                            const CategoryColumns& cats) {
    const ColumnWork work(s, B, cats, false);
    ItemAssembler items(s);
    for (int64_t j = 0; j < s.p; ++j) {
        const ColumnView column{X.data + j, X.rows, X.cols};
        switch (s.kinds[j]) {
            case PrepColumnKind::Categorical: items.add(j, work.categorical(j)); break;
            case PrepColumnKind::Precoded: items.add(j, work.precoded(j, column)); break;
            case PrepColumnKind::Integer:
            case PrepColumnKind::Numeric: {
                const bool scaled = s.kinds[j] == PrepColumnKind::Numeric;
                items.add(j, work.binned(j, prep_column_values(column, scaled, s.col_min[j],
                                                               s.col_range[j]),
                                         scaled));
                break;
            }
        }
    }
    return items.finish();
}

// Blocks of columns are worked out in parallel, dynamically, each column's
// outcome kept by column; a failing column keeps its error, and the first by
// column order is the one thrown, as in a pass down the columns. The buffers
// that outlive a column are the kept row bins (a byte per row and column,
// within the set-up's request of 8np + 32n bytes, which weighs a copy of X);
// each thread's block adds 8n bytes per column of the block.
PrepItems prep_column_items_once(const MatrixView& X, PrepSetup& s, int32_t B,
                                 const CategoryColumns& cats) {
    // The team shapes the blocks; there are never more blocks than columns.
    const int threads = loop_team(s.p, Schedule::Dynamic, 1, omp_get_max_threads());
    const ColumnBlocks column_blocks(s.p, threads);
    const ColumnWork work(s, B, cats, true);
    std::vector<ColumnOutcome> outcomes(static_cast<std::size_t>(s.p));
    std::vector<ColumnBlock<double>> blocks(static_cast<std::size_t>(threads));
    FirstFailedColumn failed;
    const auto numbers = [&s](int64_t j) { return s.kinds[j] != PrepColumnKind::Categorical; };
    const auto work_block = [&](int64_t index, int thread) {
        const auto [first, last] = column_blocks.columns(index);
        ColumnBlock<double>& block = blocks[static_cast<std::size_t>(thread)];
        for (int64_t j = first; j < last && !failed.above(j); ++j) {
            try {
                if (j == first) block.load(X.data, X.rows, X.cols, first, last - first, numbers);
                outcomes[j] = block_column(work, block, s, j);
            } catch (...) {
                outcomes[j].error = std::current_exception();
                failed.note(j);
                return;
            }
        }
    };
    parallel_for_team(threads, column_blocks.count(), Schedule::Dynamic, 1, work_block);
    ItemAssembler items(s);
    for (int64_t j = 0; j < s.p; ++j) {
        if (outcomes[j].error) std::rethrow_exception(outcomes[j].error);
        items.add(j, std::move(outcomes[j]));
    }
    return items.finish();
}

}  // namespace dalmek
