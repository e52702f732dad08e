// The recursive miner's search of the root lists on several threads.
//
// The extension of each root (its sub-tree) is a task, in the serial order
// of the search (the last root first). Threads take the next free task and
// search it speculatively, logging it; whichever thread finds the next task
// in order done replays its log into the heaps, or searches it live where it
// is still free or its log cannot decide. The replayed threshold is
// published after every task, so later tasks search from it. Results are the
// serial search's at every thread count; a slow thread delays only the
// replay of its own task.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <omp.h>

#include "core/memory_guard.h"
#include "core/parallel.h"
#include "mining/recursive/search_replay.h"
#include "mining/recursive/thuisl_search.h"

namespace dalmek {

namespace {

enum TaskState : int { kFree, kClaimed, kDone, kLive };

// A search that ends this soon is not worth a team: its first extensions
// run on the calling thread, and only what is left after this long is
// handed out.
constexpr int64_t kSerialStartNs = 100000;

// How far ahead of the replay, in tasks per thread, threads may take tasks:
// enough to keep every thread busy behind a slow task, few enough that the
// logs stay small and their threshold is not long out of date.
constexpr int64_t kWindowPerThread = 16;

}  // namespace

class THUIsl::TaskBoard {
public:
    // The extensions of the prepared root level from position `first` on,
    // in serial order, one task each.
    TaskBoard(THUIsl& miner, int team, const LevelView& roots, int64_t first)
        : miner_(miner),
          roots_(roots),
          tasks_(static_cast<int64_t>(roots.lists.size()) - 1 - first),
          window_(kWindowPerThread * static_cast<int64_t>(team)),
          slots_(static_cast<std::size_t>(tasks_)),
          workers_(static_cast<std::size_t>(team)),
          counts_(miner.probe_ != nullptr ? miner.probe_->extensions : unprobed_),
          replay_(miner) {
        run_.threshold.store(miner.threshold);
    }

