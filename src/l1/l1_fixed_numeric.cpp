// The fixed-bin dense numeric L = 1 path: parallel column preparation, items
// made serially in column order, a parallel row scan over contiguous row
// blocks, selection of the top-K items and a parallel row-major COO output.
// Every result is independent of the thread count: counts are exact integers,
// and each RIU is formed from its item's count as the serial row loop would
// add it.
#include "l1/l1_fixed_numeric.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/binning.h"
#include "core/column_stats.h"
#include "core/item_labels.h"
#include "core/memory_guard.h"
#include "core/parallel.h"
#include "l1/l1_common.h"
#include "core/deadline.h"

namespace dalmek {

namespace {

// Row scans of up to this many rows run on the calling thread.
constexpr int64_t kSerialScanRows = 4096;

// Columns copied out of X together at the least.
constexpr int kWaveColumns = 16;

// Values a wave of short columns holds at the most: many columns of few rows
// are prepared in one parallel region rather than one region per 16 of them.
constexpr int64_t kWaveCells = int64_t{1} << 16;

// Rows whose items the scan finds before it counts them.
constexpr int64_t kScanRun = 64;

// Stored code of a row whose value yields no code.
constexpr uint8_t kNoCode = 255;
static_assert(kMaxFiniteColumnBins < kNoCode, "a stored code must not be kNoCode");

// Interior edges up to this many are all compared when a value is coded.
constexpr std::size_t kCountedEdges = 16;

// Contiguous row blocks, one per thread of a parallel row loop. The output
// walks the blocks of the scan, so each block's share of the COO pair is
// known from its counts before it is written.
struct RowBlocks {
    int64_t n = 0;
    int64_t count = 1;
    int64_t begin(int64_t b) const { return n * b / count; }
    int64_t end(int64_t b) const { return n * (b + 1) / count; }
};

// The blocks of a parallel loop over `rows` rows: as many as the team such a
// loop gets (far fewer than a huge thread count), one up to kSerialScanRows.
int64_t row_block_count(int64_t rows) {
    if (rows <= kSerialScanRows) return 1;
    return loop_team(rows, Schedule::Static, 1, omp_get_max_threads());
}

struct FixedNumColDesc {
    int32_t col = 0;
    int32_t nb = 0;  // edges - 1
    bool is_int = false;
    bool usable = false;        // had a finite value and was binned
    std::vector<double> edges;  // raw units (integer) or scaled units
    std::vector<double> upper;  // edges[b + 1] / largest edge (1 when not positive)
    double col_min = 0.0;
    double col_range = 1.0;
    double corr = 0.0;              // Pearson r of the codes with the labels, 0 when not finite
    std::vector<double> bin_util;   // per bin; normalised once the items exist
    std::vector<int32_t> item_ids;  // per bin: 1-based item id, 0 = no item
    double orig_score = 0.0;
    // Per row, the code the scan would find (kNoCode for a non-finite
    // value); empty when the scan codes the values itself.
    std::vector<uint8_t> codes;
};

struct FixedSetup {
    int64_t n = 0;
    int64_t p = 0;
    int32_t B = 2;
    int32_t stride = 10000;
    bool compute_original_scores = false;
    bool plain_columns = false;  // prepare the columns by the plain rules
    Deadline deadline;
    L1Labels labels;
    std::vector<std::string> names;
};

// The original-feature score of a column from the codes of its finite
// values, in row order; x holds the column's n values (all of them finite
// when there is a code per value).
template <typename Codes>
double original_score(const std::vector<double>& x, const Codes& codes, const FixedSetup& s) {
    std::vector<int32_t> row_codes(x.size(), -1);
    std::size_t next = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (codes.size() == x.size() || std::isfinite(x[i])) row_codes[i] = codes[next++];
    return l1_ig_multicodes(row_codes, s.labels);
}

// nb, and per bin b the upper weight edges[b + 1] / the largest edge (by 1
// when the largest edge is not positive).
void set_upper(const std::vector<double>& edges, FixedNumColDesc& d) {
    d.nb = static_cast<int32_t>(edges.size()) - 1;
    double largest = -std::numeric_limits<double>::infinity();
    for (double e : edges) largest = std::max(largest, e);
    const double divisor = largest > 0.0 ? largest : 1.0;
    d.upper.resize(static_cast<std::size_t>(d.nb));
    for (int32_t b = 0; b < d.nb; ++b) d.upper[b] = edges[b + 1] / divisor;
}

// The rest of a binned column once nb and upper are set: the correlation r
// of its codes with the labels (0 when not finite), the bin utilities, no
// items yet, and the edges.
void set_bins(double r, std::vector<double> edges, FixedNumColDesc& d) {
    d.corr = std::isfinite(r) ? r : 0.0;
    d.bin_util.resize(static_cast<std::size_t>(d.nb));
    for (int32_t b = 0; b < d.nb; ++b) d.bin_util[b] = l1_bin_score(d.corr, d.upper, b + 1);
    d.item_ids.assign(static_cast<std::size_t>(d.nb), 0);
    d.edges = std::move(edges);
    d.usable = true;
}

// Only finite values take part in the binning and the correlation, as in
// the general path and transaction preparation: a NaN must not become an
// edge, and its row gets no item of the column. x holds the column's n values.
// The plain rules, step by step: the reference of prepare_column_fast.
void prepare_column_plain(const std::vector<double>& x, const FixedSetup& s,
                          FixedNumColDesc& d) {
    check_timeout_deadline(s.deadline, "fixed-B L1 column preparation");
    const int64_t n = s.n;
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(n));
    double lo = std::numeric_limits<double>::max();
    double hi = -std::numeric_limits<double>::max();
    for (const double v : x) {
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        values.push_back(v);
    }
    if (values.empty()) return;
    const bool all_finite = static_cast<int64_t>(values.size()) == n;

