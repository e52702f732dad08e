/*
 * Registers three module functions that report and set the OpenMP thread count. openmp_available
 * always returns True in this unit, which compiles against omp.h.
 */
#include <stdexcept>
#include <string>

#include <omp.h>

#include "module/bindings.h"

void bind_openmp(py::module_& m) {
    m.def("openmp_available", []() { return true; },
          "Returns True if the extension was compiled with OpenMP support.");
    m.def("openmp_get_max_threads", []() { return omp_get_max_threads(); },
          "Return the maximum number of OpenMP threads.");
    m.def(
        "openmp_set_num_threads",
        [](int n) {
            // A count below 1 becomes a ValueError here and never reaches omp_set_num_threads.
            if (n < 1) throw std::invalid_argument("Thread count must be >= 1, got " + std::to_string(n));
            omp_set_num_threads(n);
        },
        py::arg("n"), "Set the number of OpenMP threads for matrix construction.");
}
