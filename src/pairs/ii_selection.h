// Interaction-information selection of the source columns for augmented
// pairs: every column is coded into at most four quantile bins, every pair
// touching the partner pool is scored by the information the two columns
// carry about the labels together beyond what each carries alone, and the
// columns are ranked by their best interaction, their own gain and their name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dalmek::pairs {

struct InteractionSelectionRecord {
    int64_t feature = 0;
    double interaction_score = 0.0;
    double marginal_ig = 0.0;
    int64_t best_partner = -1;
};

// 0 ... p - 1 shuffled by a 32-bit Mersenne Twister seeded with 0; the first
// s entries form the partner pool.
std::vector<int64_t> ii_partner_permutation(int64_t p);

// Pool flag per column: every column unless 0 < s < p.
std::vector<uint8_t> ii_partner_pool(int64_t p, int64_t s);

// The selection itself on a row-major n x p matrix; runs without touching
// Python. s < 0 (or any s outside (0, p)) puts every column in the pool.
std::vector<InteractionSelectionRecord> select_interaction_information(
    const double* X, int64_t n, int64_t p, const int64_t* y, const std::vector<std::string>& names,
    int64_t k, int64_t s);

}  // namespace dalmek::pairs