    if (!d.is_int) {
        d.col_min = lo;
        d.col_range = lo < hi ? hi - lo : 1.0;
        for (double& v : values) v = (v - d.col_min) / d.col_range;
    }

    // Labels aligned with the finite values.
    std::vector<int32_t> finite_labels;
    if (!all_finite) {
        finite_labels.reserve(values.size());
        for (int64_t i = 0; i < n; ++i)
            if (std::isfinite(x[i])) finite_labels.push_back(s.labels.labels[i]);
    }
    const std::vector<int32_t>& labels = all_finite ? s.labels.labels : finite_labels;

    // The count choice reads the distinct count only through min(B, d - 1).
    const int32_t distinct = distinct_count_capped(values, int64_t{s.B} + 1);
    const int32_t requested = choose_nb_cpp(values, labels, s.labels.n_cls, s.B, distinct);
    auto [codes, edges] = kbins_cpp(values, requested);

    if (s.compute_original_scores) d.orig_score = original_score(x, codes, s);
    set_upper(edges, d);

    // The values are no longer needed: they become the codes as doubles.
    for (std::size_t i = 0; i < codes.size(); ++i) values[i] = codes[i];
    const double r =
        all_finite ? pearson_cpp(values, s.labels.labels_d)
                   : pearson_cpp(values, std::vector<double>(labels.begin(), labels.end()));
    set_bins(r, std::move(edges), d);
}

// upper, the correlation of the codes with the labels, bin_util and the
// original-feature score from the column's edges and the codes of its finite
// values; labels holds the labels of those values' rows (read as doubles,
// from a quarter of the bytes).
template <typename Codes>
void finish_column(const std::vector<double>& x, const FixedSetup& s, std::vector<double> edges,
                   const Codes& codes, const std::vector<int32_t>& labels, FixedNumColDesc& d) {
    if (s.compute_original_scores) d.orig_score = original_score(x, codes, s);
    set_upper(edges, d);
    const double r = pearson_of(
        codes.size(), [&codes](std::size_t i) { return static_cast<double>(codes[i]); },
        [&labels](std::size_t i) { return static_cast<double>(labels[i]); });
    set_bins(r, std::move(edges), d);
}

// prepare_column_plain with each value binned once: the edges and codes come
// from histogram order statistics (bin_finite_column gives those of
// choose_nb_cpp and kbins_cpp on the finite values), the correlation reads
// the codes as they are. x is scratch: an all-finite column is scaled in
// place.
void prepare_column_fast(std::vector<double>& x, const FixedSetup& s, FixedNumColDesc& d) {
    check_timeout_deadline(s.deadline, "fixed-B L1 column preparation");
    double lo = std::numeric_limits<double>::max();
    double hi = -std::numeric_limits<double>::max();
    std::size_t finite = 0;
    for (const double v : x) {
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        ++finite;
    }
    if (finite == 0) return;
    // A range beyond the doubles would scale values to NaN, which only the
    // plain rules bin.
    if (!d.is_int && !std::isfinite(hi - lo)) return prepare_column_plain(x, s, d);
    const bool all_finite = finite == x.size();

    // A column with non-finite values keeps x for their rows.
    std::vector<double> compacted;
    std::vector<int32_t> finite_labels;
    if (!all_finite) {
        compacted.reserve(finite);
        finite_labels.reserve(finite);
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!std::isfinite(x[i])) continue;
            compacted.push_back(x[i]);
            finite_labels.push_back(s.labels.labels[i]);
        }
    }
    std::vector<double>& values = all_finite ? x : compacted;
    const std::vector<int32_t>& labels = all_finite ? s.labels.labels : finite_labels;

    if (!d.is_int) {
        d.col_min = lo;
        d.col_range = lo < hi ? hi - lo : 1.0;
        const double col_min = d.col_min, col_range = d.col_range;
        double* v = values.data();
        // Element by element, so the vector units give the same quotients.
#pragma omp simd
        for (std::size_t i = 0; i < values.size(); ++i) v[i] = (v[i] - col_min) / col_range;
    }

    // A fixed count reads neither the labels nor more than min(B, d - 1).
    const int32_t distinct = distinct_count_capped(values, int64_t{s.B} + 1);
    const int32_t requested = choose_nb_cpp(values, s.labels.labels, s.labels.n_cls, s.B, distinct);
    if (requested > kMaxFiniteColumnBins) {
        auto [codes, edges] = kbins_cpp(values, requested);
        finish_column(x, s, std::move(edges), codes, labels, d);
        return;
    }
    FiniteColumnBins bins = bin_finite_column(values, LabelClasses{}, s.B, distinct);
    finish_column(x, s, std::move(bins.edges), bins.codes, labels, d);

    if (all_finite) {
        d.codes = std::move(bins.codes);
        return;
    }
    d.codes.assign(x.size(), kNoCode);
    std::size_t next = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::isfinite(x[i])) d.codes[i] = bins.codes[next++];
}

