// A step counter of the scan's passes that tests the deadline every
// kTestSteps steps on a counter of its own.
#pragma once

#include <cstdint>

#include "core/deadline.h"

namespace dalmek {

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
