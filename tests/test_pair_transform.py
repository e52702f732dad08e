import numpy as np
import pytest

OPS = {
    0: lambda a, b: a * b,
    1: lambda a, b: np.abs(a - b),
    2: lambda a, b: a + b,
    3: lambda a, b: a - b,
}


def reference_transform(X, left, right, ops, refs, means, scales):
    """Independent column-at-a-time version of the transform."""
    X = np.asarray(X, dtype=np.float64)
    out = np.empty((X.shape[0], len(left)), dtype=np.float32)
    with np.errstate(all="ignore"):
        for f, (i, j, k) in enumerate(zip(left, right, ops)):
            a, b = X[:, i], X[:, j]
            value = OPS[k](a, b)
            # |a - b| exists exactly when a - b is finite.
            available = np.isfinite(a) & np.isfinite(b) & np.isfinite(value)
            ref = refs[f] if np.isfinite(refs[f]) else (means[f] if np.isfinite(means[f]) else 0.0)
            scale = scales[f] if np.isfinite(scales[f]) and scales[f] != 0.0 else 1.0
            out[:, f] = ((np.where(available, value, ref) - means[f]) / scale).astype(np.float32)
    return out


def call(core, X, features, refs=None, means=None, scales=None):
    m = len(features)
    left = np.array([f[0] for f in features], dtype=np.int64)
    right = np.array([f[1] for f in features], dtype=np.int64)
    ops = np.array([f[2] for f in features], dtype=np.int8)
    refs = np.zeros(m) if refs is None else np.asarray(refs, dtype=np.float64)
    means = np.zeros(m) if means is None else np.asarray(means, dtype=np.float64)
    scales = np.ones(m) if scales is None else np.asarray(scales, dtype=np.float64)
    return core.transform_pair_features(X, left, right, ops, refs, means, scales)


def test_worked_example_nan_source_takes_reference(core):
    out = core.transform_pair_features([[1, 2], [np.nan, 4]], [0], [1], [0], [15.0], [15.0], [10.0])
    assert out.dtype == np.float32 and out.shape == (2, 1) and out.flags.c_contiguous
    np.testing.assert_array_equal(out, np.array([[-1.3], [0.0]], dtype=np.float32))


def test_matches_column_reference_and_single_feature_calls(core, rng):
    X = rng.normal(scale=3.0, size=(40, 4))
    X[rng.random(X.shape) < 0.1] = np.nan
    X[3, 1], X[5, 2], X[7, 0] = np.inf, -np.inf, 1e200
    X[7, 3] = 1e200  # product overflows, sum and differences do not
    X = np.asfortranarray(X)  # converted, not refused
    # Shared pairs, a reversed pair, a pair of one column with itself.
    features = [(0, 1, 0), (0, 1, 3), (1, 0, 3), (2, 2, 0), (2, 2, 1), (2, 2, 2), (2, 2, 3),
                (0, 3, 0), (0, 3, 2), (3, 1, 1), (0, 1, 1)]
    m = len(features)
    refs = np.array([1.5, np.nan, np.inf, 0.0, -2.0, np.nan, 7.0, 0.25, np.nan, 3.0, -1.0])
    means = np.array([0.5, 2.0, 1.0, np.nan, 1.0, np.nan, -3.0, 0.0, 4.0, 1.0, 0.0])
    scales = np.array([2.0, 0.0, np.nan, 1.0, np.inf, 5e-324, -4.0, 3.0, 1.0, 0.5, 7.0])
    out = call(core, X, features, refs, means, scales)
    left, right, ops = zip(*features)
    expected = reference_transform(X, left, right, ops, refs, means, scales)
    np.testing.assert_array_equal(out, expected)
    for f in range(m):
        single = call(core, X, [features[f]], refs[f:f + 1], means[f:f + 1], scales[f:f + 1])
        np.testing.assert_array_equal(out[:, f:f + 1], single)


def test_overflowing_product_takes_reference_sum_does_not(core):
    out = call(core, [[1e200, -1e200]], [(0, 1, 0), (0, 1, 2)], refs=[5.0, 5.0])
    np.testing.assert_array_equal(out, np.array([[5.0, 0.0]], dtype=np.float32))