// Columns first..first + count - 1 of X as doubles, copied in parallel
// row blocks: each row's span of these columns is read once for all of them,
// not once per column.
template <typename T>
void copy_columns(const DenseView<T>& X, int64_t first, int64_t count,
                  std::vector<std::vector<double>>& columns) {
    const RowBlocks blocks{X.rows, row_block_count(X.rows)};
    // The first wave's buffers are zero-filled by as many threads as there
    // are columns, not by one.
    parallel_for(count, blocks.count > 1, Schedule::Dynamic, 1, [&](int64_t c, int) {
        columns[c].resize(static_cast<std::size_t>(X.rows));
    });
    parallel_for_team(blocks.count, blocks.count, Schedule::Static, 1, [&](int64_t b, int) {
        const int64_t end = blocks.end(b);
        for (int64_t i = blocks.begin(b); i < end; ++i) {
            const T* row = X.data + i * X.cols + first;
            for (int64_t c = 0; c < count; ++c) columns[c][i] = static_cast<double>(row[c]);
        }
    });
}

// The columns are prepared in parallel, one per thread, in waves of as many
// columns as the team has threads (at least a cache line of floats, two of
// doubles, and up to kWaveCells values), each wave copied out of X first. An
// error stops the wave's remaining columns and every later wave.
template <typename T>
std::vector<FixedNumColDesc> prepare_columns(const DenseView<T>& X, const FixedSetup& s,
                                             const StridedView<uint8_t>& is_int) {
    std::vector<FixedNumColDesc> descs(static_cast<std::size_t>(s.p));
    for (int64_t j = 0; j < s.p; ++j) {
        descs[j].col = static_cast<int32_t>(j);
        descs[j].is_int = j < is_int.size && is_int[j] != 0;
    }
    const int team = s.p >= 2 ? loop_team(s.p, Schedule::Dynamic, 1, omp_get_max_threads()) : 1;
    const int64_t wave = std::min<int64_t>(
        s.p, std::max<int64_t>({kWaveColumns, team, kWaveCells / std::max<int64_t>(s.n, 1)}));
    std::vector<std::vector<double>> columns(static_cast<std::size_t>(wave));
    for (int64_t first = 0; first < s.p; first += wave) {
        const int64_t count = std::min(wave, s.p - first);
        copy_columns(X, first, count, columns);
        parallel_for_team(team, count, Schedule::Dynamic, 1, [&](int64_t c, int) {
            if (s.plain_columns)
                prepare_column_plain(columns[c], s, descs[first + c]);
            else
                prepare_column_fast(columns[c], s, descs[first + c]);
        });
    }
    return descs;
}

