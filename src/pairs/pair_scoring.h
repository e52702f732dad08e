// Pair-candidate scoring: for every unordered pair of columns and each of the
// four operations (0 product, 1 absolute difference, 2 sum, 3 signed
// difference), the derived values on the rows where they exist are binned
// into 2 .. 12 quantile bins over their distinct values, and the best
// information gain (bits) about the labels is the candidate's score.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dalmek::pairs {

constexpr int kPairOperationCount = 4;

// "product", "absolute_difference", "sum" or "signed_difference".
const char* pair_operation_name(int8_t op);

// The candidate's formula over the two column names, e.g. "abs(a - b)".
std::string pair_formula(int8_t op, const std::string& left, const std::string& right);

struct PairCandidateRecord {
    int64_t left = 0;
    int64_t right = 0;  // always left < right
    int8_t op = 0;
    double transform_ig = 0.0;  // never negative, never NaN
    std::vector<double> transform_bin_edges;  // empty when transform_ig is 0.0
    int64_t eligible_count = 0;
    double eligible_rate = 0.0;
    double missing_pair_rate = 0.0;
    double reference_raw_value = 0.0;  // mean of the derived values
};

struct PairCandidateResult {
    std::vector<PairCandidateRecord> records;
    int64_t total_candidate_count = 0;  // every candidate scored, whatever top_k keeps
};

// Name tag of the operation, the left name, "__", the right name.
std::string pair_candidate_name(const PairCandidateRecord& record,
                                const std::vector<std::string>& col_names);

// a strictly before b: higher score first, equal scores by name bytes.
bool pair_candidate_better(const PairCandidateRecord& a, const PairCandidateRecord& b,
                           const std::vector<std::string>& col_names);

// Heap ordering that keeps the worst kept candidate on top.
struct PairWorstFirstComparator {
    const std::vector<std::string>& col_names;
    bool operator()(const PairCandidateRecord& a, const PairCandidateRecord& b) const {
        return pair_candidate_better(a, b, col_names);
    }
};

// Best gain and its edges for one candidate's derived values and labels
// (labels counted in [0, C)). A label set of one class gains nothing.
struct CandidateScore {
    double gain = 0.0;
    std::vector<double> edges;
};
CandidateScore score_candidate_values(const std::vector<double>& values,
                                      const std::vector<int64_t>& labels, int64_t C);
// The same by coding every value with a search per bin count: the reference
// of the fast form, bit for bit.
CandidateScore score_candidate_values_plain(const std::vector<double>& values,
                                            const std::vector<int64_t>& labels, int64_t C);

// Every candidate of X (row-major n_rows x n_cols): top_k < 0 keeps all in
// generation order, 0 keeps none, > 0 keeps the top_k best in a bounded heap;
// `sort` orders the kept ones best first. Touches no Python object.
PairCandidateResult compute_pair_candidates_native(const double* X, const int64_t* y,
                                                   int64_t n_rows, int64_t n_cols, int64_t C,
                                                   const std::vector<std::string>& col_names,
                                                   int64_t top_k, bool sort);

// The module operation's computation: the labels ranked densely (C = the
// number of distinct labels, at least 1), then every candidate as above.
PairCandidateResult score_pair_candidates(const double* X, const int64_t* y, int64_t n_rows,
                                          int64_t n_cols, const std::vector<std::string>& col_names,
                                          int64_t top_k, bool sort);

}  // namespace dalmek::pairs
