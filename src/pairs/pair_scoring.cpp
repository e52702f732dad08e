#include "pairs/pair_scoring.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/memory_guard.h"
#include "pairs/pair_entropy.h"

namespace dalmek::pairs {

namespace {

constexpr int kOperationCount = kPairOperationCount;
constexpr int64_t kMinEligibleRows = 3;
constexpr int64_t kMaxBinCount = 12;
// Reservations are hints only: the lists grow past them when they must.
constexpr uint64_t kReserveCap = uint64_t{1} << 16;

struct OperationText {
    const char* operation;
    const char* tag;
};
constexpr OperationText kOperations[kOperationCount] = {
    {"product", "augmented_pair_prod__"},
    {"absolute_difference", "augmented_pair_absdiff__"},
    {"sum", "augmented_pair_sum__"},
    {"signed_difference", "augmented_pair_diff__"},
};

// One operation's derived values of the current pair, their rows' labels and
// running sum, in row order. Non-finite values are left out.
struct DerivedValues {
    std::vector<double> values;
    std::vector<int64_t> labels;
    double sum = 0.0;

    void reset(int64_t capacity) {
        if (values.capacity() == 0) {
            values.reserve(static_cast<size_t>(capacity));
            labels.reserve(static_cast<size_t>(capacity));
        }
        values.clear();
        labels.clear();
        sum = 0.0;
    }
    void take(double v, int64_t label) {
        if (!std::isfinite(v)) return;
        values.push_back(v);
        labels.push_back(label);
        sum += v;
    }
};

// k + 1 interpolated quantiles of the distinct values, repeats dropped.
std::vector<double> distinct_quantile_edges(const std::vector<double>& distinct, int64_t k) {
    std::vector<double> edges;
    edges.reserve(static_cast<size_t>(k) + 1);
    const double span = static_cast<double>(distinct.size() - 1);
    for (int64_t l = 0; l <= k; ++l) {
        const double w = (static_cast<double>(l) * span) / static_cast<double>(k);
        const double lo = std::floor(w);
        const double f = w - lo;
        const double t = (1.0 - f) * distinct[static_cast<size_t>(lo)] +
                         f * distinct[static_cast<size_t>(std::ceil(w))];
        if (edges.empty() || t != edges.back()) edges.push_back(t);
    }
    return edges;
}

// 2 * n_cols * (n_cols - 1) candidates at most, bounded by top_k when that
// is not negative, capped.
size_t reservation_hint(int64_t n_cols, int64_t top_k) {
    const uint64_t p = static_cast<uint64_t>(n_cols);
    uint64_t hint = p > kReserveCap ? kReserveCap : 2 * p * (p - 1);
    if (top_k >= 0) hint = std::min(hint, static_cast<uint64_t>(top_k));
    return static_cast<size_t>(std::min(hint, kReserveCap));
}

// The records top_k keeps, at most: every candidate (four per pair) for
// top_k < 0, else up to top_k of them; each with room for its largest edge
// list.
void weigh_kept_records(int64_t n_cols, int64_t top_k) {
    const uint64_t p = static_cast<uint64_t>(n_cols);
    const uint64_t candidates =
        checked_mul_size_t(2 * p, p - 1, "score_pair_candidates candidate count");
    const uint64_t kept = top_k < 0 ? candidates : std::min(candidates, static_cast<uint64_t>(top_k));
    constexpr uint64_t kRecordBytes =
        sizeof(PairCandidateRecord) + (kMaxBinCount + 1) * sizeof(double);
    ensure_table_fits(kept, kRecordBytes,
                      "score_pair_candidates candidate records(n_cols=" + std::to_string(n_cols) +
                          ", kept=" + std::to_string(kept) + ")");
}

// Keeps the candidates that top_k asks for: all (in order), none, or the
// top_k best in a binary heap whose top is the worst kept one. With the
// "better" relation as the heap's less-than, std::push_heap sifts a record
// up while its parent ranks before it, and the same relation as a sort's
// less-than puts the best first.
class CandidateSink {
public:
    CandidateSink(int64_t top_k, int64_t n_cols, const std::vector<std::string>& col_names)
        : top_k_(top_k), worst_first_{col_names} {
        kept_.reserve(reservation_hint(n_cols, top_k));
    }

    void offer(PairCandidateRecord&& record) {
        if (top_k_ == 0) return;
        if (top_k_ < 0) {
            kept_.push_back(std::move(record));
            return;
        }
        if (static_cast<uint64_t>(kept_.size()) < static_cast<uint64_t>(top_k_)) {
            kept_.push_back(std::move(record));
            std::push_heap(kept_.begin(), kept_.end(), worst_first_);
            return;
        }
        if (!pair_candidate_better(record, kept_.front(), worst_first_.col_names)) return;
        std::pop_heap(kept_.begin(), kept_.end(), worst_first_);
        kept_.back() = std::move(record);
        std::push_heap(kept_.begin(), kept_.end(), worst_first_);
    }

