#include "testing_bindings.h"

void bind_testing_l2(py::module_&) {}
