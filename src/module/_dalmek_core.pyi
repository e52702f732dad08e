# Types of the extension module _dalmek_core, installed beside it by the wheel
# as the stub-only package _dalmek_core-stubs. .ci/check_wheel.sh checks them
# against the installed module (stubtest, then .ci/check_stub.py for the
# parameters and defaults).
# Names with a leading underscore exist in this file only: pybind11's base
# class and metaclass, and the result dictionaries, plain dicts at run time.
from typing import Any, Iterable, Optional, Sequence, TypedDict, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

_Int32Pair = tuple[NDArray[np.int32], NDArray[np.int32]]
_Names = Optional[Iterable[str]]
_CatColumns = Optional[Sequence[Optional[Iterable[Any]]]]

class _Pybind11Type(type): ...

class _Pybind11Object(metaclass=_Pybind11Type):
    # A class without a constructor raises TypeError "<name>: No constructor defined!".
    def __init__(self, /, *args: Any, **kwargs: Any) -> None: ...

class TransactionDataCpp(_Pybind11Object):
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(
        self,
        transactions: Sequence[Sequence[tuple[int, float]]],
        n_items: int = 0,
        item_col: Sequence[int] = [],
    ) -> None: ...
    @property
    def transactions(self) -> list[list[tuple[int, float]]]: ...
    @property
    def RIU(self) -> list[float]: ...
    @property
    def item_iu(self) -> list[float]: ...
    @property
    def item_map(self) -> dict[int, str]: ...
    @property
    def item_twu(self) -> list[float]: ...
    @property
    def item_col(self) -> list[int]: ...
    @property
    def nb_col(self) -> list[int]: ...
    @property
    def all_edges(self) -> list[list[float]]: ...
    @property
    def col_min(self) -> list[float]: ...
    @property
    def col_range(self) -> list[float]: ...
    @property
    def is_cat_v(self) -> list[bool]: ...
    @property
    def is_int_v(self) -> list[bool]: ...
    @property
    def is_precoded_v(self) -> list[bool]: ...
    @property
    def cat_categories(self) -> list[list[str]]: ...
    @property
    def bn2id(self) -> dict[int, int]: ...
    @property
    def bkey_stride(self) -> int: ...
    def riu_thresh(self, k: int) -> float: ...
    def memory_usage_bytes(self) -> int: ...

class PatternEntry(_Pybind11Object):
    @property
    def utility(self) -> float: ...
    @property
    def items(self) -> list[int]: ...
    @property
    def ig(self) -> float: ...
    def __getstate__(self) -> tuple[float, list[int], float]: ...
    def __setstate__(self, arg0: tuple[float, Sequence[int], float], /) -> None: ...

class AugmentedPatternsResult(_Pybind11Object):
    @property
    def patterns(self) -> list[PatternEntry]: ...
    @property
    def relaxed_patterns(self) -> list[PatternEntry]: ...

class ColAdaptResult(_Pybind11Object):
    @property
    def chosen_b(self) -> int: ...
    @property
    def edges(self) -> list[float]: ...
    @property
    def ig_scores(self) -> list[float]: ...

class AdaptiveBinResult(_Pybind11Object):
    @property
    def cols(self) -> list[ColAdaptResult]: ...
    @property
    def n_rows(self) -> int: ...
    @property
    def n_num_cols(self) -> int: ...
    @property
    def num_col_indices(self) -> list[int]: ...
    def get_X_codes(self) -> NDArray[np.int32]: ...
    def get_X_codes_col(self, ci: int) -> NDArray[np.int32]: ...

class L1FitResult(_Pybind11Object):
    @property
    def td(self) -> TransactionDataCpp: ...
    @property
    def patterns(self) -> list[PatternEntry]: ...
    @property
    def adaptive_cols(self) -> list[ColAdaptResult]: ...
    @property
    def adaptive_num_col_indices(self) -> list[int]: ...
    @property
    def original_feature_names(self) -> list[str]: ...
    @property
    def original_feature_scores(self) -> list[float]: ...
    def get_coo(self) -> _Int32Pair: ...
    def get_csr(self, n_rows: int, n_cols: int) -> _Int32Pair: ...

# Result dictionaries of the pair API (keys in this order; scores in bits).