    // The kept records; a heap is emptied top first (worst kept first).
    std::vector<PairCandidateRecord> finish(bool sort) {
        std::vector<PairCandidateRecord> out;
        if (top_k_ > 0) {
            out.reserve(kept_.size());
            while (!kept_.empty()) {
                std::pop_heap(kept_.begin(), kept_.end(), worst_first_);
                out.push_back(std::move(kept_.back()));
                kept_.pop_back();
            }
        } else {
            out = std::move(kept_);
        }
        if (sort) std::sort(out.begin(), out.end(), worst_first_);
        return out;
    }

private:
    int64_t top_k_;
    PairWorstFirstComparator worst_first_;
    std::vector<PairCandidateRecord> kept_;
};

struct SortEntry {
    double value;
    int64_t label;
};

// Finite doubles as unsigned keys in ascending order (-0.0 just below 0.0).
inline uint64_t ascending_key(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

// LSD radix sort by value, 11 bits a pass; a pass that leaves every entry in
// one bucket is skipped. Equal values may end in any order: only counts of
// the sorted run are used.
void sort_by_value(std::vector<SortEntry>& entries, std::vector<SortEntry>& buffer) {
    constexpr int kBits = 11;
    constexpr size_t kBuckets = size_t{1} << kBits;
    constexpr size_t kSmall = 512;
    if (entries.size() < kSmall) {
        std::sort(entries.begin(), entries.end(),
                  [](const SortEntry& a, const SortEntry& b) { return a.value < b.value; });
        return;
    }
    buffer.resize(entries.size());
    std::vector<size_t> offsets(kBuckets);
    for (int shift = 0; shift < 64; shift += kBits) {
        std::fill(offsets.begin(), offsets.end(), 0);
        for (const SortEntry& e : entries) ++offsets[(ascending_key(e.value) >> shift) & (kBuckets - 1)];
        if (std::find(offsets.begin(), offsets.end(), entries.size()) != offsets.end()) continue;
        size_t start = 0;
        for (size_t& offset : offsets) start += std::exchange(offset, start);
        for (const SortEntry& e : entries)
            buffer[offsets[(ascending_key(e.value) >> shift) & (kBuckets - 1)]++] = e;
        entries.swap(buffer);
    }
}

// The fast form of score_candidate_values_plain, with its buffers kept across
// candidates. The values are sorted once with their labels; each bin count's
// class table then comes from class counts over the sorted distinct values
// (prefix sums read at the inner edges) when there are few classes, else
// from one walk over the sorted run. Either way the tables, and so every
// gain, equal those of coding each value by search.
class CandidateScorer {
public:
    explicit CandidateScorer(int64_t C)
        : C_(std::max<int64_t>(C, 0)),
          table_(checked_table_entries(kMaxBinCount, C_, "pair scoring table")) {}

    CandidateScore score(const std::vector<double>& values, const std::vector<int64_t>& labels) {
        CandidateScore best;
        const int64_t n = static_cast<int64_t>(values.size());
        const double h_y = entropy_labels(labels.data(), n, C_);
        if (!(h_y > 0.0)) return best;
        sorted_.resize(values.size());
        for (size_t i = 0; i < values.size(); ++i) sorted_[i] = {values[i], labels[i]};
        sort_by_value(sorted_, buffer_);
        distinct_.clear();
        for (const SortEntry& e : sorted_)
            if (distinct_.empty() || e.value != distinct_.back()) distinct_.push_back(e.value);
        if (distinct_.size() < 2) return best;
        const bool by_prefix = C_ <= kPrefixMaxClasses;
        if (by_prefix) build_prefix_counts();

        const int64_t max_k = std::min<int64_t>(static_cast<int64_t>(distinct_.size()), kMaxBinCount);
        for (int64_t k = 2; k <= max_k; ++k) {
            std::vector<double> edges = distinct_quantile_edges(distinct_, k);
            if (edges.size() < 3) continue;
            if (by_prefix)
                fill_table_from_prefix(edges);
            else
                fill_table_by_walk(edges);
            const double gain = h_y - conditional_entropy_from_table(table_, totals_, C_, n);
            if (gain > best.gain) {
                best.gain = gain;
                best.edges = std::move(edges);
            }
        }
        return best;
    }

private:
    // Up to this many classes the prefix table ((distinct values + 1) x C)
    // costs no more than the candidate's own value and label lists.
    static constexpr int64_t kPrefixMaxClasses = 8;

    bool counted(int64_t label) const { return label >= 0 && label < C_; }

    // Row u: per class, the counted entries whose value is below distinct_[u].
    void build_prefix_counts() {
        const size_t rows = distinct_.size() + 1;
        prefix_.assign(rows * static_cast<size_t>(C_), 0);
        size_t run = 0;
        for (const SortEntry& e : sorted_) {
            if (e.value != distinct_[run]) ++run;
            if (counted(e.label)) ++prefix_[(run + 1) * C_ + e.label];
        }
        for (size_t u = 1; u < rows; ++u)
            for (int64_t c = 0; c < C_; ++c) prefix_[u * C_ + c] += prefix_[(u - 1) * C_ + c];
    }

    // Cell b holds the values v with inner[b - 1] <= v < inner[b]: the
    // distinct values from the first not below inner[b - 1].
    void fill_table_from_prefix(const std::vector<double>& edges) {
        const size_t cells = edges.size() - 1;
        totals_.assign(cells, 0);
        size_t low = 0;
        for (size_t b = 0; b < cells; ++b) {
            const size_t high =
                b + 1 < cells ? static_cast<size_t>(std::lower_bound(distinct_.begin(), distinct_.end(),
                                                                     edges[b + 1]) -
                                                    distinct_.begin())
                              : distinct_.size();
            for (int64_t c = 0; c < C_; ++c) {
                const int64_t count = prefix_[high * C_ + c] - prefix_[low * C_ + c];
                table_[b * C_ + c] = count;
                totals_[b] += count;
            }
            low = high;
        }
    }

    // Cell of a value: the number of inner edges <= it, advanced along the run.
    void fill_table_by_walk(const std::vector<double>& edges) {
        const double* inner = edges.data() + 1;
        const size_t inner_count = edges.size() - 2;
        std::fill(table_.begin(), table_.begin() + static_cast<int64_t>(inner_count + 1) * C_, 0);
        totals_.assign(inner_count + 1, 0);
        size_t cell = 0;
        for (const SortEntry& e : sorted_) {
            while (cell < inner_count && inner[cell] <= e.value) ++cell;
            if (!counted(e.label)) continue;
            ++table_[static_cast<int64_t>(cell) * C_ + e.label];
            ++totals_[cell];
        }
    }

    int64_t C_;
    std::vector<int64_t> table_;
    std::vector<int64_t> totals_;
    std::vector<int64_t> prefix_;
    std::vector<SortEntry> sorted_;
    std::vector<SortEntry> buffer_;
    std::vector<double> distinct_;
};

// The mean of finite values whose row-order sum overflowed: the values
// scaled by 2^-s (exact, whatever underflows being far below the result's
// precision) sum without overflow for 2^s > 2 x their count, and the mean is
// kept within the values' range, where rounding could otherwise push it past
// the largest double.
double mean_without_overflow(const std::vector<double>& values) {
    int scale = 1;
    while (scale < 64 && (uint64_t{1} << (scale - 1)) <= values.size()) ++scale;
    double sum = 0.0, low = values.front(), high = values.front();
    for (double v : values) {
        sum += std::ldexp(v, -scale);
        low = std::min(low, v);
        high = std::max(high, v);
    }
    const double mean = std::ldexp(sum / static_cast<double>(values.size()), scale);
    return std::clamp(mean, low, high);
}

// The running row-order sum over the count where that sum is finite.
double reference_mean(const DerivedValues& derived) {
    if (!std::isfinite(derived.sum)) return mean_without_overflow(derived.values);
    return derived.sum / static_cast<double>(derived.values.size());
}

PairCandidateRecord make_record(int64_t left, int64_t right, int8_t op, const DerivedValues& derived,
                                int64_t n_rows, CandidateScorer& scorer) {
    CandidateScore score = scorer.score(derived.values, derived.labels);
    PairCandidateRecord record;
    record.left = left;
    record.right = right;
    record.op = op;
    record.transform_ig = score.gain;
    record.transform_bin_edges = std::move(score.edges);
    record.eligible_count = static_cast<int64_t>(derived.values.size());
    record.eligible_rate = static_cast<double>(record.eligible_count) /
                           static_cast<double>(std::max<int64_t>(n_rows, 1));
    record.missing_pair_rate = 1.0 - record.eligible_rate;
    record.reference_raw_value = reference_mean(derived);
    return record;
}

}  // namespace

std::string pair_formula(int8_t op, const std::string& left, const std::string& right) {
    switch (op) {
        case 0: return left + " * " + right;
        case 1: return "abs(" + left + " - " + right + ")";
        case 2: return left + " + " + right;
        default: return left + " - " + right;
    }
}

const char* pair_operation_name(int8_t op) { return kOperations[op].operation; }

std::string pair_candidate_name(const PairCandidateRecord& record,
                                const std::vector<std::string>& col_names) {
    return kOperations[record.op].tag + col_names[record.left] + "__" + col_names[record.right];
}

bool pair_candidate_better(const PairCandidateRecord& a, const PairCandidateRecord& b,
                           const std::vector<std::string>& col_names) {
    if (!(a.transform_ig == b.transform_ig)) return a.transform_ig > b.transform_ig;
    return pair_candidate_name(a, col_names) < pair_candidate_name(b, col_names);
}

CandidateScore score_candidate_values_plain(const std::vector<double>& values,
                                            const std::vector<int64_t>& labels, int64_t C) {
    CandidateScore best;
    const int64_t n = static_cast<int64_t>(values.size());
    const double h_y = entropy_labels(labels.data(), n, C);
    // One class (entropy just below zero) or no counted label: no binning
    // can gain anything, only the epsilon's rounding noise.
    if (!(h_y > 0.0)) return best;
    std::vector<double> distinct(values);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.size() < 2) return best;

