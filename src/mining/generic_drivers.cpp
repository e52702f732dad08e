#include "mining/generic_drivers.h"

#include <stdexcept>

namespace dalmek {
std::vector<PatternEntry> mine_patterns_cpp(const TransactionDataCpp&, const std::vector<int32_t>&, int32_t, int32_t, int32_t, double, double) { throw std::logic_error("not built yet"); }
std::vector<PatternEntry> mine_patterns_generic_cpp(const TransactionDataCpp&, const std::vector<int32_t>&, int32_t, int32_t, int32_t, double, double) { throw std::logic_error("not built yet"); }
std::vector<PatternEntry> mine_patterns_relaxed_cpp(const TransactionDataCpp&, const std::vector<int32_t>&, int32_t, int32_t, int32_t, double, const std::vector<int32_t>&, double) { throw std::logic_error("not built yet"); }
std::vector<PatternEntry> mine_patterns_generic_relaxed_cpp(const TransactionDataCpp&, const std::vector<int32_t>&, int32_t, int32_t, int32_t, double, const std::vector<int32_t>&, double) { throw std::logic_error("not built yet"); }
}  // namespace dalmek
