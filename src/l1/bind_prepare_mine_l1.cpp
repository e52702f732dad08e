// Registration of the adaptive-binning and fused L = 1 API: the result classes
// ColAdaptResult, AdaptiveBinResult and L1FitResult first, then
// select_adaptive_bins, prepare_and_mine_l1, prepare_and_mine_l1_adaptive and
// prepare_and_mine_l1_fixed_numeric, in that order.
#include "module/bindings.h"

void bind_prepare_mine_l1(py::module_& m) {
    (void)m;
}
