#include "testing_bindings.h"

void bind_testing_core_rules(py::module_&) {}
