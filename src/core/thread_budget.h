// How many threads a parallel region may start. No thread count, no
// address-space limit and no number of Python threads calling at once may end
// the process: libgomp ends it when it cannot create a thread ("Thread
// creation failed"), glibc ends it when a thread cannot allocate its dynamic
// thread-local data (the first exception a thread throws needs libstdc++'s),
// and libgomp keeps per-thread start data on the calling thread's stack, which
// a team of 100,000 overflows. So a region's team is bounded by its work, by a
// fixed ceiling and by the address space left once the room promised to other
// teams being started is taken off, down to the calling thread alone.
#pragma once

#include <atomic>
#include <cstdint>

namespace dalmek {

// No region starts more threads than this, whatever the thread count: more
// would only wait for the cores, and the start data of this many stays far
// below any thread's stack.
constexpr int kMaxTeam = 256;

// What one new worker thread adds to the address space: its stack (libgomp's
// OMP_STACKSIZE / GOMP_STACKSIZE, else the pthread default, plus a guard
// page) and, while the process may still make arenas, the heap glibc reserves
// for the arena it makes on the worker's first allocation.
struct WorkerCost {
    uint64_t stack_bytes;
    uint64_t arena_bytes;
    // The most arenas glibc makes in this process, the main one included:
    // MALLOC_ARENA_MAX or glibc.malloc.arena_max, else 8 per core (and never
    // fewer than the arena_test threshold + 1, before which glibc makes them
    // freely).
    int64_t arena_cap;
};

// Read once per process: the variables are read by libgomp and glibc at start-up.
const WorkerCost& worker_cost();

// How many new workers fit into `room` bytes of address space, at most
// `wanted`, when the process may still make `arenas_left` arenas (the first
// workers pay one each, the rest share and pay their stack only): they take
// at most half of the room (after a margin for libgomp's team records), the
// rest is left for the work itself.
int64_t workers_fitting(uint64_t room, int64_t wanted, const WorkerCost& cost,
                        int64_t arenas_left);

// Allocates the calling thread's dynamic thread-local data (this module's and
// libstdc++'s exception state) while memory is there, so that neither a team
// start nor a later throw on this thread needs a fresh allocation glibc could
// only answer by ending the process.
void prepare_calling_thread();

// The team a region of `blocks` blocks would start now from the calling
// thread, the calling thread included: at most `wanted`, `blocks` and
// kMaxTeam, and no more new workers than the address space left beside the
// room reserved for other starting teams holds; at least 1. A region of two
// or more blocks keeps the workers libgomp already pools for this thread (up
// to `wanted`), even where it has fewer blocks. Reserves nothing: callers
// size per-thread scratch by it, and TeamStart may then give fewer.
int region_team(int wanted, int64_t blocks);

// The start of one region from the calling thread. The constructor chooses
// the team as region_team does and reserves, process-wide, the room of the
// new workers it admits, so that callers starting teams at the same time
// never promise the same room twice; the reservation ends once every thread
// of the team has called thread_running() (its stack, thread-local data and
// arena then exist and are seen in the mapped size), or at the latest when
// the region ends.
class TeamStart {
public:
    TeamStart(int wanted, int64_t blocks);
    ~TeamStart();
    TeamStart(const TeamStart&) = delete;
    TeamStart& operator=(const TeamStart&) = delete;

    int team() const { return team_; }

    // Called by every thread of the team, first thing in the region: makes
    // the thread's dynamic thread-local data exist before its work can throw.
    void thread_running();

    // Called by the calling thread after the region, with the team size the
    // runtime really gave it: records the workers libgomp now pools for this
    // thread and the arenas they hold.
    void region_ended(int ran);

private:
    void release();

    int team_ = 1;
    int64_t arena_workers_ = 0;  // new workers charged an arena
    std::atomic<uint64_t> reserved_{0};
    std::atomic<int> pending_{0};
};

}  // namespace dalmek
