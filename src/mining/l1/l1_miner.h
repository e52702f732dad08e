// Top-K single items by real item utility, gated by information gain.
#pragma once

#include <cstdint>
#include <vector>

#include "core/transaction_data.h"
#include "core/pattern.h"

namespace dalmek {

std::vector<PatternEntry> mine_patterns_l1_cpp(const TransactionDataCpp& td,
                                               const std::vector<int32_t>& y, int32_t n_cls,
                                               int32_t K, double G, double timeout_s);

}  // namespace dalmek
