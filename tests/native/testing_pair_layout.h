// The count-table layouts of the augmented-pair unit by name, so that tests
// can run the dense and the sparse form on the same input.
#pragma once

#include <stdexcept>
#include <string>

#include "pairs/pair_entropy.h"

inline dalmek::pairs::TableLayout layout_named(const std::string& name) {
    using dalmek::pairs::TableLayout;
    if (name == "dense") return TableLayout::dense;
    if (name == "sparse") return TableLayout::sparse;
    if (name == "automatic") return TableLayout::automatic;
    throw std::invalid_argument("layout must be dense, sparse or automatic");
}
