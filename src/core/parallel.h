// The one helper that runs the module's OpenMP loops. No exception may leave a
// worker thread: the first one thrown by any iteration is kept, the remaining
// iterations are skipped, and it is rethrown on the calling thread after the
// region (so std::bad_alloc still reaches the binding as MemoryError).
//
// A region starts no more threads than its work has blocks, than kMaxTeam,
// and than the address-space limit leaves room for beside the teams other
// callers are starting (thread_budget.h); every thread of a team allocates
// its dynamic thread-local data before its first iteration; with a team of
// one the loop runs serially on the calling thread without entering the
// OpenMP runtime, so no thread count, no limit and no number of concurrent
// callers can end the process.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

#include <omp.h>

#include "core/thread_budget.h"

namespace dalmek {

enum class Schedule { Dynamic, Static };

// The blocks a loop of n iterations is handed out in: one per iteration for
// the static schedule, `chunk` iterations each for the dynamic one.
inline int64_t schedule_blocks(int64_t n, Schedule schedule, int chunk) {
    if (n <= 0) return 0;
    if (schedule == Schedule::Static) return n;
    const int64_t c = std::max(chunk, 1);
    return n / c + (n % c != 0 ? 1 : 0);
}

// The threads such a loop would run with now (the calling thread included),
// at most `wanted`. Callers that keep scratch per thread number size it by
// this and pass the same count to parallel_for_team.
inline int loop_team(int64_t n, Schedule schedule, int chunk, int wanted) {
    if (omp_in_parallel()) return 1;  // nested loops run serially
    return region_team(wanted, schedule_blocks(n, schedule, chunk));
}

// Runs body(i, thread_number) for i in [0, n) with at most `max_team`
// threads, fewer when the work or the address space calls for it; thread
// numbers stay below max_team. With a team of one the loop runs serially on
// the calling thread as thread 0. Dynamic scheduling hands out `chunk`
// iterations at a time.
template <typename Body>
void parallel_for_team(int max_team, int64_t n, Schedule schedule, int chunk, Body&& body) {
    TeamStart start(omp_in_parallel() ? 1 : max_team, schedule_blocks(n, schedule, chunk));
    if (start.team() <= 1) {
        for (int64_t i = 0; i < n; ++i) body(i, 0);
        return;
    }
    std::exception_ptr first_error;
    std::atomic<bool> failed{false};
    auto guarded = [&](int64_t i) {
        if (failed.load(std::memory_order_relaxed)) return;
        try {
            body(i, omp_get_thread_num());
        } catch (...) {
#pragma omp critical(dalmek_parallel_for_error)
            {
                if (!first_error) first_error = std::current_exception();
            }
            failed.store(true, std::memory_order_relaxed);
        }
    };
    int ran = 1;
#pragma omp parallel num_threads(start.team())
    {
        start.thread_running();
        if (omp_get_thread_num() == 0) ran = omp_get_num_threads();
        if (schedule == Schedule::Dynamic) {
#pragma omp for schedule(nonmonotonic : dynamic, chunk) nowait
            for (int64_t i = 0; i < n; ++i) guarded(i);
        } else {
#pragma omp for schedule(static) nowait
            for (int64_t i = 0; i < n; ++i) guarded(i);
        }
    }
    start.region_ended(ran);
    if (first_error) std::rethrow_exception(first_error);
}

// parallel_for_team with up to omp_get_max_threads() threads when `parallel`,
// else serially on the calling thread as thread 0.
template <typename Body>
void parallel_for(int64_t n, bool parallel, Schedule schedule, int chunk, Body&& body) {
    parallel_for_team(parallel ? omp_get_max_threads() : 1, n, schedule, chunk,
                      std::forward<Body>(body));
}

}  // namespace dalmek
