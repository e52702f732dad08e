"""Registration of the augmented-pair API: order, keyword names, annotations,
defaults, result kinds and docstrings; the cache class members."""
import copy
import pickle

import numpy as np
import pytest

F64 = "typing.Annotated[numpy.typing.ArrayLike, numpy.float64]"
F32 = "typing.Annotated[numpy.typing.ArrayLike, numpy.float32]"
I64 = "typing.Annotated[numpy.typing.ArrayLike, numpy.int64]"
I32 = "typing.Annotated[numpy.typing.ArrayLike, numpy.int32]"
I8 = "typing.Annotated[numpy.typing.ArrayLike, numpy.int8]"
U8 = "typing.Annotated[numpy.typing.ArrayLike, numpy.uint8]"
NAMES = "collections.abc.Sequence[str]"
INT = "typing.SupportsInt | typing.SupportsIndex"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"

# name -> (parameters as (keyword, annotation, default or None), result, docstring)
FUNCTIONS = {
    "score_pair_candidates": (
        [("X", F64, None), ("y", I64, None), ("col_names", NAMES, None)], "list",
        "Score product/absolute-difference/sum/signed-difference pair candidates on observed "
        "source pairs with adaptive-binned IG."),
    "score_pair_candidates_bounded": (
        [("X", F64, None), ("y", I64, None), ("col_names", NAMES, None), ("top_k", INT, "-1")],
        "tuple",
        "Score pair candidates natively and return (candidates, total_candidate_count). When "
        "top_k >= 0, every candidate is still scored exactly, but only the same sorted top-k "
        "candidates are materialized as Python dictionaries."),
    "transform_pair_features": (
        [("X", F64, None), ("left_indices", I64, None), ("right_indices", I64, None),
         ("op_codes", I8, None), ("reference_values", F64, None), ("means", F64, None),
         ("scales", F64, None)],
        "numpy.typing.NDArray[numpy.float32]",
        "Generate standardized augmented pair features natively; unavailable pairs use per-pair "
        "reference values."),
    "select_interaction_information_features": (
        [("X", F64, None), ("y", I64, None), ("col_names", NAMES, None),
         ("aug_feature_size", INT, None), ("ii_partner_size", "object", "None")], "list",
        "Select source features for augmented pair generation using native "
        "interaction-information scoring."),
    "select_pair_aware_adaptive_bins": (
        [("X", F64, None), ("y", I64, None), ("col_names", NAMES, None),
         ("candidate_bins", f"collections.abc.Sequence[{INT}]", None),
         ("pair_indices", None, None), ("min_marginal_gain_ratio", FLOAT, None),
         ("pair_aware_threshold_ratio", FLOAT, None), ("pair_aware_max_bins", INT, None)], "dict",
        "Native pair-aware adaptive bin-count selection for interaction_relaxed_mining: scores "
        "candidate bin counts per column by joint information against its known best-partner "
        "column(s) instead of purely marginal information against the target."),
    "strict_topk_filter_dense": (
        [("X", F32, None), ("y", I64, None), ("discrete_mask", U8, None), ("top_k", INT, None),
         ("max_bins", INT, None)], "tuple",
        "Score dense downstream columns by IG and return scores plus a topK mask."),
    "strict_topk_filter_csc": (
        [("data", F32, None), ("indices", I32, None), ("indptr", I32, None), ("n_rows", INT, None),
         ("n_cols", INT, None), ("y", I64, None), ("discrete_mask", U8, None),
         ("top_k", INT, None), ("max_bins", INT, None)], "tuple",
        "Score final downstream CSC columns by IG and return scores plus a topK mask."),
}

CACHE_METHODS = {
    "select_interaction_information_features": (
        [("X", F64, None), ("y", I64, None), ("col_names", NAMES, None),
         ("aug_feature_size", INT, None), ("ii_partner_size", "object", "None")], "list",
        "Dataset/fold-scoped native cache for interaction-information source selection."),
    "score_pair_candidates": (
        [("X", F64, None), ("y", I64, None), ("col_names", NAMES, None), ("top_k", INT, "-1")],
        "tuple", "Dataset/fold-scoped native cache for exact bounded pair-candidate scoring."),
}

ORDER = ["score_pair_candidates", "score_pair_candidates_bounded", "transform_pair_features",
         "select_interaction_information_features", "select_pair_aware_adaptive_bins",
         "AugmentedPairCache", "strict_topk_filter_dense", "strict_topk_filter_csc"]


