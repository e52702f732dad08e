#include "core/memory_guard.h"

namespace dalmek {
std::optional<uint64_t> native_memory_budget() { throw std::logic_error("not built yet"); }
void ensure_native_memory_available(uint64_t, const std::string&, double) { throw std::logic_error("not built yet"); }
uint64_t checked_mul_size_t(uint64_t, uint64_t, const std::string&) { throw std::logic_error("not built yet"); }
void validate_same_size(uint64_t, uint64_t, const std::string&, const std::string&) { throw std::logic_error("not built yet"); }
uint64_t current_rss_bytes() { throw std::logic_error("not built yet"); }
}  // namespace dalmek