_PairCandidate = TypedDict(
    "_PairCandidate",
    {
        "name": str,
        "operation": str,
        "inputs": tuple[str, str],
        "formula": str,
        "transform_ig": float,
        "transform_bin_edges": Optional[list[float]],
        "eligible_count": int,
        "eligible_rate": float,
        "missing_pair_rate": float,
        "reference_raw_value": float,
        "pair_missing_policy": str,
    },
)

class _InteractionSelection(TypedDict):
    name: str
    score: float
    interaction_score: float
    marginal_ig: float
    best_partner: Optional[str]
    mode: str
    rank: int

class _PairAwareEvidence(TypedDict):
    mode: str
    feature: str
    chosen_b: int
    score: float
    best_score: float
    best_partner: Optional[str]
    partner_bins: Optional[int]
    marginal_scores: dict[int, float]

class _PairAwareBins(TypedDict):
    chosen_b: dict[str, int]
    scores: dict[str, dict[int, float]]
    evidence: dict[str, _PairAwareEvidence]

class AugmentedPairCache(_Pybind11Object):
    def __init__(self) -> None: ...
    def select_interaction_information_features(
        self,
        X: ArrayLike,
        y: ArrayLike,
        col_names: Sequence[str],
        aug_feature_size: int,
        ii_partner_size: Optional[int] = None,
    ) -> list[_InteractionSelection]: ...
    def score_pair_candidates(
        self, X: ArrayLike, y: ArrayLike, col_names: Sequence[str], top_k: int = -1
    ) -> tuple[list[_PairCandidate], int]: ...
    def clear(self) -> None: ...
    def stats(self) -> dict[str, int]: ...

# Preparation, mining and the matrices.

def prepare_transactions(
    X_num: ArrayLike,
    y: ArrayLike,
    B: int,
    col_names: _Names,
    is_cat: ArrayLike,
    is_int: ArrayLike,
    X_cat_raw: _CatColumns,
    is_precoded: Optional[ArrayLike] = None,
    eu_pair_left: Optional[ArrayLike] = None,
    eu_pair_right: Optional[ArrayLike] = None,
) -> TransactionDataCpp: ...
def mine_patterns(
    td: TransactionDataCpp,
    ytrain: ArrayLike,
    n_cls: int,
    K: int,
    L: int,
    G: float,
    timeout_s: float = 0.0,
) -> list[PatternEntry]: ...
def mine_patterns_generic(
    td: TransactionDataCpp,
    ytrain: ArrayLike,
    n_cls: int,
    K: int,
    L: int,
    G: float,
    timeout_s: float = 0.0,
) -> list[PatternEntry]: ...
def mine_patterns_l2(
    td: TransactionDataCpp,
    ytrain: ArrayLike,
    n_cls: int,
    K: int,
    G: float,
    timeout_s: float = 0.0,
) -> list[PatternEntry]: ...
def mine_patterns_relaxed(
    td: TransactionDataCpp,
    ytrain: ArrayLike,
    n_cls: int,
    K: int,
    L: int,
    G: float,
    relaxed_cols: Sequence[int],
    timeout_s: float = 0.0,
) -> list[PatternEntry]: ...
def mine_patterns_l2_augmented_patterns(
    td: TransactionDataCpp,
    ytrain: ArrayLike,
    n_cls: int,
    K: int,
    G: float,
    relaxed_cols: Sequence[int],
    relaxed_quota: int = 0,
    timeout_s: float = 0.0,
) -> AugmentedPatternsResult: ...
def mine_patterns_l2_augmented_patterns_v2(
    td: TransactionDataCpp,
    ytrain: ArrayLike,
    n_cls: int,
    K: int,
    G: float,
    relaxed_cols: Sequence[int],
    timeout_s: float = 0.0,
) -> list[PatternEntry]: ...
def build_train_matrix(td: TransactionDataCpp, patterns: Sequence[PatternEntry]) -> _Int32Pair: ...
def build_train_matrix_csr(
    td: TransactionDataCpp, patterns: Sequence[PatternEntry]
) -> _Int32Pair: ...
def build_test_matrix(
    X_raw: ArrayLike, td: TransactionDataCpp, X_cat_raw: _CatColumns, patterns: Sequence[PatternEntry]
) -> _Int32Pair: ...
def build_test_matrix_csr(
    X_raw: ArrayLike, td: TransactionDataCpp, X_cat_raw: _CatColumns, patterns: Sequence[PatternEntry]
) -> _Int32Pair: ...

