import os
import sys

import numpy as np
import pytest

BUILD_DIR = os.path.abspath(
    os.environ.get("DALMEK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
)
sys.path.insert(0, BUILD_DIR)


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


@pytest.fixture
def core():
    import _dalmek_core

    return _dalmek_core


@pytest.fixture
def testing():
    import _dalmek_testing

    return _dalmek_testing
