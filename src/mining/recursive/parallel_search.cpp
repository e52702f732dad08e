// The recursive miner's search of the root lists on several threads.
//
// The extension of each root (its sub-tree) is a task, in the serial order
// of the search (the last root first). Threads take the next free root and
// search it speculatively, logging it; whichever thread finds the next root
// in order done replays its logs into the heaps, or searches it live where
// it is still free or its logs cannot decide. The replayed threshold is
// published after every root, so later tasks search from it. Results are
// the serial search's at every thread count; a slow thread delays only the
// replay of its own root.
//
// A few roots' sub-trees can hold most of the search, so a task whose first
// level (its list's kept children, prepared once) holds many lists hands
// that level over (SplitLevel) and each of its lists' extensions becomes a
// task of its own with its own log, which may split again; the splitting
// task's log then points, per node of its first block, at the log of that
// node's extension (TaskLog::below). Tasks split from a root are taken
// before any later root, in serial order, and read the published threshold
// when they start, which is still no higher than the serial search's
// anywhere in the root's sub-tree. A root's replay starts once its own task
// has ended and reads each log below as its task ends (taking the task
// itself where no thread has), freeing each once read, so the logs of the
// root being replayed stay few; past it, tasks are taken only while the logs
// have room. Where a log of the root stayed incomplete, or the replay cannot
// decide, the root is searched live, as an unsplit one is; its remaining
// tasks are abandoned once the root is over.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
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

// A root's: untaken, taken, its own task ended (its replay may start, with
// tasks split from it still running), or searched live.
enum TaskState : int { kFree, kClaimed, kDone, kLive };

// A search that ends this soon is not worth a team: its first extensions
// run on the calling thread, and only what is left after this long is
// handed out.
constexpr int64_t kSerialStartNs = 100000;

// How far ahead of the replay, in roots per thread, threads may take roots:
// enough to keep every thread busy behind a slow task, few enough that the
// logs stay small and their threshold is not long out of date.
constexpr int64_t kWindowPerThread = 16;

// A task splits where its first level holds this many lists (the probe's
// speculate_first: two), tasks of lists at depths below kSplitDepth: the
// sub-tree of a level's first list is about as large as those of all its
// other lists together, so a root's sub-tree is split again below its
// largest parts; deeper, the tasks grow too small for their logs.
constexpr std::size_t kSplitLists = 8;
constexpr int32_t kSplitDepth = 2;
// Tasks split only once some task's own log has held this many nodes (the
// probe's speculate_first: from the start): where every sub-tree is small,
// as on sparse rows, the tasks' logs would cost more than they share out.
constexpr std::size_t kSplitLogNodes = std::size_t{1} << 12;

}  // namespace

class THUIsl::TaskBoard final : private Replay::Logs {
public:
    struct Slot;
    // One speculative task, with its log: the extension of one list, of the
    // root level or of a level a task split (SplitLevel).
    struct Task : TaskLog {
        Slot* slot = nullptr;    // its root's
        Task* parent = nullptr;  // the task it was split from; null for a root
        std::shared_ptr<const SplitLevel> level;  // its list's level until it ends; null: the roots
        std::size_t list = 0;  // in that level
        int32_t depth = 0;     // that level's
        bool taken = false;    // by a thread (under the slot's waiting_mutex once split off)
        std::atomic<bool> ended{false};  // its own search, and its log with it
        // Its own search and the tasks split from it that have not ended.
        std::atomic<int32_t> pending{1};
        std::vector<std::unique_ptr<Task>> subs;
    };

    // Per root, on cache lines of its own (neighbouring roots are taken by
    // different threads): its state, its task and the tasks split from it
    // that no thread has taken yet.
    struct alignas(64) Slot {
        std::atomic<int> state{kFree};
        std::atomic<int32_t> open{0};        // tasks in `waiting`
        std::atomic<bool> abandoned{false};  // a log stayed incomplete, or the root is over
        std::atomic<bool> tree_ended{false};  // its task and every task split from it
        Task task;
        std::mutex waiting_mutex;
        std::vector<Task*> waiting;  // the next in serial order last
    };

