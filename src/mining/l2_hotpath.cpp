/*
 * Defines three mining entry points, each with its parameters unnamed and unread; every call
 * throws std::logic_error, so none returns a result.
 */
#include "mining/l2_hotpath.h"

#include <stdexcept>

namespace dalmek {
std::vector<PatternEntry> mine_patterns_l2_cpp(const TransactionDataCpp&, const std::vector<int32_t>&, int32_t, int32_t, double, double) { throw std::logic_error("not built yet"); }
// The augmented variants likewise throw before using the extra vector arguments.
AugmentedPatternsResult mine_patterns_l2_augmented_patterns_cpp(const TransactionDataCpp&, const std::vector<int32_t>&, int32_t, int32_t, double, const std::vector<int32_t>&, int32_t, double) { throw std::logic_error("not built yet"); }
std::vector<PatternEntry> mine_patterns_l2_augmented_patterns_v2_cpp(const TransactionDataCpp&, const std::vector<int32_t>&, int32_t, int32_t, double, const std::vector<int32_t>&, double) { throw std::logic_error("not built yet"); }
}  // namespace dalmek
