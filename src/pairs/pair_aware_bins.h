// Pair-aware choice of a bin count per column: a column the caller pairs with
// others is judged by what it carries together with its partners, a column
// without partners by its own information gain about the labels.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dalmek::pairs {

struct PairAwareColumnResult {
    int64_t feature = 0;
    int64_t chosen_b = 0;
    std::map<int64_t, double> scores;
    std::map<int64_t, double> marginal_scores;
    bool pair_aware = false;
    int64_t best_partner = -1;
    int64_t partner_bins = -1;
    double best_score = 0.0;
};

struct PairAwareSettings {
    double min_marginal_gain_ratio = 0.0;
    double pair_aware_threshold_ratio = 0.0;
    int64_t pair_aware_max_bins = 0;
};

// One result per column of the row-major n x p matrix X (n, p >= 1). The
// candidate bin counts (not empty) are tried ascending, each once; every
// pair (a, b) of pair_indices with a != b, both in [0, p), makes a and b
// partners, any other pair is ignored.
std::vector<PairAwareColumnResult> select_pair_aware_bins(
    const double* X, int64_t n, int64_t p, const int64_t* y,
    const std::vector<int64_t>& candidate_bins,
    const std::vector<std::pair<int64_t, int64_t>>& pair_indices,
    const PairAwareSettings& settings);

}  // namespace dalmek::pairs