    // The extensions of the prepared root level from position `first` on,
    // in serial order, one task each; with `split_lists`, a task whose first
    // level holds that many lists, at depths below kSplitDepth, splits: from
    // the start with `split_from_start`, else once a log is large
    // (kSplitLogNodes).
    TaskBoard(THUIsl& miner, int team, const LevelView& roots, int64_t first,
              std::size_t split_lists, bool split_from_start)
        : miner_(miner),
          roots_(roots),
          tasks_(static_cast<int64_t>(roots.lists.size()) - 1 - first),
          window_(kWindowPerThread * static_cast<int64_t>(team)),
          split_lists_(split_lists),
          splitting_(split_from_start),
          slots_(static_cast<std::size_t>(tasks_)),
          workers_(static_cast<std::size_t>(team)),
          counts_(miner.probe_ != nullptr ? miner.probe_->extensions : unprobed_),
          replay_(miner) {
        run_.threshold.store(miner.threshold);
        for (int64_t task = 0; task < tasks_; ++task) {
            Slot& slot = slots_[static_cast<std::size_t>(task)];
            slot.task.slot = &slot;
            slot.task.list = root_of(task);
        }
    }

    // Thread `thread`'s part, until every root is replayed or the search
    // stops.
    void work(int thread, Scratch& scratch) {
        uint32_t idle = 0;
        try {
            while (!run_.stop.load()) {
                drain(thread, scratch);
                if (replayed_.load() >= tasks_) return;
                Task* task = claim();
                if (task == nullptr) {
                    wait(idle);
                    continue;
                }
                speculate(*task, thread, scratch);
            }
        } catch (const SearchStopped&) {
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // SearchProbe::speculate_first: every task logged at the starting
    // threshold, root by root with the tasks split from it, then all
    // replayed in order.
    void speculate_then_replay(Scratch& scratch) {
        for (Slot& slot : slots_) {
            slot.state.store(kClaimed);
            speculate(slot.task, 0, scratch);
            while (Task* sub = take_waiting(slot)) speculate(*sub, 0, scratch);
        }
        drain(0, scratch);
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
    void finish() {
        if (miner_.probe_ != nullptr) miner_.probe_->split_tasks = split_tasks_.load();
        if (error_) std::rethrow_exception(error_);
        if (run_.timed_out.load()) throw_timeout();
    }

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

    // Replays, or searches live, every root in order from the next one whose
    // task has ended or is free, unless another thread is doing so.
    void drain(int thread, Scratch& scratch) {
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
                        replay_or_search(next, thread, scratch);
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

    // The next task to search, or null: a task split from a root taken
    // before, the earliest root first and in serial order within it, else
    // the next free root within the window ahead of the replay. Past the
    // root being replayed, only while the logs have room: what they hold
    // there waits for the replay. A root whose gate already fails at the
    // published threshold fails at every later one: it is done with an
    // empty log on the way.
    Task* claim() {
        const int64_t front = replayed_.load();
        const int64_t taken = std::min(next_claim_.load(), tasks_);
        const bool room = SpecSearch::logs_have_room(run_);
        for (int64_t task = front; task < taken && (task == front || room); ++task)
            if (Task* sub = take_waiting(slots_[static_cast<std::size_t>(task)])) return sub;
        while (true) {
            int64_t task = next_claim_.load();
            const int64_t at = replayed_.load();
            if (task < at) {
                next_claim_.compare_exchange_weak(task, at);
                continue;
            }
            if (task >= tasks_ || task >= at + window_ || (task > at && !room)) return nullptr;
            if (!next_claim_.compare_exchange_weak(task, task + 1)) continue;
            Slot& slot = slots_[static_cast<std::size_t>(task)];
            int seen = kFree;
            if (!slot.state.compare_exchange_strong(seen, kClaimed)) continue;
            const UL& X = *roots_.lists[root_of(task)];
            const double T = run_.threshold.load(std::memory_order_relaxed);
            if (miner_.extends(roots_, X, T)) return &slot.task;
            slot.task.complete = true;
            end(slot.task);
        }
    }

    static Task* take_waiting(Slot& slot) {
        if (slot.open.load(std::memory_order_relaxed) == 0) return nullptr;
        std::lock_guard<std::mutex> lock(slot.waiting_mutex);
        while (!slot.waiting.empty()) {
            Task* task = slot.waiting.back();
            slot.waiting.pop_back();
            slot.open.fetch_sub(1, std::memory_order_relaxed);
            if (task->taken) continue;  // by the replay, out of turn
            task->taken = true;
            return task;
        }
        return nullptr;
    }

    // `task` itself, where no thread has taken it yet.
    static bool take(Task& task) {
        std::lock_guard<std::mutex> lock(task.slot->waiting_mutex);
        if (task.taken) return false;
        task.taken = true;
        return true;
    }

    // Logs the task's extension, which may hand its first level over to
    // tasks of their own. One that outgrows what the logs may hold, or the
    // memory, is left incomplete, and with it every task of its root, whose
    // extension is then searched live in its turn.
    void speculate(Task& task, int thread, Scratch& scratch) {
        collect_garbage(workers_[static_cast<std::size_t>(thread)]);
        Slot& slot = *task.slot;
        task.owner = thread;
        std::shared_ptr<SplitLevel> split;
        if (!slot.abandoned.load()) {
            try {
                SpecSearch search(miner_, scratch, run_);
                search.log_into(task);
                search.abandon_on(&slot.abandoned);
                if (split_lists_ > 0 && task.depth < kSplitDepth &&
                    splitting_.load(std::memory_order_relaxed))
                    search.split_into(split, task.level, task.depth, split_lists_);
                LevelView view = task.level != nullptr ? task.level->view : roots_;
                miner_.extend(search, view, task.list);
                task.complete = true;
                if (task.nodes.size() >= kSplitLogNodes)
                    splitting_.store(true, std::memory_order_relaxed);
            } catch (const SpecSearch::LogFull&) {
                abandon(task);
                splitting_.store(true, std::memory_order_relaxed);
            } catch (const NativeMemoryError&) {
                abandon(task);  // the live search weighs what it needs itself
            } catch (const std::bad_alloc&) {
                abandon(task);
            }
        }
        task.level.reset();
        if (split != nullptr && task.complete) hand_out(task, std::move(split));
        end(task);
    }

    void abandon(Task& task) {
        release(task);
        task.slot->abandoned.store(true);
    }

    // The tasks of the extensions of the split level's lists, in serial
    // order (the last list but one first).
    void hand_out(Task& task, std::shared_ptr<SplitLevel> split) {
        const std::size_t n = split->lists.size();
        task.below.assign(task.root_children, nullptr);
        task.subs.reserve(n - 1);
        for (std::size_t i = n - 1; i-- > 0;) {
            auto sub = std::make_unique<Task>();
            sub->slot = task.slot;
            sub->parent = &task;
            sub->level = split;
            sub->list = i;
            sub->depth = task.depth + 1;
            task.below[static_cast<std::size_t>(split->positions[i])] = sub.get();
            task.subs.push_back(std::move(sub));
        }
        task.pending.fetch_add(static_cast<int32_t>(n - 1));
        split_tasks_.fetch_add(static_cast<int64_t>(n - 1), std::memory_order_relaxed);
        Slot& slot = *task.slot;
        std::lock_guard<std::mutex> lock(slot.waiting_mutex);
        for (std::size_t k = task.subs.size(); k-- > 0;) slot.waiting.push_back(task.subs[k].get());
        slot.open.fetch_add(static_cast<int32_t>(n - 1));
    }

    // The task's own search has ended, and with it its log: a root can be
    // replayed from here on; the root's tasks are all over once every task
    // split from it has ended too.
    static void end(Task& task) {
        task.ended.store(true);
        if (task.parent == nullptr) task.slot->state.store(kDone);
        Task* at = &task;
        while (at->pending.fetch_sub(1) == 1) {
            if (at->parent == nullptr) {
                at->slot->tree_ended.store(true);
                return;
            }
            at = at->parent;
        }
    }

    void replay_or_search(int64_t task, int thread, Scratch& scratch) {
        Slot& slot = slots_[static_cast<std::size_t>(task)];
        replay_thread_ = thread;
        replay_scratch_ = &scratch;
        using Outcome = Replay::Outcome;
        const Outcome outcome = slot.task.complete && !slot.abandoned.load()
                                    ? replay_.run(slot.task, roots_.lists, root_of(task), *this)
                                    : Outcome::Incomplete;
        retire(slot, thread, scratch);
        if (outcome == Outcome::Replayed) {
            ++counts_.replayed;
            return;
        }
        ++(outcome == Outcome::Undecided ? counts_.undecided : counts_.incomplete);
        search_live(task, scratch);
    }

    // The replay of a split task's log waits for its task to end, searching
    // it itself where no thread has taken it, and meanwhile the root's next
    // tasks, which it reaches next.
    bool await(TaskLog& log) override {
        Task& task = static_cast<Task&>(log);
        if (!task.ended.load() && take(task))
            speculate(task, replay_thread_, *replay_scratch_);
        for (uint32_t idle = 0; !task.ended.load();) {
            if (run_.stop.load()) throw SearchStopped{};
            if (Task* next = take_waiting(*task.slot))
                speculate(*next, replay_thread_, *replay_scratch_);
            else
                wait(idle);
        }
        return task.complete;
    }

    void done(TaskLog& log) override { release(log); }

    // The root is over: the tasks of it still running stop soon, those not
    // taken end at once, and its logs are released once all have ended.
    void retire(Slot& slot, int thread, Scratch& scratch) {
        slot.abandoned.store(true);
        while (Task* sub = take_waiting(slot)) speculate(*sub, thread, scratch);
        for (uint32_t idle = 0; !slot.tree_ended.load();) {
            if (run_.stop.load()) throw SearchStopped{};
            wait(idle);
        }
        release_all(slot.task);
    }

    void search_live(int64_t task, Scratch& scratch) {
        LiveSearch search(miner_, scratch, &run_.stop);
        LevelView view = roots_;
        miner_.extend(search, view, root_of(task));
        replay_.resync();
    }

    // The logs of the task and of the tasks split from it, which have all
    // ended.
    void release_all(Task& task) {
        for (const std::unique_ptr<Task>& sub : task.subs) release_all(*sub);
        task.subs.clear();
        release(task);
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

    // Called by the replaying thread after each root.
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
    const int64_t window_;  // how far ahead of the replay roots are taken
    const std::size_t split_lists_;  // 0: no task splits
    std::atomic<bool> splitting_;    // tasks split (from the start, or once a log is large)
    std::vector<Slot> slots_;
    std::vector<Worker> workers_;
    ParallelRun run_;
    std::atomic<int64_t> next_claim_{0};
    std::atomic<int64_t> replayed_{0};  // roots replayed, in order
    std::atomic<bool> replaying_{false};
    std::atomic<int64_t> split_tasks_{0};
    // How the extensions went: into the probe's counts, if one is attached.
    SearchProbe::ExtensionCounts unprobed_;
    SearchProbe::ExtensionCounts& counts_;
    // Touched only by the thread that replays.
    Replay replay_;
    int replay_thread_ = 0;
    Scratch* replay_scratch_ = nullptr;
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
        TaskBoard board(*this, 1, view, 0, 2, true);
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
    TaskBoard board(*this, team, roots, first, kSplitLists, false);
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
