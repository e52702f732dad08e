#include "module/bindings.h"

void bind_build_matrix(py::module_&) {}
