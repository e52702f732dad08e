// The EUCS pre-filter switches, read from the environment at every mining
// call: DALMEK_EUCS_ENABLE (else DALMEK_EUCS_ENABLED), DALMEK_EUCS_MIN_ITEMS,
// DALMEK_EUCS_MAX_CELLS, DALMEK_EUCS_MAX_DENSITY.
#pragma once

#include <cstdint>
#include <vector>

namespace dalmek {

// Whether the EUCS table is used for a call with H candidates. `rank` has one
// entry per item id 0 .. item count: the candidate's rank, -1 otherwise. The
// recursive miner turns the table off for a NaN density limit; the L = 2
// paths pass nan_density_enables = true and keep it on.
bool eucs_enabled_for(const std::vector<std::vector<int32_t>>& transactions,
                      const std::vector<int32_t>& rank, int64_t H, bool nan_density_enables);

// Cell of the unordered pair of ranks lo < hi in the row-major upper triangle.
inline uint64_t eucs_cell_index(uint64_t H, uint64_t lo, uint64_t hi) {
    return H * lo - lo * (lo + 1) / 2 + (hi - lo - 1);
}

}  // namespace dalmek
