"""Runs the randomized main-road driver (fuzz_main_road.py) at committed seeds,
each in its own interpreter, so a crash fails one test with its seed and last
call instead of ending the run."""
import os
import subprocess
import sys

import pytest

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_main_road.py")
SEEDS = [11, 23, 37, 41, 53, 67]
CASES = 150


def last_call(stdout):
    calls = [line for line in stdout.splitlines() if line.startswith("CALL ")]
    return calls[-1] if calls else "(none)"


@pytest.mark.parametrize("seed", SEEDS)
def test_main_road_keeps_its_promises(core, seed):
    env = dict(os.environ, DALMEK_BUILD_DIR=os.path.dirname(core.__file__))
    for key in ("DALMEK_MAX_NATIVE_BYTES", "DALMEK_EUCS_ENABLE", "DALMEK_EUCS_ENABLED",
                "DALMEK_EUCS_MIN_ITEMS", "DALMEK_EUCS_MAX_CELLS", "DALMEK_EUCS_MAX_DENSITY"):
        env.pop(key, None)
    run = subprocess.run([sys.executable, DRIVER, str(seed), str(CASES)], env=env,
                         capture_output=True, text=True)
    broken = [line for line in run.stdout.splitlines() if line.startswith("BROKEN")]
    assert run.returncode == 0, (
        f"seed {seed}: exit status {run.returncode}; last call: {last_call(run.stdout)}\n"
        + "\n".join(broken[:10]) + "\n--- stderr tail ---\n" + run.stderr[-4000:])
    assert f"DONE seed={seed} cases={CASES}" in run.stdout
