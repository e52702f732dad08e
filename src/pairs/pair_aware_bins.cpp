#include "pairs/pair_aware_bins.h"

#include <algorithm>
#include <limits>

#include "pairs/pair_counts.h"
#include "pairs/pair_entropy.h"

namespace dalmek::pairs {

namespace {

// The coder takes 32-bit bin counts; larger (or more negative) candidates
// saturate rather than wrap, so 2^32 + 4 codes like 2^31 - 1, not like 4.
int32_t coder_bins(int64_t b) {
    return static_cast<int32_t>(std::clamp<int64_t>(b, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Codes per (column, bin count), each computed once, from the column sorted
// once. A column's codes are dropped as soon as no later column needs it as
// a partner, so the memo holds only the columns still ahead of or partnered
// with the current one.
class CodeMemo {
public:
    CodeMemo(const double* X, int64_t n, int64_t p, const int64_t* y, int64_t C)
        : X_(X), n_(n), p_(p), y_(y), C_(C), columns_(static_cast<size_t>(p)) {}

    const CodedColumn& get(int64_t column, int64_t b) {
        Column& memo = columns_[column];
        const int32_t bins = coder_bins(b);
        auto it = memo.coded.find(bins);
        if (it != memo.coded.end()) return it->second;
        if (memo.sorted.rows.empty()) memo.sorted = sort_column(X_, n_, p_, column);
        return memo.coded.emplace(bins, code_sorted_column(memo.sorted, bins, y_, C_))
            .first->second;
    }

    void release(int64_t column) { columns_[column] = Column{}; }

private:
    struct Column {
        SortedColumn sorted;
        std::map<int32_t, CodedColumn> coded;
    };

    const double* X_;
    int64_t n_, p_;
    const int64_t* y_;
    int64_t C_;
    std::vector<Column> columns_;
};

// For each column, the columns whose codes may be dropped once it is done:
// those whose last user (themselves or their highest partner) it is.
std::vector<std::vector<int64_t>> release_schedule(
    const std::vector<std::vector<int64_t>>& partners) {
    std::vector<std::vector<int64_t>> release_after(partners.size());
    for (size_t c = 0; c < partners.size(); ++c) {
        int64_t last = static_cast<int64_t>(c);
        for (int64_t o : partners[c]) last = std::max(last, o);
        release_after[last].push_back(static_cast<int64_t>(c));
    }
    return release_after;
}

// Joint gain of a column and a partner over the rows both code.
double joint_gain(const CodedColumn& column, const CodedColumn& partner, const int64_t* y,
                  int64_t n, int64_t C) {
    const PairEntropies e = pair_entropies(column.codes.data(), column.count, partner.codes.data(),
                                           partner.count, y, n, C, false);
    if (e.rows < 3 || !(e.label > 0.0)) return 0.0;
    const double gain = e.label - e.joint;
    return gain > 0.0 ? gain : 0.0;
}

// The joint gain capped at the larger own gain, or the gain the column adds
// to its partner, whichever is larger.
double pair_score(double mc, double mo, double joint) {
    double capped = mo > mc ? mo : mc;
    if (!(capped < joint)) capped = joint;
    const double added = joint - mo > 0.0 ? joint - mo : 0.0;
    return capped > added ? capped : added;
}

std::vector<int64_t> bins_to_try(const std::vector<int64_t>& candidates, bool pair_aware,
                                 int64_t max_bins) {
    if (!pair_aware) return candidates;
    std::vector<int64_t> tried;
    for (int64_t b : candidates)
        if (b <= max_bins) tried.push_back(b);
    return tried.empty() ? candidates : tried;
}

int64_t choose_bins(const PairAwareColumnResult& r, double ratio) {
    if (!(r.best_score > 0.0)) return r.scores.begin()->first;
    const double threshold = ratio * r.best_score;
    for (const auto& [b, score] : r.scores)
        if (score >= threshold) return b;
    int64_t chosen = r.scores.begin()->first;
    double top = r.scores.begin()->second;
    for (const auto& [b, score] : r.scores)
        if (score > top) chosen = b, top = score;
    return chosen;
}

PairAwareColumnResult select_column(int64_t c, CodeMemo& memo,
                                    const std::vector<int64_t>& candidates,
                                    const std::vector<int64_t>& partners, const int64_t* y,
                                    int64_t n, int64_t C, const PairAwareSettings& settings) {
    PairAwareColumnResult r;
    r.feature = c;
    r.pair_aware = !partners.empty();
    double best_pair = 0.0;
    for (int64_t b : bins_to_try(candidates, r.pair_aware, settings.pair_aware_max_bins)) {
        const CodedColumn& own = memo.get(c, b);
        const double mc = own.marginal;
        r.marginal_scores[b] = mc;
        double best_at_b = 0.0;
        int64_t partner_at_b = -1, partner_bins_at_b = -1;
        const int64_t q = std::min(b, settings.pair_aware_max_bins);
        for (int64_t o : partners) {
            const CodedColumn& other = memo.get(o, q);
            const double pair = pair_score(mc, other.marginal, joint_gain(own, other, y, n, C));
            if (pair > best_at_b)
                best_at_b = pair, partner_at_b = o, partner_bins_at_b = other.count;
        }
        r.scores[b] = best_at_b > mc ? best_at_b : mc;
        if (best_at_b > best_pair) {
            best_pair = best_at_b;
            r.best_partner = partner_at_b;
            r.partner_bins = partner_bins_at_b;
        }
    }
    for (const auto& entry : r.scores)
        if (entry.second > r.best_score) r.best_score = entry.second;
    const double rest = 1.0 - settings.min_marginal_gain_ratio;
    const double r0 = rest > 0.0 ? rest : 0.0;
    r.chosen_b = choose_bins(r, r.pair_aware ? settings.pair_aware_threshold_ratio : r0);
    return r;
}

std::vector<std::vector<int64_t>> partner_lists(
    const std::vector<std::pair<int64_t, int64_t>>& pairs, int64_t p) {
    std::vector<std::vector<int64_t>> partners(static_cast<size_t>(p));
    for (const auto& [a, b] : pairs) {
        if (a < 0 || a >= p || b < 0 || b >= p || a == b) continue;
        partners[a].push_back(b);
        partners[b].push_back(a);
    }
    return partners;
}

}  // namespace

std::vector<PairAwareColumnResult> select_pair_aware_bins(
    const double* X, int64_t n, int64_t p, const int64_t* y_raw,
    const std::vector<int64_t>& candidate_bins,
    const std::vector<std::pair<int64_t, int64_t>>& pair_indices,
    const PairAwareSettings& settings) {
    std::vector<int64_t> candidates = candidate_bins;
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    const std::vector<std::vector<int64_t>> partners = partner_lists(pair_indices, p);
    // Dense label ranks keep every entropy bit for bit and the tables as
    // wide as the distinct labels, not the largest label.
    const RankedLabels ranked = rank_labels_densely(y_raw, n);
    const int64_t C = std::max<int64_t>(ranked.distinct, 1);
    const int64_t* y = ranked.labels.data();
    CodeMemo memo(X, n, p, y, C);
    const std::vector<std::vector<int64_t>> release_after = release_schedule(partners);
    std::vector<PairAwareColumnResult> results;
    results.reserve(static_cast<size_t>(p));
    for (int64_t c = 0; c < p; ++c) {
        results.push_back(select_column(c, memo, candidates, partners[c], y, n, C, settings));
        for (int64_t done : release_after[c]) memo.release(done);
    }
    return results;
}

}  // namespace dalmek::pairs
