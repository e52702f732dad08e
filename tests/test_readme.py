"""The README's statements run as written: its Python blocks as one script, in
order, and its quoted closing lines of the end-to-end example against a run of
the example."""
import os
import re
import subprocess
import sys

from conftest import BUILD_DIR

ROOT = os.path.join(os.path.dirname(__file__), "..")
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def readme_blocks(language):
    """(first line number, text) of every fenced block of that language."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    return [(text.count("\n", 0, m.start(2)) + 1, m.group(2))
            for m in FENCE.finditer(text) if m.group(1) == language]


def test_python_blocks_run_in_order():
    blocks = readme_blocks("python")
    assert blocks
    namespace = {"__name__": "readme"}
    for line, code in blocks:
        # Padding keeps README line numbers in tracebacks.
        exec(compile("\n" * (line - 1) + code, "README.md", "exec"), namespace)


def test_quoted_example_lines_are_what_the_example_prints():
    (_, quoted), = readme_blocks("text")
    env = dict(os.environ, DALMEK_BUILD_DIR=BUILD_DIR)
    done = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "end_to_end.py")],
                          env=env, capture_output=True, text=True, check=True)
    printed = done.stdout.splitlines()
    for line in quoted.splitlines():
        assert line in printed