// Items, the record and the original-feature lists, serially in column order
// so ids and labels do not depend on the thread count.
struct FixedItems {
    TransactionDataCpp td;
    std::vector<int32_t> used;  // columns with at least one item, ascending
    std::vector<std::string> original_feature_names;
    std::vector<double> original_feature_scores;
};

void fill_column_members(const FixedSetup& s, const std::vector<FixedNumColDesc>& descs,
                         TransactionDataCpp& td) {
    const auto p = static_cast<std::size_t>(s.p);
    td.row_count = static_cast<int32_t>(s.n);
    td.col_count = static_cast<int32_t>(s.p);
    td.bkey_stride = s.stride;
    td.is_cat_v.assign(p, false);
    td.is_precoded_v.assign(p, false);
    td.cat_categories.resize(p);
    for (const FixedNumColDesc& d : descs) {
        td.nb_col.push_back(d.nb);
        td.bin_weights.push_back(d.upper);
        td.col_corr.push_back(d.corr);
        td.all_edges.push_back(d.edges.empty() ? std::vector<double>{0.0, 1.0} : d.edges);
        td.col_min.push_back(d.col_min);
        td.col_range.push_back(d.col_range);
        td.is_int_v.push_back(d.is_int);
    }
}

FixedItems make_items(const FixedSetup& s, std::vector<FixedNumColDesc>& descs) {
    FixedItems out;
    TransactionDataCpp& td = out.td;
    fill_column_members(s, descs, td);

    double gmax = 0.0;
    for (const FixedNumColDesc& d : descs)
        for (double u : d.bin_util) gmax = std::max(gmax, u);  // a NaN never wins

    int32_t n_items = 0;
    for (FixedNumColDesc& d : descs) {
        if (!d.usable || d.nb < 1) continue;
        const std::string& name = s.names[d.col];
        if (s.compute_original_scores) {
            out.original_feature_names.push_back(name);
            out.original_feature_scores.push_back(d.orig_score);
        }
        check_bin_key_range(d.nb, s.stride, d.col, name);
        for (int32_t b = 1; b <= d.nb; ++b) {
            if (!(d.bin_util[b - 1] > 0.0)) continue;
            const int32_t id = ++n_items;
            const double lo = d.col_range * d.edges[b - 1] + d.col_min;
            const double hi = d.col_range * d.edges[b] + d.col_min;
            td.item_map.emplace(id, range_label(name, fixed_text(lo, 3), fixed_text(hi, 3)));
            td.bn2id.emplace(b * s.stride + d.col, id);
            d.item_ids[b - 1] = id;
        }
        if (std::any_of(d.item_ids.begin(), d.item_ids.end(), [](int32_t id) { return id > 0; }))
            out.used.push_back(d.col);
    }

    const auto m = static_cast<std::size_t>(n_items);
    td.RIU.assign(m, 0.0);
    td.item_twu.assign(m, 0.0);
    td.item_iu.assign(m, 0.0);
    td.item_col.assign(m, 0);
    for (const int32_t j : out.used) {
        FixedNumColDesc& d = descs[j];
        for (int32_t b = 0; b < d.nb; ++b) {
            const int32_t id = d.item_ids[b];
            if (id == 0) continue;
            const double q = gmax > 0.0 ? d.bin_util[b] / gmax : 0.0;
            d.bin_util[b] = q;
            td.item_iu[id - 1] = q;
            td.item_col[id - 1] = j;
        }
    }
    return out;
}

// What the scan and the output need of one used column: a finite value of
// the column maps to at most one code, the code to an item index (-1 for
// none).
struct ScanColumn {
    int64_t col = 0;
    bool scaled = false;
    double col_min = 0.0;
    // The column's own range, as test rows are scaled: a floor would code
    // a column of range below it otherwise than its record bins it.
    double range = 1.0;
    // Interior edges, searched without branches when they are all finite
    // and scaling cannot make a NaN; otherwise the shared bin_code rule.
    std::vector<double> inner;
    bool fast = true;
    std::vector<double> edges;
    std::vector<int32_t> code_target;  // per code: item index, or pattern position in the output
    std::vector<uint8_t> stored;       // per row: its code from column preparation, if kept

