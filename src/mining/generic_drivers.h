// Mining drivers: dispatch by maximum pattern length and the generic drivers
// around the recursive miner. A timeout returns the patterns found so far.
#pragma once

#include <cstdint>
#include <vector>

#include "core/transaction_data.h"
#include "core/pattern.h"

namespace dalmek {

// L = 2: the hot path; L = 1: the L = 1 miner; otherwise the recursive miner.
std::vector<PatternEntry> mine_patterns_cpp(const TransactionDataCpp& td,
                                            const std::vector<int32_t>& y, int32_t n_cls,
                                            int32_t K, int32_t L, double G, double timeout_s);

// The recursive miner for any L; returns its utility heap in heap order.
std::vector<PatternEntry> mine_patterns_generic_cpp(const TransactionDataCpp& td,
                                                    const std::vector<int32_t>& y, int32_t n_cls,
                                                    int32_t K, int32_t L, double G,
                                                    double timeout_s);

// L = 2: the relaxed L = 2 v2 path; otherwise the relaxed generic driver.
std::vector<PatternEntry> mine_patterns_relaxed_cpp(const TransactionDataCpp& td,
                                                    const std::vector<int32_t>& y, int32_t n_cls,
                                                    int32_t K, int32_t L, double G,
                                                    const std::vector<int32_t>& relaxed_cols,
                                                    double timeout_s);

// The recursive miner with relaxed roots; both heaps merged by ig, cut to K.
std::vector<PatternEntry> mine_patterns_generic_relaxed_cpp(
    const TransactionDataCpp& td, const std::vector<int32_t>& y, int32_t n_cls, int32_t K,
    int32_t L, double G, const std::vector<int32_t>& relaxed_cols, double timeout_s);

}  // namespace dalmek
