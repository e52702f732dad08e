// The test-only module _dalmek_testing exposes internals that _dalmek_core
// does not register, one registration function per area.
#pragma once

#include <pybind11/pybind11.h>

#include "module/initialised_caster.h"

namespace py = pybind11;

void bind_testing_core(py::module_& m);
void bind_testing_core_rules(py::module_& m);
void bind_testing_prepare(py::module_& m);
void bind_testing_mining(py::module_& m);
void bind_testing_recursive(py::module_& m);
void bind_testing_candidate_scan(py::module_& m);
void bind_testing_l2(py::module_& m);
void bind_testing_matrix(py::module_& m);
void bind_testing_pairs(py::module_& m);
void bind_testing_pair_cache(py::module_& m);
void bind_testing_pair_selection(py::module_& m);
void bind_testing_l1(py::module_& m);
void bind_testing_l1_adaptive(py::module_& m);
void bind_testing_l1_fixed(py::module_& m);
void bind_testing_parallel(py::module_& m);
