"""Runs a randomized driver for one seed in its own interpreter, so a crash
fails one test with its seed and last call instead of ending the run."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def last_call(stdout):
    calls = [line for line in stdout.splitlines() if line.startswith("CALL ")]
    return calls[-1] if calls else "(none)"


def run_driver(core, driver, seed, cases):
    """Asserts that tests/`driver` ran `cases` cases of `seed` and broke no promise."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("DALMEK_")}
    env["DALMEK_BUILD_DIR"] = os.path.dirname(core.__file__)
    run = subprocess.run([sys.executable, os.path.join(HERE, driver), str(seed), str(cases)],
                         env=env, capture_output=True, text=True)
    broken = [line for line in run.stdout.splitlines() if line.startswith("BROKEN")]
    assert run.returncode == 0, (
        f"seed {seed}: exit status {run.returncode}; last call: {last_call(run.stdout)}\n"
        + "\n".join(broken[:10]) + "\n--- stderr tail ---\n" + run.stderr[-4000:])
    assert f"DONE seed={seed} cases={cases}" in run.stdout
