// Internals of adaptive bin selection: the row sampler on given labels.
#include <cstdint>
#include <vector>

#include <pybind11/stl.h>

#include "l1/adaptive_sample.h"
#include "testing_bindings.h"

void bind_testing_l1_adaptive(py::module_& m) {
    m.def("stratified_adaptive_rows", &dalmek::stratified_adaptive_rows, py::arg("labels"),
          py::arg("n_cls"), py::arg("frac"), py::arg("seed"));
}