def split_top_level(text):
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        depth += ch in "[(" and 1 or (ch in "])" and -1 or 0)
        if ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    return parts + [tail] if tail else parts


def parse_signature(line, name):
    assert line.startswith(name + "(")
    params, result = line[len(name) + 1:].rsplit(") -> ", 1)
    parsed = []
    for param in split_top_level(params):
        keyword, rest = param.split(": ", 1)
        annotation, _, default = rest.partition(" = ")
        parsed.append((keyword, annotation, default or None))
    return parsed, result


def check_docstring(fn, name, params, result, doc, skip_self=False):
    lines = fn.__doc__.split("\n")
    assert lines[1:] == ["", doc, ""]
    got_params, got_result = parse_signature(lines[0], name)
    if skip_self:
        assert got_params[0][0] == "self"
        got_params = got_params[1:]
    assert got_result == result
    assert [p[0] for p in got_params] == [p[0] for p in params]
    for got, want in zip(got_params, params):
        assert got[2] == want[2], got
        if want[1] is not None:
            assert got[1] == want[1], got


def test_registered_last_and_in_order(core):
    public = [n for n in vars(core) if not n.startswith("_")]
    assert public[-len(ORDER):] == ORDER


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_function_docstring_keywords_and_defaults(core, name):
    check_docstring(getattr(core, name), name, *FUNCTIONS[name])


def test_cache_class_members(core):
    cls = core.AugmentedPairCache
    assert cls.__doc__ is None
    members = [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]
    # pybind11's interoperability method is added right after the constructor.
    assert members == ["__init__", "_pybind11_conduit_v1_",
                       "select_interaction_information_features", "score_pair_candidates",
                       "clear", "stats"]
    for name, spec in CACHE_METHODS.items():
        check_docstring(getattr(cls, name), name, *spec, skip_self=True)
    for name, result in [("clear", "None"), ("stats", "dict")]:
        signature = f"{name}(self: _dalmek_core.AugmentedPairCache) -> {result}\n"
        assert getattr(cls, name).__doc__ == signature


def test_cache_takes_no_arguments_and_is_not_copied(core):
    with pytest.raises(TypeError):
        core.AugmentedPairCache(1)
    cache = core.AugmentedPairCache()
    for action in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            action(cache)
    with pytest.raises(AttributeError):
        cache.extra = 1


@pytest.mark.parametrize(
    "call",
    [
        lambda core: core.score_pair_candidates_bounded([[1.0, 2.0]], [0], ["a", "b"], 1.0),
        lambda core: core.strict_topk_filter_dense([[1.0]], [0], [0], 1, 2.0),
        lambda core: core.strict_topk_filter_dense([[1.0]], [0], [0], 1, 2 ** 31),
        lambda core: core.score_pair_candidates([[1.0, 2.0]], [0], "ab"),
        lambda core: core.AugmentedPairCache().score_pair_candidates([[1.0]], [0], ["a"], 1.5),
    ],
)
def test_unconvertible_arguments_raise_type_error(core, call):
    with pytest.raises(TypeError):
        call(core)


def test_keywords_accepted(core):
    X, y, names = [[1.0, 2.0], [2.0, 1.0], [3.0, 5.0]], [0, 1, 0], ["a", "b"]
    cache = core.AugmentedPairCache()
    assert cache.score_pair_candidates(X=X, y=y, col_names=names, top_k=-1) == \
        core.score_pair_candidates_bounded(X=X, y=y, col_names=names)
    assert cache.select_interaction_information_features(
        X=X, y=y, col_names=names, aug_feature_size=2, ii_partner_size=5) == \
        core.select_interaction_information_features(X, y, names, 2, 5)


# The labels' rule, the same as the miners': a float label must be an integer
# within the int64 range; integral floats are cast.
LABEL_X = np.array([[1.0, 4.0], [2.0, 3.0], [3.0, 9.0], [4.0, 1.0], [5.0, 7.0], [6.0, 2.0]])
LABEL_Y = np.array([0, 1, 0, 1, 1, 0])
CSC = (LABEL_X.T.ravel().astype(np.float32), np.tile(np.arange(6), 2), [0, 6, 12])

