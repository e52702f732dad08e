#include "testing_bindings.h"

void bind_testing_mining(py::module_&) {}
