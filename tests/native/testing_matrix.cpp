#include "testing_bindings.h"

void bind_testing_matrix(py::module_&) {}