LABEL_ENTRIES = {
    "score_pair_candidates": lambda core, X, y: core.score_pair_candidates(X, y, ["a", "b"]),
    "score_pair_candidates_bounded":
        lambda core, X, y: core.score_pair_candidates_bounded(X, y, ["a", "b"], 2),
    "select_interaction_information_features":
        lambda core, X, y: core.select_interaction_information_features(X, y, ["a", "b"], 2),
    "select_pair_aware_adaptive_bins": lambda core, X, y: core.select_pair_aware_adaptive_bins(
        X, y, ["a", "b"], [2, 4], [(0, 1)], 0.05, 0.9, 4),
    "strict_topk_filter_dense":
        lambda core, X, y: core.strict_topk_filter_dense(X.astype(np.float32), y, [0, 0], 1, 4),
    "strict_topk_filter_csc":
        lambda core, X, y: core.strict_topk_filter_csc(*CSC, len(X), 2, y, [0, 0], 1, 4),
    "cache.select_interaction_information_features":
        lambda core, X, y: core.AugmentedPairCache().select_interaction_information_features(
            X, y, ["a", "b"], 2),
    "cache.score_pair_candidates":
        lambda core, X, y: core.AugmentedPairCache().score_pair_candidates(X, y, ["a", "b"], 2),
}


def plain(result):
    """Arrays of a result as lists, so that results compare with ==."""
    if isinstance(result, np.ndarray):
        return result.tolist()
    if isinstance(result, (tuple, list)):
        return [plain(r) for r in result]
    return result


@pytest.mark.parametrize("entry", list(LABEL_ENTRIES))
@pytest.mark.parametrize("index, value, dtype, message", [
    (0, 0.7, np.float64, "y contains non-integer label at index 0, got 0.7"),
    (3, np.nan, np.float64, "y contains non-integer label at index 3, got nan"),
    (2, -np.inf, np.float32, "y contains non-integer label at index 2, got -inf"),
    (4, 1.5, np.float32, "y contains non-integer label at index 4, got 1.5"),
    (1, 1e300, np.float64, "y contains label outside the int64 range at index 1, got 1e+300"),
    (5, 2.0**63, np.float64,
     "y contains label outside the int64 range at index 5, got 9223372036854775808"),
])
def test_float_labels_must_be_int64_integers(core, entry, index, value, dtype, message):
    y = LABEL_Y.astype(dtype)
    y[index] = value
    for labels in (y, y.tolist()):
        with pytest.raises(ValueError) as err:
            LABEL_ENTRIES[entry](core, LABEL_X, labels)
        assert str(err.value) == message


@pytest.mark.parametrize("entry", list(LABEL_ENTRIES))
def test_integral_float_labels_equal_their_integers(core, entry):
    expected = plain(LABEL_ENTRIES[entry](core, LABEL_X, LABEL_Y))
    floats = LABEL_Y.astype(np.float64)
    floats[0] = -0.0
    for labels in (floats, floats.astype(np.float32), floats.tolist()):
        assert plain(LABEL_ENTRIES[entry](core, LABEL_X, labels)) == expected


# A refused label waits for the entry's own checks; the cache refuses it
# before its lookup, where the cast labels would find the entry of others.
@pytest.mark.parametrize("entry, message", [
    ("score_pair_candidates", "X and y row counts do not match."),
    ("score_pair_candidates_bounded", "X and y row counts do not match."),
    ("select_interaction_information_features", "X and y row counts do not match."),
    ("select_pair_aware_adaptive_bins", "X and y row counts do not match."),
    ("strict_topk_filter_dense", "y length does not match n_rows."),
    ("strict_topk_filter_csc", "y length does not match n_rows."),
    ("cache.select_interaction_information_features",
     "y contains non-integer label at index 0, got 0.5"),
    ("cache.score_pair_candidates", "y contains non-integer label at index 0, got 0.5"),
])
def test_float_labels_are_refused_after_the_other_checks(core, entry, message):
    with pytest.raises(ValueError) as err:
        LABEL_ENTRIES[entry](core, LABEL_X, [0.5] * 5)
    assert str(err.value) == message


def test_a_refused_label_leaves_the_cache_untouched(core):
    cache = core.AugmentedPairCache()
    y = LABEL_Y.tolist()
    cache.score_pair_candidates(LABEL_X, y, ["a", "b"])
    before = cache.stats()
    for bad in ([0.7] + y[1:], [0.0] * 5 + [np.nan]):
        with pytest.raises(ValueError, match="non-integer label"):
            cache.score_pair_candidates(LABEL_X, bad, ["a", "b"])
    assert cache.stats() == before