    int32_t code(double x) const {
        if (!std::isfinite(x)) return -1;
        const double v = scaled ? (x - col_min) / range : x;
        if (!fast)
            return std::clamp(bin_code(edges, v), 0, static_cast<int32_t>(code_target.size()) - 1);
        // The number of interior edges <= v, counted without data-dependent
        // branches (a mispredicted branch costs more than a few compares):
        // all of them while they are few, else by halving.
        const double* first = inner.data();
        std::size_t len = inner.size();
        if (len <= kCountedEdges) {
            int32_t t = 0;
            for (std::size_t k = 0; k < len; ++k) t += first[k] <= v ? 1 : 0;
            return t;
        }
        const double* base = first;
        while (len > 1) {
            const std::size_t half = len / 2;
            base += static_cast<std::size_t>(base[half - 1] <= v) * half;
            len -= half;
        }
        return static_cast<int32_t>(base - first) + (*base <= v ? 1 : 0);
    }
};

// The targets of rows [first, last) of the columns, row by row (-1 where a
// value has no code). Finding a run's targets before using them keeps the
// loads of the next values from waiting on addresses that depend on the
// values just read.
template <typename T>
void fill_run(const DenseView<T>& X, const std::vector<ScanColumn>& cols, int64_t first,
              int64_t last, int32_t* run) {
    for (int64_t i = first; i < last; ++i)
        for (const ScanColumn& col : cols) {
            const int32_t code =
                col.stored.empty() ? col.code(X.at(i, col.col))
                                   : (col.stored[i] == kNoCode ? -1 : int32_t{col.stored[i]});
            *run++ = code < 0 ? -1 : col.code_target[code];
        }
}

// Takes over the stored codes of the used columns.
std::vector<ScanColumn> scan_columns(std::vector<FixedNumColDesc>& descs,
                                     const std::vector<int32_t>& used) {
    std::vector<ScanColumn> out;
    out.reserve(used.size());
    for (const int32_t j : used) {
        FixedNumColDesc& d = descs[j];
        ScanColumn c;
        c.stored = std::move(d.codes);
        c.col = j;
        c.scaled = !d.is_int;
        c.col_min = d.col_min;
        c.range = d.col_range;
        c.inner.assign(d.edges.begin() + 1, d.edges.end() - 1);
        c.fast = std::isfinite(c.range) && std::all_of(d.edges.begin(), d.edges.end(),
                                                       [](double e) { return std::isfinite(e); });
        c.edges = d.edges;
        c.code_target.resize(d.item_ids.size());
        for (std::size_t b = 0; b < d.item_ids.size(); ++b) c.code_target[b] = d.item_ids[b] - 1;
        out.push_back(std::move(c));
    }
    return out;
}

// Per-block item counts of the scan: support and class counts (item-major).
struct BlockCounts {
    std::size_t m = 0;
    std::size_t width = 0;
    std::vector<int32_t> support;  // block x item
    std::vector<int32_t> classes;  // block x item x class
    const int32_t* block_support(int64_t b) const {
        return support.data() + static_cast<std::size_t>(b) * m;
    }
};

// The row blocks of the scan: one per thread of its team (row_block_count), but
// no more than the memory budget holds counters for (support and class
// counts of every item, per block). The counts are exact at any block count.
RowBlocks scan_blocks(int64_t n, std::size_t m, std::size_t width, bool any_column) {
    RowBlocks blocks{n, any_column ? row_block_count(n) : 1};
    const std::string context = "fixed-B L1 scan counters(items=" + std::to_string(m) +
                                ", classes=" + std::to_string(width) + ")";
    const uint64_t per_block = checked_mul_size_t(
        checked_mul_size_t(m, uint64_t{width} + 1, context), sizeof(int32_t), context);
    blocks.count = team_fitting_budget(static_cast<int>(blocks.count), 0, per_block);
    ensure_native_memory_available(per_block * static_cast<uint64_t>(blocks.count), context, 0.9);
    return blocks;
}