    // Thread `thread`'s part, until every task is replayed or the search
    // stops.
    void work(int thread, Scratch& scratch) {
        uint32_t idle = 0;
        try {
            while (!run_.stop.load()) {
                drain(scratch);
                if (replayed_.load() >= tasks_) return;
                const int64_t task = claim();
                if (task < 0) {
                    wait(idle);
                    continue;
                }
                speculate(task, thread, scratch);
                slots_[static_cast<std::size_t>(task)].state.store(kDone);
            }
        } catch (const SearchStopped&) {
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // SearchProbe::speculate_first: every task logged at the starting threshold, then
    // all replayed in order.
    void speculate_then_replay(Scratch& scratch) {
        for (int64_t task = 0; task < tasks_; ++task) {
            speculate(task, 0, scratch);
            slots_[static_cast<std::size_t>(task)].state.store(kDone);
        }
        drain(scratch);
        finish();
    }

    void fail(std::exception_ptr error) {
        {
            std::lock_guard<std::mutex> lock(error_mutex_);
            if (!error_) error_ = std::move(error);
        }
        run_.stop.store(true);
    }

    // After the region: the first error, else a passed deadline.
    void finish() const {
        if (error_) std::rethrow_exception(error_);
        if (run_.timed_out.load()) throw_timeout();
    }

    // Per task, on cache lines of its own (neighbouring tasks are taken by
    // different threads): its state and its log.
    struct alignas(64) Slot {
        std::atomic<int> state{kFree};
        TaskLog log;
    };

private:
    // The logs of a thread's replayed tasks, which it frees itself: a thread
    // freeing what another allocated would contend for its arena.
    struct Worker {
        std::mutex garbage_mutex;
        std::vector<std::vector<LoggedChild>> garbage;
    };

    // The root extended by task `task`: the search extends the last root
    // first.
    std::size_t root_of(int64_t task) const {
        return static_cast<std::size_t>(tasks_ - 1 - task);
    }

    // Replays, or searches live, every task in order from the next one that
    // is done or free, unless another thread is doing so.
    void drain(Scratch& scratch) {
        while (true) {
            // Test first: waiting threads pass here all the time, and an
            // exchange would take the line from the thread that replays.
            if (replaying_.load(std::memory_order_relaxed) || replaying_.exchange(true)) return;
            int64_t next = replayed_.load();
            try {
                while (next < tasks_ && !run_.stop.load()) {
                    std::atomic<int>& state = slots_[static_cast<std::size_t>(next)].state;
                    int seen = state.load();
                    if (seen == kFree && state.compare_exchange_strong(seen, kLive)) {
                        ++counts_.live;
                        search_live(next, scratch);
                    }
                    else if (seen == kDone)
                        replay_or_search(next, scratch);
                    else
                        break;
                    replayed_.store(++next);
                    publish();
                }
            } catch (...) {
                replaying_.store(false);
                throw;
            }
            replaying_.store(false);
            // A task finished after the last look but before the release
            // would otherwise wait for a replay that nobody starts.
            if (next >= tasks_ || run_.stop.load()) return;
            const int seen = slots_[static_cast<std::size_t>(next)].state.load();
            if (seen != kDone && seen != kFree) return;
        }
    }

    // The next free task within the window ahead of the replay, or -1. A
    // root whose gate already fails at the published threshold fails at
    // every later one: its task is done with an empty log on the way.
    int64_t claim() {
        while (true) {
            int64_t task = next_claim_.load();
            const int64_t front = replayed_.load();
            if (task < front) {
                next_claim_.compare_exchange_weak(task, front);
                continue;
            }
            if (task >= tasks_ || task >= front + window_) return -1;
            if (!next_claim_.compare_exchange_weak(task, task + 1)) continue;
            Slot& slot = slots_[static_cast<std::size_t>(task)];
            int seen = kFree;
            if (!slot.state.compare_exchange_strong(seen, kClaimed)) continue;
            const UL& X = *roots_.lists[root_of(task)];
            const double T = run_.threshold.load(std::memory_order_relaxed);
            if (miner_.extends(roots_, X, T)) return task;
            slot.log.complete = true;
            slot.state.store(kDone);
        }
    }

    // Logs the task's extension; one that outgrows what the logs may hold,
    // or the memory, is left incomplete and searched live in its turn.
    void speculate(int64_t task, int thread, Scratch& scratch) {
        collect_garbage(workers_[static_cast<std::size_t>(thread)]);
        TaskLog& log = slots_[static_cast<std::size_t>(task)].log;
        log.owner = thread;
        try {
            SpecSearch search(miner_, scratch, run_);
            search.log_into(log);
            LevelView view = roots_;
            miner_.extend(search, view, root_of(task));
            log.complete = true;
        } catch (const SpecSearch::LogFull&) {
            release(log);
        } catch (const NativeMemoryError&) {
            release(log);  // the live search weighs what it needs itself
        } catch (const std::bad_alloc&) {
            release(log);
        }
    }

    void replay_or_search(int64_t task, Scratch& scratch) {
        TaskLog& log = slots_[static_cast<std::size_t>(task)].log;
        const bool complete = log.complete;
        const bool replayed = complete && replay_.run(log, roots_.lists, root_of(task));
        release(log);
        if (replayed) {
            ++counts_.replayed;
            return;
        }
        ++(complete ? counts_.undecided : counts_.incomplete);
        search_live(task, scratch);
    }

    void search_live(int64_t task, Scratch& scratch) {
        LiveSearch search(miner_, scratch, &run_.stop);
        LevelView view = roots_;
        miner_.extend(search, view, root_of(task));
        replay_.resync();
    }

    // Hands a log's nodes back to the thread that wrote them.
    void release(TaskLog& log) {
        run_.log_bytes.fetch_sub(log.bytes);
        if (log.nodes.capacity() > 0) {
            Worker& owner = workers_[static_cast<std::size_t>(log.owner)];
            std::lock_guard<std::mutex> lock(owner.garbage_mutex);
            owner.garbage.push_back(std::move(log.nodes));
        }
        log = TaskLog{};
    }

    static void collect_garbage(Worker& worker) {
        std::vector<std::vector<LoggedChild>> garbage;
        std::lock_guard<std::mutex> lock(worker.garbage_mutex);
        garbage.swap(worker.garbage);
    }

    // Called by the replaying thread after each task.
    void publish() {
        if (miner_.threshold != published_) {
            published_ = miner_.threshold;
            run_.threshold.store(published_);
        }
    }

    // Nothing to take: the task at the front is being searched elsewhere.
    static void wait(uint32_t& idle) {
        if (++idle % 64 != 0)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(20));
    }

    THUIsl& miner_;
    // Every task extends a copy: only its items slot is written, and the
    // prepared level it points to is read only.
    const LevelView roots_;
    const int64_t tasks_;
    const int64_t window_;  // how far ahead of the replay tasks are taken
    std::vector<Slot> slots_;
    std::vector<Worker> workers_;
    ParallelRun run_;
    std::atomic<int64_t> next_claim_{0};
    std::atomic<int64_t> replayed_{0};  // tasks replayed, in order
    std::atomic<bool> replaying_{false};
    // How the extensions went: into the probe's counts, if one is attached.
    SearchProbe::ExtensionCounts unprobed_;
    SearchProbe::ExtensionCounts& counts_;
    // Touched only by the thread that replays.
    Replay replay_;
    double published_ = std::numeric_limits<double>::quiet_NaN();
    std::mutex error_mutex_;
    std::exception_ptr error_;
};

void THUIsl::prepare_scratch(Scratch& scratch) const {
    scratch.gain.prepare(n_classes_);
    if (maxlen_ > 1 && projectable_) scratch.row_pos.assign(n_rows_, 0);
}

void THUIsl::search_roots(const std::vector<UL>& lists, const std::vector<int32_t>& y) {
    std::vector<const UL*> roots;
    roots.reserve(lists.size());
    for (const UL& list : lists) roots.push_back(&list);
    LiveSearch live(*this, scratch_);
    LevelView view{roots, {0}, nullptr, 0, false, y, LevelNodes{}, nullptr};
    Level level;
    if (!open_level(live, view, level)) return;
    if (speculates_first()) {
        TaskBoard board(*this, 1, view, 0);
        board.speculate_then_replay(scratch_);
        return;
    }
    if (omp_get_max_threads() <= 1) {
        extend_all(live, view);
        return;
    }
    const int64_t extensions = static_cast<int64_t>(roots.size()) - 1;
    int64_t first = 0;
    // The extension at `first` in serial order (the last root first).
    const auto extend_first = [&] {
        extend(live, view, static_cast<std::size_t>(extensions - 1 - first));
    };
    for (const int64_t start = monotonic_now_ns();
         first < extensions && monotonic_now_ns() - start < kSerialStartNs; ++first)
        extend_first();
    const int team = search_team(roots.size(), extensions - first);
    for (; first < extensions && team <= 1; ++first) extend_first();
    if (first < extensions) search_tasks(team, view, first);
}

uint64_t THUIsl::row_table_bytes() const {
    return maxlen_ > 1 && projectable_ ? static_cast<uint64_t>(n_rows_) * 2 * sizeof(int32_t) : 0;
}

// Per list of the level a thread extends: its siblings' verdicts, common
// rows, bound terms and child slots, and the bound intervals a task logs.
uint64_t THUIsl::scratch_bytes_per_list(bool logs) const {
    // siblings, common_rows, common_bound, projected_slot, kept_siblings
    uint64_t bytes = sizeof(Sibling) + 3 * sizeof(int32_t) + sizeof(double);
    // child_iutil, child_rutil, child_hash, sibling_iu, sibling_ru, the
    // class counts and the root's sibling record (the largest kind)
    if (n_classes_ <= kCountedClasses)
        bytes += 2 * sizeof(double) + sizeof(uint64_t) + 2 * sizeof(const double*) +
                 static_cast<uint64_t>(std::max(n_classes_, 0)) * sizeof(int32_t) +
                 sizeof(RootChild<kCountedClasses>);
    return bytes + (logs ? 2 * sizeof(double) : 0);
}

// The team the tasks get: the threads their work has, as many as the budget
// holds beside what the process holds and the task slots; 1 for the serial
// search, which needs neither the slots nor more than one scratch.
int THUIsl::search_team(std::size_t lists, int64_t tasks) const {
    const int wanted = loop_team(tasks, Schedule::Dynamic, 1, omp_get_max_threads());
    if (wanted <= 1) return 1;
    const uint64_t slots = checked_mul_size_t(static_cast<uint64_t>(tasks), sizeof(TaskBoard::Slot),
                                              "mining search tasks");
    const uint64_t scratch = checked_mul_size_t(static_cast<uint64_t>(lists),
                                                scratch_bytes_per_list(true), "mining search scratch");
    return team_fitting_remaining_budget(wanted, slots, scratch + row_table_bytes());
}

void THUIsl::search_tasks(int team, const LevelView& roots, int64_t first) {
    const auto tasks = static_cast<uint64_t>(roots.lists.size()) - 1 - static_cast<uint64_t>(first);
    ensure_table_fits(tasks, sizeof(TaskBoard::Slot),
                      "mining search tasks (tasks=" + std::to_string(tasks) + ")");
    const auto threads = static_cast<uint64_t>(team);
    if (projectable_)
        ensure_table_fits(threads * n_rows_, 2 * sizeof(int32_t),
                          "mining row tables (rows=" + std::to_string(n_rows_) +
                              ", threads=" + std::to_string(team) + ")");
    ensure_table_fits(checked_mul_size_t(threads, roots.lists.size(), "mining search scratch"),
                      scratch_bytes_per_list(true),
                      "mining search scratch (lists=" + std::to_string(roots.lists.size()) +
                          ", threads=" + std::to_string(team) + ")");
    std::vector<Scratch> scratches(static_cast<std::size_t>(team) - 1);
    TaskBoard board(*this, team, roots, first);
    parallel_for_team(team, team, Schedule::Static, 1, [&](int64_t, int thread) {
        if (thread == 0) {
            board.work(0, scratch_);
            return;
        }
        Scratch& scratch = scratches[static_cast<std::size_t>(thread) - 1];
        try {
            prepare_scratch(scratch);
        } catch (...) {
            board.fail(std::current_exception());
            return;
        }
        board.work(thread, scratch);
    });
    board.finish();
}

}  // namespace dalmek
