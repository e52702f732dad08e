// Mining deadline on the monotonic clock. Active only for a finite
// timeout_s > 0 whose deadline fits in signed 64-bit nanoseconds; otherwise
// there is no limit (a huge timeout must not wrap into an immediate stop).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace dalmek {

// Thrown when a deadline has passed, and caught by this type wherever a
// timeout ends work early; what() is the text that reaches Python.
class DeadlinePassed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The miners' timeout: their drivers keep the patterns found so far.
[[noreturn]] inline void throw_mining_timeout() { throw DeadlinePassed("mining_timeout"); }

inline int64_t monotonic_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Deadline {
public:
    Deadline() = default;
    explicit Deadline(double timeout_s) {
        if (!(timeout_s > 0.0) || !std::isfinite(timeout_s)) return;
        const double span = timeout_s * 1e9;
        // 2^63 as a double: anything at or above it does not fit in int64.
        if (span >= 9223372036854775808.0) return;
        const int64_t now = monotonic_now_ns();
        const int64_t span_ns = static_cast<int64_t>(span);
        if (span_ns > std::numeric_limits<int64_t>::max() - now) return;
        at_ns_ = now + span_ns;
        active_ = true;
    }
    bool active() const { return active_; }
    int64_t at_ns() const { return at_ns_; }
    bool passed() const { return active_ && monotonic_now_ns() >= at_ns_; }

private:
    bool active_ = false;
    int64_t at_ns_ = 0;
};

// A work counter that reads the clock only when its low 8 bits become 0
// (every 256 steps), as every miner tests its deadline.
class DeadlineTicker {
public:
    explicit DeadlineTicker(const Deadline& deadline) : deadline_(deadline) {}
    // Counts one step; true when this step's test found the deadline passed.
    bool tick() {
        if (!deadline_.active()) return false;
        ++count_;
        return (count_ & 0xFFu) == 0 && deadline_.passed();
    }
    // For steps taken elsewhere, such as rows split among threads: whether
    // the `offset`-th step from now (offset >= 1) would find the deadline
    // passed, as tick() would at that step. Reads no state that changes.
    bool passed_at(uint64_t offset) const {
        return deadline_.active() && ((count_ + offset) & 0xFFu) == 0 && deadline_.passed();
    }
    // Counts `steps` steps taken elsewhere.
    void advance(uint64_t steps) {
        if (deadline_.active()) count_ += static_cast<uint32_t>(steps);
    }

private:
    const Deadline& deadline_;
    uint32_t count_ = 0;
};

// A step counter for passes that count their steps in batches (rows of a
// block, cell additions): tests the deadline whenever the count passes a
// multiple of kTestSteps, on a counter of its own.
class StepClock {
public:
    static constexpr uint64_t kTestSteps = 256;

    explicit StepClock(const Deadline& deadline) : deadline_(deadline) {}
    // Counts `steps` (callers count at most kTestSteps at a time), testing the
    // deadline whenever the count passes a multiple of kTestSteps; throws
    // DeadlinePassed("mining_timeout") when it has passed.
    void count(uint64_t steps) {
        if (!deadline_.active()) return;
        const uint64_t before = steps_;
        steps_ += steps;
        if (before / kTestSteps != steps_ / kTestSteps && deadline_.passed())
            throw_mining_timeout();
    }
    // Any number of steps, counted kTestSteps at a time at most.
    void count_many(uint64_t steps) {
        for (; steps > kTestSteps; steps -= kTestSteps) count(kTestSteps);
        count(steps);
    }

private:
    const Deadline& deadline_;
    uint64_t steps_ = 0;
};

}  // namespace dalmek
