// Pair-aware choice of a bin count per column: a column the caller pairs with
// others is judged by what it carries together with its partners, a column
// without partners by its own information gain about the labels.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "pairs/pair_arrays.h"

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

// One result per column of the row-major n x p matrix X. candidates sorted
// ascending without repeats and not empty; partners[c] lists the partner
// columns of c. Runs without touching Python.
std::vector<PairAwareColumnResult> select_pair_aware_bins(
    const double* X, int64_t n, int64_t p, const int64_t* y, const std::vector<int64_t>& candidates,
    const std::vector<std::vector<int64_t>>& partners, const PairAwareSettings& settings);

// The whole module operation: checks, the computation with the interpreter
// lock released, the nested result dicts. Called and returning with the lock
// held.
py::dict select_pair_aware_adaptive_bins_py(
    const FloatMatrix& X, const LabelArray& y, const std::vector<std::string>& col_names,
    const std::vector<int64_t>& candidate_bins,
    const std::vector<std::pair<int64_t, int64_t>>& pair_indices,
    const PairAwareSettings& settings);

}  // namespace dalmek::pairs
