// The exact top-K miner for patterns of one or two items, and its relaxed
// variants with a separate information-gain-ranked pool.
#pragma once

#include <cstdint>
#include <vector>

#include "core/transaction_data.h"
#include "core/pattern.h"

namespace dalmek {

std::vector<PatternEntry> mine_patterns_l2_cpp(const TransactionDataCpp& td,
                                               const std::vector<int32_t>& y, int32_t n_cls,
                                               int32_t K, double G, double timeout_s);

AugmentedPatternsResult mine_patterns_l2_augmented_patterns_cpp(
    const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls, int32_t K,
    double G, const std::vector<int32_t>& relaxed_cols, int32_t relaxed_quota, double timeout_s);

std::vector<PatternEntry> mine_patterns_l2_augmented_patterns_v2_cpp(
    const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls, int32_t K,
    double G, const std::vector<int32_t>& relaxed_cols, double timeout_s);

}  // namespace dalmek