# Adaptive bins and the fused L = 1 paths (X_num an ndarray, not any array-like).

def select_adaptive_bins(
    X_num: ArrayLike,
    y: ArrayLike,
    n_cls: int,
    col_names: _Names,
    is_cat: ArrayLike,
    candidates: list[int],
    ratio: float,
    adaptive_binning_sample_frac: float = 1.0,
    adaptive_binning_sample_random_state: int = 42,
) -> AdaptiveBinResult: ...
def prepare_and_mine_l1(
    X_num: NDArray[Any],
    y: ArrayLike,
    B: int,
    col_names: _Names,
    is_cat: ArrayLike,
    is_int: ArrayLike,
    X_cat_raw: _CatColumns,
    is_precoded: Optional[ArrayLike] = None,
    K: int = 200,
    G: float = 0.0,
    timeout_s: float = 0.0,
    compute_original_scores: bool = False,
) -> L1FitResult: ...
def prepare_and_mine_l1_adaptive(
    X_num: NDArray[Any],
    y: ArrayLike,
    col_names: _Names,
    is_cat: ArrayLike,
    is_int: ArrayLike,
    X_cat_raw: _CatColumns,
    candidates: list[int],
    ratio: float,
    K: int = 200,
    G: float = 0.0,
    timeout_s: float = 0.0,
    compute_original_scores: bool = False,
    adaptive_binning_sample_frac: float = 1.0,
    adaptive_binning_sample_random_state: int = 42,
) -> L1FitResult: ...
def prepare_and_mine_l1_fixed_numeric(
    X_num: NDArray[Any],
    y: ArrayLike,
    B: int,
    col_names: _Names,
    is_int: ArrayLike,
    K: int = 200,
    G: float = 0.0,
    timeout_s: float = 0.0,
    compute_original_scores: bool = False,
) -> L1FitResult: ...

# OpenMP controls.

def openmp_available() -> bool: ...
def openmp_get_max_threads() -> int: ...
def openmp_set_num_threads(n: int) -> None: ...

# Augmented pair features and the top-k filters.

def score_pair_candidates(X: ArrayLike, y: ArrayLike, col_names: Sequence[str]) -> list[_PairCandidate]: ...
def score_pair_candidates_bounded(
    X: ArrayLike, y: ArrayLike, col_names: Sequence[str], top_k: int = -1
) -> tuple[list[_PairCandidate], int]: ...
def transform_pair_features(
    X: ArrayLike,
    left_indices: ArrayLike,
    right_indices: ArrayLike,
    op_codes: ArrayLike,
    reference_values: ArrayLike,
    means: ArrayLike,
    scales: ArrayLike,
) -> NDArray[np.float32]: ...
def select_interaction_information_features(
    X: ArrayLike,
    y: ArrayLike,
    col_names: Sequence[str],
    aug_feature_size: int,
    ii_partner_size: Optional[int] = None,
) -> list[_InteractionSelection]: ...
def select_pair_aware_adaptive_bins(
    X: ArrayLike,
    y: ArrayLike,
    col_names: Sequence[str],
    candidate_bins: Sequence[int],
    pair_indices: Sequence[tuple[int, int]],
    min_marginal_gain_ratio: float,
    pair_aware_threshold_ratio: float,
    pair_aware_max_bins: int,
) -> _PairAwareBins: ...  # {} without rows, columns or candidate_bins
def strict_topk_filter_dense(
    X: ArrayLike, y: ArrayLike, discrete_mask: ArrayLike, top_k: int, max_bins: int
) -> tuple[NDArray[np.float64], NDArray[np.uint8]]: ...
def strict_topk_filter_csc(
    data: ArrayLike,
    indices: ArrayLike,
    indptr: ArrayLike,
    n_rows: int,
    n_cols: int,
    y: ArrayLike,
    discrete_mask: ArrayLike,
    top_k: int,
    max_bins: int,
) -> tuple[NDArray[np.float64], NDArray[np.uint8]]: ...
