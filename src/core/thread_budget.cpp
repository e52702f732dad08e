#include "core/thread_budget.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace dalmek {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
// glibc's reserve for each thread arena on 64-bit (HEAP_MAX_SIZE).
constexpr uint64_t kArenaReserve = 64 * kMiB;
// Left free for libgomp's team records and the calling thread's own needs.
constexpr uint64_t kMargin = 16 * kMiB;

// A stack size as libgomp reads OMP_STACKSIZE: a decimal number, blanks
// around it, an optional unit B, K, M or G (K when none); 0 when unset or
// malformed (libgomp then ignores the variable).
uint64_t stacksize_variable(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return 0;
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    if (!std::isdigit(static_cast<unsigned char>(*text))) return 0;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0) return 0;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    int shift = 10;
    if (*end != '\0') {
        switch (std::tolower(static_cast<unsigned char>(*end))) {
            case 'b': shift = 0; break;
            case 'k': shift = 10; break;
            case 'm': shift = 20; break;
            case 'g': shift = 30; break;
            default: return 0;
        }
        ++end;
        while (std::isspace(static_cast<unsigned char>(*end))) ++end;
        if (*end != '\0') return 0;
    }
    if (value > (~0ULL >> shift)) return 0;
    return static_cast<uint64_t>(value) << shift;
}

uint64_t page_bytes() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

// The stack of a libgomp worker with its guard page, rounded up to pages.
uint64_t worker_stack_bytes() {
    const uint64_t page = page_bytes();
    uint64_t stack = stacksize_variable("OMP_STACKSIZE");
    if (stack == 0) stack = stacksize_variable("GOMP_STACKSIZE");
    uint64_t guard = page;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        std::size_t size = 0, guard_size = 0;
        if (stack == 0 && pthread_attr_getstacksize(&attr, &size) == 0) stack = size;
        if (pthread_attr_getguardsize(&attr, &guard_size) == 0) guard = guard_size;
        pthread_attr_destroy(&attr);
    }
    if (stack == 0) stack = 8 * kMiB;  // glibc's usual default
    return (stack + guard + page - 1) / page * page;
}

// MALLOC_ARENA_MAX, else glibc.malloc.arena_max in GLIBC_TUNABLES; -1 when
// neither sets a cap.
int64_t arena_cap() {
    const char* text = std::getenv("MALLOC_ARENA_MAX");
    if (text == nullptr || !std::isdigit(static_cast<unsigned char>(*text))) {
        const char* tunables = std::getenv("GLIBC_TUNABLES");
        const char* key = "glibc.malloc.arena_max=";
        text = tunables != nullptr ? std::strstr(tunables, key) : nullptr;
        if (text == nullptr) return -1;
        text += std::strlen(key);
        if (!std::isdigit(static_cast<unsigned char>(*text))) return -1;
    }
    const unsigned long long cap = std::strtoull(text, nullptr, 10);
    return cap == 0 ? -1 : static_cast<int64_t>(std::min<unsigned long long>(cap, 1ULL << 30));
}

// Soft RLIMIT_AS; 0 when unlimited or unreadable.
uint64_t address_space_limit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<uint64_t>(limit.rlim_cur);
}

// Mapped size of the process (first field of /proc/self/statm), which is
// what RLIMIT_AS bounds; 0 when it cannot be read.
uint64_t mapped_bytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long long pages = 0;
    const int fields = std::fscanf(statm, "%llu", &pages);
    std::fclose(statm);
    return fields == 1 ? static_cast<uint64_t>(pages) * page_bytes() : 0;
}

// Workers libgomp keeps for the calling thread's next region.
thread_local int64_t pooled_workers = 0;

}  // namespace

const WorkerCost& worker_cost() {
    static const WorkerCost cost{worker_stack_bytes(), kArenaReserve, arena_cap()};
    return cost;
}

int64_t workers_fitting(uint64_t room, int64_t wanted, const WorkerCost& cost) {
    if (wanted <= 0 || room <= kMargin || cost.stack_bytes == 0) return 0;
    const uint64_t usable = (room - kMargin) / 2;
    const uint64_t each = cost.stack_bytes + cost.arena_bytes;
    uint64_t fit = usable / each;
    // Past the arena cap, a worker shares an arena and costs only its stack.
    const uint64_t capped = static_cast<uint64_t>(cost.arena_cap);
    if (cost.arena_cap >= 0 && fit >= capped)
        fit = capped + (usable - capped * each) / cost.stack_bytes;
    return static_cast<int64_t>(std::min<uint64_t>(fit, static_cast<uint64_t>(wanted)));
}

int region_team(int wanted, int64_t blocks) {
    int64_t team = std::min<int64_t>({wanted, blocks, kMaxTeam});
    if (team <= 1) return 1;
    // A team smaller than the pool would make libgomp end the surplus workers
    // and the next larger region start them again; pooled workers that find
    // no block only pass the closing barrier.
    team = std::max<int64_t>(team, std::min<int64_t>(wanted, pooled_workers + 1));
    const int64_t fresh = team - 1 - pooled_workers;
    if (fresh <= 0) return static_cast<int>(team);
    const uint64_t limit = address_space_limit();
    if (limit == 0) return static_cast<int>(team);
    // Unknown size under a limit: only the workers that already exist.
    const uint64_t mapped = mapped_bytes();
    const uint64_t room = mapped != 0 && limit > mapped ? limit - mapped : 0;
    return static_cast<int>(team - fresh + workers_fitting(room, fresh, worker_cost()));
}

void note_team_started(int team) { pooled_workers = team > 1 ? team - 1 : pooled_workers; }

}  // namespace dalmek
