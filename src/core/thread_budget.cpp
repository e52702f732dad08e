#include "core/thread_budget.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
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

// A malloc setting: the environment variable `name` (glibc's alias), else
// `key` in GLIBC_TUNABLES, the larger where both are set; -1 when neither
// sets a value other than 0 (which glibc ignores).
int64_t malloc_setting(const char* name, const char* key) {
    int64_t value = -1;
    const auto take = [&value](const char* text) {
        if (text == nullptr || !std::isdigit(static_cast<unsigned char>(*text))) return;
        const unsigned long long v = std::strtoull(text, nullptr, 10);
        if (v != 0) value = std::max<int64_t>(value, std::min<unsigned long long>(v, 1ULL << 30));
    };
    take(std::getenv(name));
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const char* found = tunables != nullptr ? std::strstr(tunables, key) : nullptr;
    if (found != nullptr) take(found + std::strlen(key));
    return value;
}

// The cores glibc may count for its arena cap: the online ones or those the
// process may run on, whichever is more.
int64_t cores() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    const int allowed = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
    return std::max<int64_t>({online, allowed, 1});
}

// glibc makes arenas freely while it has at most arena_test of them, then
// up to arena_max, by default 8 per core on 64-bit.
int64_t glibc_arena_cap() {
    const int64_t cap = malloc_setting("MALLOC_ARENA_MAX", "glibc.malloc.arena_max=");
    if (cap > 0) return cap;
    int64_t test = malloc_setting("MALLOC_ARENA_TEST", "glibc.malloc.arena_test=");
    if (test < 0) test = 8;
    return std::max(8 * cores(), test + 1);
}

// Soft RLIMIT_AS; 0 when unlimited or unreadable.
uint64_t address_space_limit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<uint64_t>(limit.rlim_cur);
}

// Mapped size of the process (first field of /proc/self/statm), which is
// what RLIMIT_AS bounds; 0 when it cannot be read. Read without allocating,
// as the address space may be exhausted.
uint64_t mapped_bytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[64];
    const ssize_t got = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (got <= 0 || !std::isdigit(static_cast<unsigned char>(text[0]))) return 0;
    text[got] = '\0';
    return static_cast<uint64_t>(std::strtoull(text, nullptr, 10)) * page_bytes();
}

// What the process has promised to workers, shared by every calling thread.
struct Ledger {
    std::mutex mutex;
    // Room of admitted workers that are not running yet.
    uint64_t reserved = 0;
    // Live workers charged an arena of their own: each holds one, so the
    // process has at least this many besides the main one. An ended
    // worker's arena stays, but on glibc's free list, for any new thread to
    // take; it stops counting, so the count never exceeds what exists.
    int64_t arena_workers = 0;
};
Ledger ledger;

// The calling thread's libgomp pool as far as this module knows it.
struct CallerPool {
    int64_t workers = 0;        // kept for this thread's next region
    int64_t arena_workers = 0;  // of them, those charged an arena
    bool watched = false;       // its end is seen by pool_key
};
thread_local CallerPool caller_pool;

// libgomp ends a thread's pool with the thread; the key's destructor then
// stops counting the pool's arenas.
void pool_ended(void* pool) {
    auto* ended = static_cast<CallerPool*>(pool);
    std::lock_guard<std::mutex> lock(ledger.mutex);
    ledger.arena_workers -= ended->arena_workers;
    ended->arena_workers = 0;
}

pthread_key_t* pool_key() {
    static pthread_key_t key;
    static const bool created = pthread_key_create(&key, pool_ended) == 0;
    return created ? &key : nullptr;
}

// Under the ledger's lock: makes the end of the calling thread seen, or else
// stops counting its pool's arenas now (counting too few only charges more).
void watch_pool_end(CallerPool& pool) {
    if (pool.watched || pool.arena_workers == 0) return;
    pthread_key_t* key = pool_key();
    pool.watched = key != nullptr && pthread_setspecific(*key, &pool) == 0;
    if (!pool.watched) {
        ledger.arena_workers -= pool.arena_workers;
        pool.arena_workers = 0;
    }
}

// libstdc++'s exception state is dynamic thread-local data, allocated on the
// thread's first throw unless made earlier; uncaught_exceptions() makes it
// (a pure function: its result must be kept for the call to happen).
void make_exception_state() {
    volatile int in_flight = std::uncaught_exceptions();
    static_cast<void>(in_flight);
}

struct Plan {
    int team;
    int64_t admitted;  // new workers
    int64_t arenas;    // of them, those charged an arena
};