    std::vector<int32_t> codes(values.size());
    const int64_t max_k = std::min<int64_t>(static_cast<int64_t>(distinct.size()), kMaxBinCount);
    for (int64_t k = 2; k <= max_k; ++k) {
        std::vector<double> edges = distinct_quantile_edges(distinct, k);
        if (edges.size() < 3) continue;
        const auto inner_begin = edges.begin() + 1;
        const auto inner_end = edges.end() - 1;
        for (size_t i = 0; i < values.size(); ++i)
            codes[i] = static_cast<int32_t>(
                std::upper_bound(inner_begin, inner_end, values[i]) - inner_begin);
        const double gain = discrete_ig(codes, labels.data(), n, C, h_y);
        if (gain > best.gain) {
            best.gain = gain;
            best.edges = std::move(edges);
        }
    }
    return best;
}

CandidateScore score_candidate_values(const std::vector<double>& values,
                                      const std::vector<int64_t>& labels, int64_t C) {
    return CandidateScorer(C).score(values, labels);
}

PairCandidateResult compute_pair_candidates_native(const double* X, const int64_t* y,
                                                   int64_t n_rows, int64_t n_cols, int64_t C,
                                                   const std::vector<std::string>& col_names,
                                                   int64_t top_k, bool sort) {
    PairCandidateResult result;
    // Every operation needs 3 rows; without them no pair yields a candidate.
    if (n_cols < 1 || n_rows < kMinEligibleRows) return result;
    weigh_kept_records(n_cols, top_k);
    CandidateSink sink(top_k, n_cols, col_names);
    CandidateScorer scorer(C);
    DerivedValues derived[kOperationCount];
    for (int64_t i = 0; i < n_cols; ++i) {
        for (int64_t j = i + 1; j < n_cols; ++j) {
            for (DerivedValues& d : derived) d.reset(n_rows);
            for (int64_t r = 0; r < n_rows; ++r) {
                const double a = X[r * n_cols + i];
                const double b = X[r * n_cols + j];
                if (!std::isfinite(a) || !std::isfinite(b)) continue;
                derived[0].take(a * b, y[r]);
                const double diff = a - b;
                if (std::isfinite(diff)) {
                    derived[1].take(std::fabs(diff), y[r]);
                    derived[3].take(diff, y[r]);
                }
                derived[2].take(a + b, y[r]);
            }
            for (int8_t op = 0; op < kOperationCount; ++op) {
                if (static_cast<int64_t>(derived[op].values.size()) < kMinEligibleRows) continue;
                sink.offer(make_record(i, j, op, derived[op], n_rows, scorer));
                ++result.total_candidate_count;
            }
        }
    }
    result.records = sink.finish(sort);
    return result;
}

// Non-negative labels are ranked densely first, so the count tables are as
// wide as the number of distinct labels (C = that number, at least 1) rather
// than the largest label + 1; the scores are the same bit for bit.
PairCandidateResult score_pair_candidates(const double* X, const int64_t* y, int64_t n_rows,
                                          int64_t n_cols, const std::vector<std::string>& col_names,
                                          int64_t top_k, bool sort) {
    const RankedLabels ranked = rank_labels_densely(y, n_rows);
    const int64_t C = std::max<int64_t>(ranked.distinct, 1);
    return compute_pair_candidates_native(X, ranked.labels.data(), n_rows, n_cols, C, col_names,
                                          top_k, sort);
}

}  // namespace dalmek::pairs
