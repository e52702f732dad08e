/*
 * Defines mine_patterns_l1_cpp with unnamed parameters; every call throws std::logic_error.
 */
#include "mining/l1_miner.h"

#include <stdexcept>

namespace dalmek {
std::vector<PatternEntry> mine_patterns_l1_cpp(const TransactionDataCpp&, const std::vector<int32_t>&, int32_t, int32_t, double, double) { throw std::logic_error("not built yet"); }
}  // namespace dalmek
