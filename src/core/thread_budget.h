// How many threads a parallel region may start. No thread count and no
// address-space limit may end the process: libgomp ends it when it cannot
// create a thread ("Thread creation failed"), and it keeps per-thread start
// data on the calling thread's stack, which a team of 100,000 overflows. So a
// region's team is bounded by its work, by a fixed ceiling and by what the
// address-space limit leaves room for, down to the calling thread alone.
#pragma once

#include <cstdint>

namespace dalmek {

// No region starts more threads than this, whatever the thread count: more
// would only wait for the cores, and the start data of this many stays far
// below any thread's stack.
constexpr int kMaxTeam = 256;

// What one new worker thread adds to the address space: its stack (libgomp's
// OMP_STACKSIZE / GOMP_STACKSIZE, else the pthread default, plus a guard
// page) and the heap glibc reserves for it when it first allocates, unless
// the arena count is capped.
struct WorkerCost {
    uint64_t stack_bytes;
    uint64_t arena_bytes;
    int64_t arena_cap;  // MALLOC_ARENA_MAX or glibc.malloc.arena_max; -1 when not set
};

// Read once per process: the variables are read by libgomp and glibc at start-up.
const WorkerCost& worker_cost();

// How many new workers fit into `room` bytes of address space, at most
// `wanted`: they take at most half of the room (after a margin for libgomp's
// team records), the rest is left for the work itself.
int64_t workers_fitting(uint64_t room, int64_t wanted, const WorkerCost& cost);

// The team of a region of `blocks` blocks started from the calling thread,
// the calling thread included: at most `wanted`, `blocks` and kMaxTeam, and
// no more new workers than the address-space limit leaves room for; at
// least 1. A region of two or more blocks keeps the workers libgomp already
// pools (up to `wanted`), even where it has fewer blocks.
int region_team(int wanted, int64_t blocks);

// Records that a region ran with `team` threads from the calling thread:
// libgomp keeps team - 1 workers for that thread's next region, and those
// cost nothing new.
void note_team_started(int team);

}  // namespace dalmek