template <typename T>
BlockCounts scan_rows(const DenseView<T>& X, const FixedSetup& s, const RowBlocks& blocks,
                      const std::vector<ScanColumn>& cols, std::size_t m) {
    BlockCounts c;
    c.m = m;
    c.width = static_cast<std::size_t>(s.labels.width());
    const auto n_blocks = static_cast<uint64_t>(blocks.count);
    const char* context = "fixed-B L1 scan counters";
    c.support.assign(checked_mul_size_t(n_blocks, m, context), 0);
    c.classes.assign(checked_mul_size_t(checked_mul_size_t(n_blocks, m, context), c.width, context),
                     0);
    const int32_t* row_class = s.labels.row_class.data();
    parallel_for_team(blocks.count, blocks.count, Schedule::Static, 1, [&](int64_t b, int) {
        int32_t* support = c.support.data() + static_cast<std::size_t>(b) * m;
        int32_t* classes = c.classes.data() + static_cast<std::size_t>(b) * m * c.width;
        std::vector<int32_t> run(static_cast<std::size_t>(kScanRun) * cols.size());
        const int64_t end = blocks.end(b);
        for (int64_t first = blocks.begin(b); first < end; first += kScanRun) {
            const int64_t last = std::min(end, first + kScanRun);
            fill_run(X, cols, first, last, run.data());
            const int32_t* item = run.data();
            for (int64_t i = first; i < last; ++i) {
                const int32_t cls = row_class[i];
                for (std::size_t k = 0; k < cols.size(); ++k) {
                    const int32_t idx = *item++;
                    if (idx < 0) continue;
                    ++support[idx];
                    if (cls >= 0) ++classes[static_cast<std::size_t>(idx) * c.width + cls];
                }
            }
        }
    });
    return c;
}

struct ItemTotals {
    std::vector<int32_t> support;
    std::vector<int32_t> classes;  // item x class
};

// Block counts merged in block order; RIU and item_twu from the supports.
// The class counts are summed into the first block's table, which becomes
// the totals: no second table of that size.
ItemTotals merge_counts(BlockCounts& c, int64_t n_blocks, TransactionDataCpp& td) {
    ItemTotals t;
    t.support.assign(c.m, 0);
    const std::size_t cells = c.m * c.width;
    for (int64_t b = 0; b < n_blocks; ++b) {
        const std::size_t base = static_cast<std::size_t>(b) * c.m;
        for (std::size_t k = 0; k < c.m; ++k) t.support[k] += c.support[base + k];
        if (b == 0) continue;
        for (std::size_t k = 0; k < cells; ++k) c.classes[k] += c.classes[base * c.width + k];
    }
    c.classes.resize(cells);
    t.classes = std::move(c.classes);
    for (std::size_t k = 0; k < c.m; ++k)
        td.RIU[k] = l1_repeated_sum(td.item_iu[k], t.support[k]);
    td.item_twu = td.RIU;
    return t;
}

