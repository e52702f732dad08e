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


@pytest.fixture
def threads(core):
    """Sets the OpenMP thread count; the count before the test comes back after it."""
    before = core.openmp_get_max_threads()
    yield core.openmp_set_num_threads
    core.openmp_set_num_threads(before)


# The EUCS pre-filter of the miners: off, at its defaults, and forced on.
EUCS_SETTINGS = {
    "off": {"DALMEK_EUCS_ENABLE": "off"},
    "default": {},
    "forced": {"DALMEK_EUCS_MIN_ITEMS": "0", "DALMEK_EUCS_MAX_DENSITY": "1"},
}
EUCS_VARS = ["DALMEK_EUCS_ENABLE", "DALMEK_EUCS_ENABLED", "DALMEK_EUCS_MIN_ITEMS",
             "DALMEK_EUCS_MAX_CELLS", "DALMEK_EUCS_MAX_DENSITY"]


@pytest.fixture
def eucs(monkeypatch):
    """eucs(name) sets the pre-filter switches to EUCS_SETTINGS[name]."""
    def use(name):
        for var in EUCS_VARS:
            monkeypatch.delenv(var, raising=False)
        for var, value in EUCS_SETTINGS[name].items():
            monkeypatch.setenv(var, value)

    return use
