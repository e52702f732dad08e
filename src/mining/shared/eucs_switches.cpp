/*
 * Decides, for each mining call, whether the EUCS pair table is built. It rereads the on/off
 * switch and three limits from the environment every time, and falls back to a default when a
 * value is malformed. The table is off when the switch is off, when H is at most 1 or at most the
 * minimum item count, or when the triangle's cell count exceeds the limit. Otherwise the mean
 * candidates per row, taken as a fraction of H, must not exceed the density limit; a NaN limit
 * leaves the choice to the caller's flag.
 */
#include "mining/shared/eucs_switches.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace dalmek {

namespace {

constexpr int64_t kDefaultMinItems = 32;
constexpr uint64_t kDefaultMaxCells = 6000000;
constexpr double kDefaultMaxDensity = 0.2;

// Unset, empty or any word but the six "off" words leaves the switch on. An
// empty DALMEK_EUCS_ENABLE does not fall through to DALMEK_EUCS_ENABLED.
bool switch_on() {
    const char* value = std::getenv("DALMEK_EUCS_ENABLE");
    if (value == nullptr) value = std::getenv("DALMEK_EUCS_ENABLED");
    // An empty value also counts as on.
    if (value == nullptr || *value == '\0') return true;
    std::string word(value);
    // Only ASCII capitals are folded, so the off words match in any case.
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return !(word == "0" || word == "no" || word == "off" || word == "false" ||
             word == "disable" || word == "disabled");
}

int64_t read_min_items() {
    const char* value = std::getenv("DALMEK_EUCS_MIN_ITEMS");
    if (value == nullptr || *value == '\0') return kDefaultMinItems;
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(value, &end, 10);
    // Trailing characters, overflow and negative values all give the default.
    if (end == value || errno == ERANGE || *end != '\0' || parsed < 0) return kDefaultMinItems;
    // Values of 2^31 and above also give the default, which keeps the limit within int32 range.
    return parsed < 2147483648LL ? parsed : kDefaultMinItems;
}

uint64_t read_max_cells() {
    const char* value = std::getenv("DALMEK_EUCS_MAX_CELLS");
    if (value == nullptr || *value == '\0') return kDefaultMaxCells;
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(value, &end, 10);
    // A limit of 0 turns the table off whenever the cell check is reached, since H is then at
    // least 2.
    if (end == value || errno == ERANGE || *end != '\0') return kDefaultMaxCells;
    return parsed;
}

double read_max_density() {
    const char* value = std::getenv("DALMEK_EUCS_MAX_DENSITY");
    if (value == nullptr || *value == '\0') return kDefaultMaxDensity;
    char* end = nullptr;
    const double parsed = std::strtod(value, &end);
    // strtod accepts "nan", and a NaN passes the negative check because the comparison is false,
    // reaching the NaN branch of eucs_enabled_for.
    if (end == value || *end != '\0' || parsed < 0.0) return kDefaultMaxDensity;
    return parsed;
}

// Mean number of candidates per row that holds any, divided by H; 1.0 when no
// row holds a candidate. The empty-row placeholder is not a row here.
double candidate_density(const std::vector<std::vector<int32_t>>& transactions,
                         const std::vector<int32_t>& rank, int64_t H) {
    uint64_t total = 0;
    uint64_t rows = 0;
    for (const auto& row : transactions) {
        // A row that is exactly {-1} is the empty-row placeholder.
        if (row.size() == 1 && row[0] == -1) continue;
        uint64_t k = 0;
        for (int32_t id : row)
            if (id > 0 && static_cast<std::size_t>(id) < rank.size() && rank[id] >= 0) ++k;
        if (k > 0) {
            total += k;
            ++rows;
        }
    }
    if (rows == 0) return 1.0;
    // Example: two rows holding 3 and 5 candidates with H 40 give 8 / 2 / 40 = 0.1, within the
    // default limit of 0.2.
    return static_cast<double>(total) / static_cast<double>(rows) / static_cast<double>(H);
}

}  // namespace

bool eucs_enabled_for(const std::vector<std::vector<int32_t>>& transactions,
                      const std::vector<int32_t>& rank, int64_t H, bool nan_density_enables) {
    if (!switch_on() || H <= 1) return false;
    const int64_t min_items = read_min_items();
    const uint64_t max_cells = read_max_cells();
    const double max_density = read_max_density();
    if (H <= min_items) return false;
    const double density = candidate_density(transactions, rank, H);
    // Example with the default limit: H 3464 gives 5,997,916 cells and passes, while H 3465 gives
    // 6,001,380 and turns the table off.
    const uint64_t cells = static_cast<uint64_t>(H - 1) * static_cast<uint64_t>(H) / 2;
    if (cells > max_cells) return false;
    if (std::isnan(max_density)) return nan_density_enables;
    return density <= max_density;
}

}  // namespace dalmek