// Row-major COO: rows ascending, within a row the used columns ascending.
template <typename T>
void build_coo(const DenseView<T>& X, const RowBlocks& blocks, std::vector<ScanColumn> cols,
               const BlockCounts& counts, const std::vector<PatternEntry>& patterns,
               L1FitResult& out) {
    std::vector<int32_t> position(counts.m, -1);
    for (std::size_t q = 0; q < patterns.size(); ++q)
        position[patterns[q].items[0] - 1] = static_cast<int32_t>(q);

    // Codes now map to pattern positions; columns without a kept item drop out.
    std::vector<ScanColumn> out_cols;
    for (ScanColumn& c : cols) {
        bool any = false;
        for (int32_t& target : c.code_target) {
            target = target < 0 ? -1 : position[target];
            any = any || target >= 0;
        }
        if (any) out_cols.push_back(std::move(c));
    }

    std::vector<uint64_t> offset(static_cast<std::size_t>(blocks.count) + 1, 0);
    for (int64_t b = 0; b < blocks.count; ++b) {
        const int32_t* support = counts.block_support(b);
        uint64_t block_nnz = 0;
        for (const PatternEntry& p : patterns)
            block_nnz += static_cast<uint64_t>(support[p.items[0] - 1]);
        offset[b + 1] = offset[b] + block_nnz;
    }
    const uint64_t nnz = offset.back();
    // The two lists are zero-filled side by side.
    parallel_for(2, blocks.count > 1, Schedule::Static, 1, [&](int64_t list, int) {
        (list == 0 ? out.coo_rows : out.coo_cols).resize(nnz);
    });
    if (nnz == 0) return;
    parallel_for_team(blocks.count, blocks.count, Schedule::Static, 1, [&](int64_t b, int) {
        int32_t* rows = out.coo_rows.data() + offset[b];
        int32_t* positions = out.coo_cols.data() + offset[b];
        // Columns without kept codes are coded again from X. If X changed
        // since the scan (a write from another thread during the call), the
        // block may find more entries than it counted: it writes no more
        // than its share.
        const int32_t* const rows_end = out.coo_rows.data() + offset[b + 1];
        // Each run is packed without branches into buffers with room for
        // every cell, then copied out.
        const std::size_t cells = static_cast<std::size_t>(kScanRun) * out_cols.size();
        std::vector<int32_t> run(cells), run_rows(cells), run_positions(cells);
        const int64_t end = blocks.end(b);
        for (int64_t first = blocks.begin(b); first < end; first += kScanRun) {
            const int64_t last = std::min(end, first + kScanRun);
            fill_run(X, out_cols, first, last, run.data());
            const int32_t* pos = run.data();
            std::size_t kept = 0;
            for (int64_t i = first; i < last; ++i)
                for (std::size_t k = 0; k < out_cols.size(); ++k, ++pos) {
                    run_rows[kept] = static_cast<int32_t>(i);
                    run_positions[kept] = *pos;
                    kept += *pos >= 0 ? 1 : 0;
                }
            kept = std::min(kept, static_cast<std::size_t>(rows_end - rows));
            rows = std::copy_n(run_rows.begin(), kept, rows);
            positions = std::copy_n(run_positions.begin(), kept, positions);
        }
    });
}

}  // namespace

template <L1Form Form, typename T>
L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const DenseView<T>& X_num,
                                                  const StridedView<int64_t>& y,
                                                  L1FixedOptions options) {
    constexpr bool plain = Form == L1Form::Plain;
    FixedSetup s;
    s.plain_columns = plain;
    s.deadline = Deadline(plain ? 0.0 : options.timeout_s);
    s.n = X_num.rows;
    s.p = X_num.cols;
    if (options.B < 2) throw std::invalid_argument("B must be >= 2 for fixed-B L1 hotpath");
    if (s.n > std::numeric_limits<int32_t>::max() || s.p > std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("X_num has more rows or columns than fit in int32");
    s.B = options.B;
    s.stride = static_cast<int32_t>(std::max<int64_t>(s.p, 10000));
    s.compute_original_scores = options.compute_original_scores;
    s.names = l1_column_names(std::move(options.col_names), s.p);
    s.labels = l1_labels(y, s.n);

    std::vector<FixedNumColDesc> descs = prepare_columns(X_num, s, options.is_int);
    FixedItems items = make_items(s, descs);
    std::vector<ScanColumn> cols = scan_columns(descs, items.used);
    descs.clear();

    const std::size_t m = items.td.RIU.size();
    const RowBlocks blocks =
        scan_blocks(s.n, m, static_cast<std::size_t>(s.labels.width()), !cols.empty());
    BlockCounts counts = scan_rows(X_num, s, blocks, cols, m);
    const ItemTotals totals = merge_counts(counts, blocks.count, items.td);

    L1FitResult out;
    out.patterns = l1_select_patterns(items.td, totals.support, totals.classes, s.labels,
                                      options.K, options.G);
    build_coo(X_num, blocks, std::move(cols), counts, out.patterns, out);
    out.td = std::move(items.td);
    if (s.compute_original_scores) {
        out.original_feature_names = std::move(items.original_feature_names);
        out.original_feature_scores = std::move(items.original_feature_scores);
    }
    return out;
}

template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp<L1Form::Fast, double>(
    const DenseView<double>&, const StridedView<int64_t>&, L1FixedOptions);
template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp<L1Form::Fast, float>(
    const DenseView<float>&, const StridedView<int64_t>&, L1FixedOptions);
template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp<L1Form::Plain, double>(
    const DenseView<double>&, const StridedView<int64_t>&, L1FixedOptions);
template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp<L1Form::Plain, float>(
    const DenseView<float>&, const StridedView<int64_t>&, L1FixedOptions);

}  // namespace dalmek
