"""Runs the randomized driver of the fused L = 1 and augmented-pair entry
points (fuzz_fused_pairs.py) at committed seeds, each in its own interpreter,
so a crash fails one test with its seed and last call instead of ending the run."""
import os
import subprocess
import sys

import pytest

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_fused_pairs.py")
SEEDS = [5, 19, 31, 47, 61, 73]
CASES = 600


def last_call(stdout):
    calls = [line for line in stdout.splitlines() if line.startswith("CALL ")]
    return calls[-1] if calls else "(none)"


@pytest.mark.parametrize("seed", SEEDS)
def test_fused_and_pair_entry_points_keep_their_promises(core, seed):
    env = dict(os.environ, DALMEK_BUILD_DIR=os.path.dirname(core.__file__))
    env = {k: v for k, v in env.items() if k == "DALMEK_BUILD_DIR" or not k.startswith("DALMEK_")}
    run = subprocess.run([sys.executable, DRIVER, str(seed), str(CASES)], env=env,
                         capture_output=True, text=True)
    broken = [line for line in run.stdout.splitlines() if line.startswith("BROKEN")]
    assert run.returncode == 0, (
        f"seed {seed}: exit status {run.returncode}; last call: {last_call(run.stdout)}\n"
        + "\n".join(broken[:10]) + "\n--- stderr tail ---\n" + run.stderr[-4000:])
    assert f"DONE seed={seed} cases={CASES}" in run.stdout
