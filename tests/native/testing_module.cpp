/*
 * Builds the _dalmek_testing extension module by calling each bind_testing_* function in turn,
 * each adding its own test-only functions and classes to the one module m.
 */
#include "testing_bindings.h"

PYBIND11_MODULE(_dalmek_testing, m) {
    m.doc() = "Internals of _dalmek_core, for the test suite only.";
    bind_testing_core(m);
    bind_testing_core_rules(m);
    bind_testing_prepare(m);
    bind_testing_mining(m);
    bind_testing_recursive(m);
    bind_testing_candidate_scan(m);
    bind_testing_l2(m);
    bind_testing_matrix(m);
    bind_testing_pairs(m);
    bind_testing_pair_cache(m);
    bind_testing_pair_selection(m);
    bind_testing_l1(m);
    bind_testing_l1_adaptive(m);
    bind_testing_l1_fixed(m);
    bind_testing_parallel(m);
}
