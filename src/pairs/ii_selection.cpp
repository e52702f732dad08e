#include "pairs/ii_selection.h"

#include <algorithm>
#include <optional>
#include <random>

#include "pairs/pair_counts.h"
#include "pairs/pair_entropy.h"

namespace dalmek::pairs {

namespace {

constexpr int32_t kSelectionBins = 4;

// Uniform on 0 ... d by masking to the smallest covering power of two and
// rejecting; every attempt takes one output (two above 2^32 values). The
// pool is reproducible only with exactly this rule.
uint64_t draw_uniform(std::mt19937& gen, uint64_t d) {
    int w = 0;
    while (w < 64 && (d >> w) != 0) ++w;
    const uint64_t mask = w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
    for (;;) {
        uint64_t out = gen();
        if (w > 32) out = (out << 32) | gen();
        const uint64_t draw = out & mask;
        if (draw <= d) return draw;
    }
}

double positive_or_zero(double gain) { return gain > 0.0 ? gain : 0.0; }

// The interaction information of columns i and j over the rows both code,
// or nothing when those rows are fewer than 3 or of one class.
std::optional<double> interaction_information(const CodedColumn& a, const CodedColumn& b,
                                              const int64_t* y, int64_t n, int64_t C) {
    const PairEntropies e =
        pair_entropies(a.codes.data(), a.count, b.codes.data(), b.count, y, n, C, true);
    if (e.rows < 3 || !(e.label > 0.0)) return std::nullopt;
    const double gij = positive_or_zero(e.label - e.joint);
    const double gi = positive_or_zero(e.label - e.first);
    const double gj = positive_or_zero(e.label - e.second);
    return (gij - gi) - gj;
}

// Rank order: best interaction, then own gain (both descending), then name
// byte-wise ascending (std::string compares its chars as unsigned).
std::vector<int64_t> rank_columns(const std::vector<double>& best,
                                  const std::vector<CodedColumn>& columns,
                                  const std::vector<std::string>& names, int64_t k) {
    std::vector<int64_t> order(best.size());
    for (size_t j = 0; j < order.size(); ++j) order[j] = static_cast<int64_t>(j);
    const auto before = [&](int64_t a, int64_t b) {
        if (best[a] != best[b]) return best[a] > best[b];
        const double ma = columns[a].marginal, mb = columns[b].marginal;
        if (ma != mb) return ma > mb;
        return names[a] < names[b];
    };
    if (k < static_cast<int64_t>(order.size())) {
        std::partial_sort(order.begin(), order.begin() + k, order.end(), before);
        order.resize(static_cast<size_t>(k));
    } else {
        std::sort(order.begin(), order.end(), before);
    }
    return order;
}

}  // namespace

std::vector<int64_t> ii_partner_permutation(int64_t p) {
    std::vector<int64_t> perm(static_cast<size_t>(std::max<int64_t>(p, 0)));
    for (size_t i = 0; i < perm.size(); ++i) perm[i] = static_cast<int64_t>(i);
    std::mt19937 gen(0);
    for (int64_t i = 0; i + 1 < p; ++i) {
        const uint64_t r = draw_uniform(gen, static_cast<uint64_t>(p - 1 - i));
        if (r != 0) std::swap(perm[i], perm[i + r]);
    }
    return perm;
}

std::vector<uint8_t> ii_partner_pool(int64_t p, int64_t s) {
    if (!(s > 0 && s < p))
        return std::vector<uint8_t>(static_cast<size_t>(std::max<int64_t>(p, 0)), 1);
    std::vector<uint8_t> pool(static_cast<size_t>(p), 0);
    const std::vector<int64_t> perm = ii_partner_permutation(p);
    for (int64_t i = 0; i < s; ++i) pool[perm[i]] = 1;
    return pool;
}

std::vector<InteractionSelectionRecord> select_interaction_information(
    const double* X, int64_t n, int64_t p, const int64_t* y_raw,
    const std::vector<std::string>& names, int64_t k, int64_t s) {
    // Dense label ranks keep every entropy bit for bit and the tables as
    // wide as the distinct labels, not the largest label.
    const RankedLabels ranked = rank_labels_densely(y_raw, n);
    const int64_t C = std::max<int64_t>(ranked.distinct, 1);
    const int64_t* y = ranked.labels.data();
    std::vector<CodedColumn> columns;
    columns.reserve(static_cast<size_t>(p));
    for (int64_t j = 0; j < p; ++j)
        columns.push_back(code_column(X, n, p, j, kSelectionBins, y, C));
    const std::vector<uint8_t> pool = ii_partner_pool(p, s);

    std::vector<double> best(static_cast<size_t>(p), 0.0);
    std::vector<int64_t> partner(static_cast<size_t>(p), -1);
    for (int64_t i = 0; i < p; ++i) {
        for (int64_t j = i + 1; j < p; ++j) {
            if (!pool[i] && !pool[j]) continue;
            const std::optional<double> ii =
                interaction_information(columns[i], columns[j], y, n, C);
            if (!ii) continue;
            if (*ii > best[i]) best[i] = *ii, partner[i] = j;
            if (*ii > best[j]) best[j] = *ii, partner[j] = i;
        }
    }

    std::vector<InteractionSelectionRecord> records;
    for (int64_t c : rank_columns(best, columns, names, k))
        records.push_back({c, best[c], columns[c].marginal, partner[c]});
    return records;
}

}  // namespace dalmek::pairs
