"""Runs the randomized driver of the fused L = 1 and augmented-pair entry
points (fuzz_fused_pairs.py) at committed seeds."""
import pytest

from fuzz_runner import run_driver

SEEDS = [5, 19, 31, 47, 61, 73]
CASES = 600


@pytest.mark.parametrize("seed", SEEDS)
def test_fused_and_pair_entry_points_keep_their_promises(core, seed):
    run_driver(core, "fuzz_fused_pairs.py", seed, CASES)
