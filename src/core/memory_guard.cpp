/*
 * Weighs native allocations against a byte budget that is read afresh at each lookup, from the
 * environment variable or else the soft address-space limit. ensure_native_memory_available and
 * ensure_table_fits throw NativeMemoryError past budget times a fraction. The team and
 * remaining-budget helpers also count what the process already holds, read from /proc/self/statm.
 * The measure of what is held follows the budget's source: resident pages under the environment
 * budget, mapped pages under the address-space limit.
 */
#include "core/memory_guard.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <sys/resource.h>
#include <unistd.h>

namespace dalmek {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// DALMEK_MAX_NATIVE_BYTES by the strtoull rules; 0 when unset, empty, without
// leading digits or zero (all of which mean "not configured").
uint64_t budget_from_environment() {
    const char* text = std::getenv("DALMEK_MAX_NATIVE_BYTES");
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // When no digits were parsed the budget counts as unset; text after the digits is ignored, so
    // "512MB" yields 512 bytes.
    if (end == text) return 0;
    return static_cast<uint64_t>(value);
}

// Soft RLIMIT_AS; 0 when the call fails or the limit is unlimited or zero.
uint64_t budget_from_address_space_limit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<uint64_t>(limit.rlim_cur);
}

// budget * fraction truncated to an integer, saturating instead of invoking
// undefined behaviour for fractions outside [0, 1].
uint64_t allowed_bytes(uint64_t budget, double fraction) {
    const double allowed = static_cast<double>(budget) * fraction;
    // NaN and negative products fail the > test, so fractions at or below zero allow nothing.
    if (!(allowed > 0.0)) return 0;
    // The literal is 2^64 as a double; casting any double at or above it to uint64_t would be
    // undefined.
    if (allowed >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(allowed);
}

// Field `field` of /proc/self/statm (0: mapped pages, 1: resident pages) in
// bytes, 0 when it cannot be read.
uint64_t statm_bytes(int field) {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long long pages[2] = {0, 0};
    const int fields = std::fscanf(statm, "%llu %llu", &pages[0], &pages[1]);
    std::fclose(statm);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (fields != 2 || page_size <= 0) return 0;
    // For example, 25600 pages of 4096 bytes give 104857600 bytes, which is 100 MiB.
    return static_cast<uint64_t>(pages[field]) * static_cast<uint64_t>(page_size);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// What the process holds now against the budget, 0 with no budget.
uint64_t bytes_held_against_budget() {
    // The environment budget is checked first, as in native_memory_budget, so held bytes are
    // measured in the same terms as the budget in force.
    if (budget_from_environment() != 0) return statm_bytes(1);
    if (budget_from_address_space_limit() != 0) return statm_bytes(0);
    return 0;
}

}  // namespace

std::optional<uint64_t> native_memory_budget() {
    if (const uint64_t configured = budget_from_environment(); configured != 0) return configured;
    if (const uint64_t limit = budget_from_address_space_limit(); limit != 0) return limit;
    return std::nullopt;
}

uint64_t current_rss_bytes() { return statm_bytes(1); }

void ensure_native_memory_available(uint64_t requested_bytes, const std::string& context,
                                    double fraction) {
    // A zero request never throws, even when the allowance is zero.
    if (requested_bytes == 0) return;
    const std::optional<uint64_t> budget = native_memory_budget();
    if (!budget) return;
    // For example, a 1 GiB budget at fraction 0.9 allows 966367641 bytes, so a 1 GiB request
    // throws.
    if (allowed_bytes(*budget, fraction) >= requested_bytes) return;
    throw NativeMemoryError(
        "DALMEK native OOM guard: refusing allocation/request of " +
        std::to_string(requested_bytes / kMiB) + " MiB for " + context +
        " because current RSS is " + std::to_string(current_rss_bytes() / kMiB) +
        " MiB and the configured address-space budget is " + std::to_string(*budget / kMiB) +
        " MiB. Reduce n/p/topK/B, use adaptive binning/hotpath, or raise "
        "DALMEK_MAX_NATIVE_BYTES / the process memory limit.");
}

uint64_t checked_mul_size_t(uint64_t a, uint64_t b, const std::string& context) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        throw NativeMemoryError("DALMEK native memory request overflows size_t in " + context);
    return product;
}

void ensure_table_fits(uint64_t count, uint64_t entry_bytes, const std::string& context) {
    ensure_native_memory_available(checked_mul_size_t(count, entry_bytes, context), context, 0.9);
}

int team_fitting_budget(int wanted, uint64_t shared_bytes, uint64_t per_thread_bytes) {
    if (wanted <= 1) return 1;
    const std::optional<uint64_t> budget = native_memory_budget();
    if (!budget || per_thread_bytes == 0) return wanted;
    const uint64_t allowed = allowed_bytes(*budget, 0.9);
    // When the shared tables alone fill the allowance the team is one thread, and the later
    // weighing of the tables decides whether the call fails.
    if (allowed <= shared_bytes) return 1;
    // For example, allowed 900 MiB, shared 100 MiB and 200 MiB per thread give 4, so a wanted team
    // of 8 shrinks to 4.
    const uint64_t fitting = (allowed - shared_bytes) / per_thread_bytes;
    return static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(fitting, wanted)));
}

int team_fitting_remaining_budget(int wanted, uint64_t shared_bytes, uint64_t per_thread_bytes) {
    // With one thread wanted or no per-thread cost, the budget and statm are not read at all.
    if (wanted <= 1 || per_thread_bytes == 0) return std::max(wanted, 1);
    // saturating_add keeps a huge sum from wrapping into a small one that would admit more
    // threads.
    return team_fitting_budget(wanted, saturating_add(bytes_held_against_budget(), shared_bytes),
                               per_thread_bytes);
}

bool fits_remaining_budget(uint64_t bytes) {
    const std::optional<uint64_t> budget = native_memory_budget();
    return !budget ||
           saturating_add(bytes_held_against_budget(), bytes) <= allowed_bytes(*budget, 0.9);
}

void validate_same_size(uint64_t a, uint64_t b, const std::string& first_name,
                        const std::string& second_name) {
    if (a == b) return;
    throw std::invalid_argument(first_name + " and " + second_name + " size mismatch: " +
                                std::to_string(a) + " vs " + std::to_string(b));
}

}  // namespace dalmek