// Under the ledger's lock: the team of a region of `blocks` blocks from the
// calling thread, as region_team describes it.
Plan plan_team(int wanted, int64_t blocks, const CallerPool& pool) {
    int64_t team = std::min<int64_t>({wanted, blocks, kMaxTeam});
    if (team <= 1) return {1, 0, 0};
    // A team smaller than the pool would make libgomp end the surplus workers
    // and the next larger region start them again; pooled workers that find
    // no block only pass the closing barrier.
    team = std::max<int64_t>(team, std::min<int64_t>(wanted, pool.workers + 1));
    const int64_t fresh = team - 1 - pool.workers;
    if (fresh <= 0) return {static_cast<int>(team), 0, 0};
    const WorkerCost& cost = worker_cost();
    const int64_t arenas_left = std::max<int64_t>(0, cost.arena_cap - 1 - ledger.arena_workers);
    int64_t admitted = fresh;
    if (const uint64_t limit = address_space_limit(); limit != 0) {
        // Unknown size under a limit: only the workers that already exist.
        const uint64_t mapped = mapped_bytes();
        const uint64_t taken = mapped + ledger.reserved;
        const uint64_t room = mapped != 0 && limit > taken ? limit - taken : 0;
        admitted = workers_fitting(room, fresh, cost, arenas_left);
    }
    return {static_cast<int>(team - fresh + admitted), admitted, std::min(admitted, arenas_left)};
}

}  // namespace

const WorkerCost& worker_cost() {
    static const WorkerCost cost{worker_stack_bytes(), kArenaReserve, glibc_arena_cap()};
    return cost;
}

int64_t workers_fitting(uint64_t room, int64_t wanted, const WorkerCost& cost,
                        int64_t arenas_left) {
    if (wanted <= 0 || room <= kMargin || cost.stack_bytes == 0) return 0;
    const uint64_t usable = (room - kMargin) / 2;
    const uint64_t each = cost.stack_bytes + cost.arena_bytes;
    uint64_t fit = usable / each;
    // Once the process can make no more arenas, a worker costs only its stack.
    const uint64_t arenas = static_cast<uint64_t>(std::max<int64_t>(arenas_left, 0));
    if (fit >= arenas) fit = arenas + (usable - arenas * each) / cost.stack_bytes;
    return static_cast<int64_t>(std::min<uint64_t>(fit, static_cast<uint64_t>(wanted)));
}

void prepare_calling_thread() {
    CallerPool* volatile pool = &caller_pool;
    static_cast<void>(pool);
    make_exception_state();
}

int region_team(int wanted, int64_t blocks) {
    if (std::min<int64_t>(wanted, blocks) <= 1) return 1;
    std::lock_guard<std::mutex> lock(ledger.mutex);
    return plan_team(wanted, blocks, caller_pool).team;
}

TeamStart::TeamStart(int wanted, int64_t blocks) {
    if (std::min<int64_t>(wanted, blocks) <= 1) return;
    prepare_calling_thread();
    const WorkerCost& cost = worker_cost();
    std::lock_guard<std::mutex> lock(ledger.mutex);
    const Plan plan = plan_team(wanted, blocks, caller_pool);
    const uint64_t bytes = static_cast<uint64_t>(plan.admitted) * cost.stack_bytes +
                           static_cast<uint64_t>(plan.arenas) * cost.arena_bytes;
    team_ = plan.team;
    arena_workers_ = plan.arenas;
    ledger.reserved += bytes;
    ledger.arena_workers += plan.arenas;
    reserved_.store(bytes);
    pending_.store(team_);
}

TeamStart::~TeamStart() {
    release();
    if (arena_workers_ == 0) return;
    // No region ran: the charged workers were never started.
    std::lock_guard<std::mutex> lock(ledger.mutex);
    ledger.arena_workers -= arena_workers_;
}

void TeamStart::release() {
    const uint64_t bytes = reserved_.exchange(0);
    if (bytes == 0) return;
    std::lock_guard<std::mutex> lock(ledger.mutex);
    ledger.reserved -= bytes;
}

void TeamStart::thread_running() {
    // Made here, on the room reserved for this worker (its first allocation
    // also makes its arena), rather than by its first throw, when memory may
    // be gone and glibc's only answer is to end the process.
    make_exception_state();
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) release();
}

void TeamStart::region_ended(int ran) {
    release();
    CallerPool& pool = caller_pool;
    const int64_t workers = std::max(ran, 1) - 1;
    std::lock_guard<std::mutex> lock(ledger.mutex);
    // A smaller team ended the surplus workers: count as many fewer arenas
    // as may have gone. New workers the runtime did not start hold none.
    const int64_t ended = std::min(std::max<int64_t>(pool.workers - workers, 0), pool.arena_workers);
    const int64_t started = std::min(std::max<int64_t>(workers - pool.workers, 0), arena_workers_);
    ledger.arena_workers -= ended + (arena_workers_ - started);
    pool.arena_workers += started - ended;
    pool.workers = workers;
    arena_workers_ = 0;
    watch_pool_end(pool);
}

}  // namespace dalmek
