#include "testing_bindings.h"

void bind_testing_prepare(py::module_&) {}
