#include "module/bindings.h"

void bind_prepare_transactions(py::module_&) {}
