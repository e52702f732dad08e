// The one helper that runs the module's OpenMP loops. No exception may leave a
// worker thread: the first one thrown by any iteration is kept, the remaining
// iterations are skipped, and it is rethrown on the calling thread after the
// region (so std::bad_alloc still reaches the binding as MemoryError).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include <omp.h>

namespace dalmek {

enum class Schedule { Dynamic, Static };

// Runs body(i, thread_number) for i in [0, n). With `parallel` false, or n
// not above `min_parallel`, the loop runs serially on the calling thread as
// thread 0. Dynamic scheduling hands out `chunk` iterations at a time.
template <typename Body>
void parallel_for(int64_t n, bool parallel, Schedule schedule, int chunk, Body&& body) {
    if (!parallel || n <= 1) {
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
    if (schedule == Schedule::Dynamic) {
#pragma omp parallel for schedule(nonmonotonic : dynamic, chunk)
        for (int64_t i = 0; i < n; ++i) guarded(i);
    } else {
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < n; ++i) guarded(i);
    }
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace dalmek
