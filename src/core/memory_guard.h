// Large native requests are weighed one at a time against the memory budget
// (DALMEK_MAX_NATIVE_BYTES, else the soft address-space limit, else none).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace dalmek {

// Raised by the guard and by overflowing size products; the entry bindings
// turn it into Python MemoryError with the same message.
class NativeMemoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The budget in bytes, looked up afresh at every call; nullopt = no budget.
std::optional<uint64_t> native_memory_budget();

// Throws NativeMemoryError when requested_bytes > budget * fraction.
void ensure_native_memory_available(uint64_t requested_bytes, const std::string& context,
                                    double fraction);

// a * b, or NativeMemoryError when the product does not fit in 64 bits.
uint64_t checked_mul_size_t(uint64_t a, uint64_t b, const std::string& context);

// Weighs a table of `count` entries of `entry_bytes` bytes (fraction 0.9),
// the product checked: for tables whose length comes from caller input.
void ensure_table_fits(uint64_t count, uint64_t entry_bytes, const std::string& context);

// The largest team of at most `wanted` threads, at least 1, whose tables fit
// the budget together at ensure_table_fits' fraction: `shared_bytes` once and
// `per_thread_bytes` for each thread. A parallel stage sizes its team by this
// and then weighs the team's tables as usual, so it refuses only what one
// thread could not do either: the outcome of a call never depends on the
// thread count.
int team_fitting_budget(int wanted, uint64_t shared_bytes, uint64_t per_thread_bytes);

// team_fitting_budget with what the process holds now counted among the
// shared tables (its resident set under DALMEK_MAX_NATIVE_BYTES, its mapped
// size under the address-space limit), so that the team keeps the call's
// peak within the budget.
// For stages whose extra threads only add speed: their tables then come
// beside everything the call and its caller already hold.
int team_fitting_remaining_budget(int wanted, uint64_t shared_bytes, uint64_t per_thread_bytes);

// Whether `bytes` more fit the budget (at ensure_table_fits' fraction) beside
// what the process holds now; true with no budget. For optional tables.
bool fits_remaining_budget(uint64_t bytes);

// std::invalid_argument "<first> and <second> size mismatch: a vs b" when a != b.
void validate_same_size(uint64_t a, uint64_t b, const std::string& first_name,
                        const std::string& second_name);

// Resident set size of the process in bytes, 0 when it cannot be read.
uint64_t current_rss_bytes();

}  // namespace dalmek
