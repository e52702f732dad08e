"""Runs the randomized main-road driver (fuzz_main_road.py) at committed seeds."""
import pytest

from fuzz_runner import run_driver

SEEDS = [11, 23, 37, 41, 53, 67]
CASES = 150


@pytest.mark.parametrize("seed", SEEDS)
def test_main_road_keeps_its_promises(core, seed):
    run_driver(core, "fuzz_main_road.py", seed, CASES)
