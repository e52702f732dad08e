// Internals of the parallel-loop helper: how teams are sized and which
// thread numbers a loop hands out.
#include <algorithm>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "core/parallel.h"
#include "core/thread_budget.h"
#include "testing_bindings.h"

void bind_testing_parallel(py::module_& m) {
    m.def("max_team", []() { return dalmek::kMaxTeam; });
    m.def("worker_cost", []() {
        const dalmek::WorkerCost& c = dalmek::worker_cost();
        return std::make_tuple(c.stack_bytes, c.arena_bytes, c.arena_cap);
    });
    m.def("workers_fitting",
          [](uint64_t room, int64_t wanted, uint64_t stack, uint64_t arena, int64_t arenas_left) {
              return dalmek::workers_fitting(room, wanted, dalmek::WorkerCost{stack, arena, 0},
                                             arenas_left);
          },
          py::arg("room"), py::arg("wanted"), py::arg("stack"), py::arg("arena"),
          py::arg("arenas_left"));
    // The team of a region of `blocks` blocks started while another such
    // team's start still holds its reservation: (first team, second team).
    m.def("team_beside_a_starting_one", [](int wanted, int64_t blocks) {
        const dalmek::TeamStart first(wanted, blocks);
        return std::make_pair(first.team(), dalmek::region_team(wanted, blocks));
    });
    // The distinct thread numbers that ran iterations of a dynamic loop of n
    // iterations handed out `chunk` at a time, ascending.
    m.def("loop_thread_numbers", [](int64_t n, int chunk) {
        std::vector<int> seen;
        std::mutex mutex;
        dalmek::parallel_for(n, true, dalmek::Schedule::Dynamic, chunk, [&](int64_t, int t) {
            // Long enough for every started thread to take a block.
            volatile double sink = 0;
            for (int k = 0; k < 200000; ++k) sink = sink + k;
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(t);
        });
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        return seen;
    });
}
