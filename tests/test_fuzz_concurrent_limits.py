"""Runs the randomized driver of concurrent callers under address-space
limits (fuzz_concurrent_limits.py) at committed seeds."""
import os

import pytest

from fuzz_runner import run_driver

SEEDS = [17, 29, 53]
CASES = 6


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime cannot start under an address-space limit")
@pytest.mark.parametrize("seed", SEEDS)
def test_concurrent_callers_under_limits_keep_their_promises(core, seed):
    run_driver(core, "fuzz_concurrent_limits.py", seed, CASES)