@pytest.mark.parametrize(
    "ref, mean, scale, expected",
    [
        (15.0, 5.0, 0.0, 10.0),       # zero scale -> 1.0
        (15.0, 5.0, np.nan, 10.0),
        (15.0, 5.0, np.inf, 10.0),
        (15.0, 5.0, -np.inf, 10.0),
        (np.nan, 3.0, 2.0, 0.0),      # reference falls back to the mean
        (np.inf, 3.0, 2.0, 0.0),
        (np.nan, np.nan, 2.0, np.nan),  # then to 0.0, minus a NaN mean
        (np.nan, np.inf, 1.0, -np.inf),
    ],
)
def test_reference_and_scale_fallbacks(core, ref, mean, scale, expected):
    out = call(core, [[np.nan, 1.0]], [(0, 1, 2)], [ref], [mean], [scale])
    np.testing.assert_array_equal(out, np.array([[expected]], dtype=np.float32))


def test_nonfinite_mean_spreads_to_available_rows(core):
    out = call(core, [[1.0, 2.0]], [(0, 1, 2)], [0.0], [np.inf], [1.0])
    assert out[0, 0] == -np.inf


@pytest.mark.parametrize("n_rows, m", [(3, 0), (0, 2), (0, 0)])
def test_output_shape(core, n_rows, m):
    out = call(core, np.zeros((n_rows, 2)), [(0, 1, 0)] * m)
    assert out.shape == (n_rows, m) and out.dtype == np.float32


def test_array_likes_are_converted_with_truncation(core):
    X = [[1, 2, 3], [4, 5, 6]]
    out = core.transform_pair_features(X, [0.9], [2.7], [3.2], [0], [0], [1])
    np.testing.assert_array_equal(out, np.array([[-2.0], [-2.0]], dtype=np.float32))


def test_caller_arrays_untouched(core):
    X = np.array([[np.nan, 1.0]])
    refs = np.array([np.nan])
    scales = np.array([0.0])
    call(core, X, [(0, 1, 0)], refs, [1.0], scales)
    assert np.isnan(X[0, 0]) and np.isnan(refs[0]) and scales[0] == 0.0


@pytest.mark.parametrize(
    "features, error, message",
    [
        ([(0, 2, 0)], IndexError, "Pair index out of bounds."),     # right == n_cols
        ([(-1, 0, 0)], IndexError, "Pair index out of bounds."),
        ([(2, 0, 0)], IndexError, "Pair index out of bounds."),
        ([(0, -1, 0)], IndexError, "Pair index out of bounds."),
        ([(0, 1, -1)], ValueError, "Unknown augmented pair op code."),
        ([(0, 1, 4)], ValueError, "Unknown augmented pair op code."),
        ([(0, 7, 9)], IndexError, "Pair index out of bounds."),      # index before op code
        # The first offending feature decides.
        ([(0, 1, 9), (0, 7, 0)], ValueError, "Unknown augmented pair op code."),
        ([(0, 1, 0), (0, 7, 9)], IndexError, "Pair index out of bounds."),
    ],
)
def test_feature_checks(core, features, error, message):
    with pytest.raises(error) as info:
        call(core, np.zeros((3, 2)), features)
    assert str(info.value) == message


NOT_1D = "Pair transform metadata arrays must be 1D."


@pytest.mark.parametrize(
    "args, message",
    [
        (([1.0, 2.0], [0], [1], [0], [0.0], [0.0], [1.0]), "X must be a 2D array."),
        (([[1.0, 2.0]], [0], [1], [0], [0.0], [0.0], [[1.0]]), NOT_1D),
        (([[1.0, 2.0]], 0, [1], [0], [0.0], [0.0], [1.0]), NOT_1D),
        (([[1.0, 2.0]], [0], [1], [0], [0.0], [0.0], [1.0, 1.0]), "Array lengths do not match."),
        (([[1.0, 2.0]], [0, 0], [1], [9], [0.0], [0.0], [1.0]), "Array lengths do not match."),
    ],
)
def test_shape_checks(core, args, message):
    with pytest.raises(ValueError) as info:
        core.transform_pair_features(*args)
    assert str(info.value) == message


def test_output_is_weighed_against_the_budget(core, monkeypatch):
    # 1000 rows x 3000 features: 12 MB of output from 8 KB of rows.
    monkeypatch.setenv("DALMEK_MAX_NATIVE_BYTES", "10000000")
    m = 3000
    zeros = np.zeros(m)
    with pytest.raises(MemoryError, match="for pair transform output because"):
        core.transform_pair_features(np.ones((1000, 1)), np.zeros(m, np.int64),
                                     np.zeros(m, np.int64), np.zeros(m, np.int8), zeros, zeros,
                                     zeros + 1.0)
