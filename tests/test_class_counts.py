"""Every miner counts classes over the distinct labels present: results do not
depend on the labels' values, only on their order, and tables never scale
with a label or with n_cls."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

MINERS = [
    ("mine_patterns", dict(L=1)),
    ("mine_patterns", dict(L=2)),
    ("mine_patterns", dict(L=3)),
    ("mine_patterns", dict(L=-1)),
    ("mine_patterns_generic", dict(L=2)),
    ("mine_patterns_l2", {}),
    ("mine_patterns_l2_augmented_patterns", dict(relaxed_cols=[1], relaxed_quota=3)),
    ("mine_patterns_l2_augmented_patterns_v2", dict(relaxed_cols=[1])),
    ("mine_patterns_relaxed", dict(L=2, relaxed_cols=[1])),
    ("mine_patterns_relaxed", dict(L=3, relaxed_cols=[1])),
]


def mined(core, name, td, y, n_cls, extra):
    got = getattr(core, name)(td=td, ytrain=y, n_cls=n_cls, K=12, G=0.0, **extra)
    lists = [got.patterns, got.relaxed_patterns] if hasattr(got, "patterns") else [got]
    # repr keeps every bit of the floats (and NaN == NaN).
    return [[(repr(p.utility), p.items, repr(p.ig)) for p in part] for part in lists]


@pytest.fixture(scope="module")
def prepared():
    import _dalmek_core as core

    rng = np.random.default_rng(7)
    n = 300
    y = rng.integers(0, 4, size=n)
    X = rng.normal(size=(n, 4)) + y[:, None] * np.array([0.8, -0.5, 0.3, 0.0])
    zeros = np.zeros(4, dtype=np.uint8)
    return core.prepare_transactions(X, y, 3, None, zeros, zeros, None), y


@pytest.mark.parametrize("name, extra", MINERS)
def test_sparse_labels_give_the_results_of_their_ranks(core, prepared, name, extra):
    td, y = prepared
    sparse = np.array([3, 1000, 40000, 2**20])[y]  # same order, far apart
    # Labels at or above n_cls, and negative ones, stay out of every count.
    outside = np.where(np.arange(len(y)) % 17 == 0, 2**31 - 1, sparse)
    outside[::23] = -5
    dense = np.where(outside == 2**31 - 1, 9, np.searchsorted([3, 1000, 40000, 2**20], outside))
    dense[::23] = -5
    assert mined(core, name, td, outside, 2**31 - 1, extra) == mined(core, name, td, dense, 4, extra)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime cannot start under an address-space limit")
def test_huge_labels_and_n_cls_stay_small(testing):
    # y = [0, 0, 2^29, 2^29] with n_cls = 2^31 - 1: tables sized by the label
    # would need gigabytes; under a 1.5 GB address space they must not.
    code = textwrap.dedent(
        f"""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (3 * 2**29, resource.getrlimit(resource.RLIMIT_AS)[1]))
        sys.path.insert(0, {os.path.dirname(testing.__file__)!r})
        import numpy as np
        import _dalmek_core as core
        td = core.TransactionDataCpp([[(1, 2.0), (2, 1.0)], [(1, 1.0), (3, 1.0)],
                                      [(2, 3.0), (3, 2.0)], [(2, 1.0)]])
        out = []
        for y, n_cls in (([0, 0, 2**29, 2**29], 2**31 - 1), ([0, 0, 1, 1], 2)):
            y = np.array(y)
            row = []
            for L in (1, 2, 3, -1):
                row.append([(p.utility, p.items, repr(p.ig)) for p in core.mine_patterns(td, y, n_cls, 5, L, 0.0)])
            row.append([(p.utility, p.items, repr(p.ig)) for p in core.mine_patterns_relaxed(td, y, n_cls, 5, 2, 0.0, [0])])
            r = core.mine_patterns_l2_augmented_patterns(td, y, n_cls, 5, 0.0, [0], 2)
            row.append([(p.utility, p.items, repr(p.ig)) for p in r.patterns + r.relaxed_patterns])
            out.append(row)
        assert out[0] == out[1], out
        assert any(out[0]), out
        print("ok")
        """
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("DALMEK_")}
    env["DALMEK_MAX_NATIVE_BYTES"] = str(256 * 2**20)
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-2000:]
