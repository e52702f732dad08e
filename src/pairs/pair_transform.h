// Pair feature transform: chosen pair candidates become standardised float32
// columns, one per requested feature.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace dalmek::pairs {

// Feature f combines columns left[f] and right[f] with ops[f] (0 product,
// 1 |a - b|, 2 a + b, 3 a - b); a row that cannot form it gets
// reference_values[f]; the value is then standardised by means[f] and
// scales[f]. Every array holds `count` entries.
struct PairFeatureSpec {
    const int64_t* left = nullptr;
    const int64_t* right = nullptr;
    const int8_t* ops = nullptr;
    const double* reference_values = nullptr;
    const double* means = nullptr;
    const double* scales = nullptr;
    int64_t count = 0;
};

// Per feature in order, an index below 0 or not below n_cols first
// (std::out_of_range "Pair index out of bounds."), then an op code outside
// 0 .. 3 (std::invalid_argument "Unknown augmented pair op code.").
void check_pair_features(const PairFeatureSpec& spec, int64_t n_cols);

// Weighs the n_rows x count float32 output (NativeMemoryError when it does
// not fit): rows times features can dwarf both inputs.
void weigh_pair_transform_output(int64_t n_rows, int64_t count);

// The checked features grouped by ordered source pair, so each pair is read
// and combined once per row however many features use it.
class PairTransform {
public:
    static constexpr int kOpCount = 4;

    explicit PairTransform(const PairFeatureSpec& spec);

    // Row-major n_rows x count output of the row-major n_rows x n_cols X.
    void fill(const double* X, int64_t n_rows, int64_t n_cols, float* out) const;

private:
    struct Group {
        int64_t left = 0;
        int64_t right = 0;
        std::vector<int64_t> positions;
        std::array<bool, kOpCount> needed{};
    };

    PairFeatureSpec spec_;
    std::vector<Group> groups_;
    std::vector<double> ref_;    // the reference value, else the mean, else 0
    std::vector<double> scale_;  // the scale, 1 where it is 0 or not finite
};

}  // namespace dalmek::pairs
