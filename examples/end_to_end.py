"""End-to-end example of the native core."""
import os
import sys

sys.path.insert(0, os.path.abspath(os.environ.get("DALMEK_BUILD_DIR", "build")))

import _dalmek_core as core  # noqa: E402


def main():
    print(core.__doc__)
    print("OpenMP threads:", core.openmp_get_max_threads())


if __name__ == "__main__":
    main()
