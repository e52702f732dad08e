// Internals of the fixed-bin dense numeric L = 1 path.
#include <cstdint>

#include "l1/l1_fixed_numeric.h"
#include "testing_bindings.h"

void bind_testing_l1_fixed(py::module_& m) {
    m.def("l1_fixed_repeated_sum", &dalmek::l1_fixed_repeated_sum, py::arg("q"),
          py::arg("count"));
}
