// The miners' tables indexed by item id or by candidate rank: their length
// comes from the largest item id of the record, which comes from caller
// input, so each is weighed by the memory guard before it is allocated.
#pragma once

#include <cstdint>
#include <string>

#include "core/memory_guard.h"

namespace dalmek {

// Tables with one entry per item id 0 .. n_items.
inline void guard_item_tables(uint64_t n_items, uint64_t bytes_per_id) {
    ensure_table_fits(n_items + 1, bytes_per_id,
                      "mining per-item tables (items=" + std::to_string(n_items) + ")");
}

// Tables with one entry per candidate.
inline void guard_candidate_tables(uint64_t candidates, uint64_t bytes_per_candidate) {
    ensure_table_fits(candidates, bytes_per_candidate,
                      "mining candidate tables (candidates=" + std::to_string(candidates) + ")");
}

// The triangular EUCS table of `cells` cells of `bytes_per_cell` bytes.
inline void guard_eucs_table(uint64_t cells, uint64_t bytes_per_cell) {
    ensure_table_fits(cells, bytes_per_cell,
                      "mining EUCS table (cells=" + std::to_string(cells) + ")");
}

}  // namespace dalmek
