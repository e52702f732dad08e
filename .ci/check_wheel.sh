#!/usr/bin/env bash
# The pip route, as a user takes it from a clone: another interpreter is refused
# before building; in the sdist, unpacked, the README's install lines run as
# written, build the wheel with the exact flags and install it into a
# throw-away CPython 3.9 venv, where the module, imported from an unrelated
# directory, gives byte for byte what the `make` build in build/ gives, and
# the stub installed with it matches it.
# Needs `make build` first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export PIP_DISABLE_PIP_VERSION_CHECK=1
runtime_pins=$(grep -E '^(numpy|scipy|scikit-learn)==' requirements.txt)

# Runs a command with its output in a log, shown only when it fails.
quietly() {
  local log=$1; shift
  "$@" >"$log" 2>&1 || { tail -n 60 "$log"; echo "failed: $*" >&2; return 1; }
}

# The README's install lines, its one ```sh block, to run as written.
readme_install_block() {
  awk '/^```sh$/ { inside = 1; next } /^```$/ { inside = 0 } inside' "$root/README.md"
}

fresh_venv() {  # fresh_venv DIR: a CPython 3.9 venv with the pip it comes with
  "$root/.venv/bin/python" -m venv "$1"
}

# Compares the installed module's digest with that of build/, from an empty directory.
same_as_make_build() {
  local vpy=$1 out=$work/$2
  mkdir -p "$out" && cd "$out"
  local where
  where=$("$vpy" -c 'import _dalmek_core; print(_dalmek_core.__file__)')
  case $where in
    "$("$vpy" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"/*) ;;
    *) echo "module imported from $where, not from the venv" >&2; return 1 ;;
  esac
  "$vpy" "$root/.ci/module_digest.py" >installed.txt
  "$root/.venv/bin/python" "$root/.ci/module_digest.py" "$root/build" >built.txt
  cmp installed.txt built.txt
  cd "$root"
  echo "  $where: patterns and CSR for L = 1, 2, 3 identical to build/"
}

# With another pybind11 the test-only module cannot take the installed module's objects.
pybind11_pin=$(grep -o '^pybind11==[0-9.]*' requirements.txt)
grep -q "\"$pybind11_pin\"" pyproject.toml \
  || { echo "pyproject.toml does not require $pybind11_pin to build" >&2; exit 1; }

echo "== another interpreter is refused before building"
other=""
for candidate in python3.11 python3.12 python3.10 python3; do
  if "$candidate" -c 'import sys; assert sys.version_info[:2] != (3, 9)' >/dev/null 2>&1; then
    other=$candidate; break
  fi
done
if [ -z "$other" ]; then
  echo "  skipped: no interpreter other than 3.9 on this machine"
else
  "$other" -m venv "$work/other"
  if "$work/other/bin/python" -m pip install -v . >"$work/other.log" 2>&1; then
    echo "pip installed the module into $other" >&2; exit 1
  fi
  refusal=$(grep -o "Package 'dalmek-core' requires a different Python.*" "$work/other.log") \
    || { tail -n 30 "$work/other.log"; exit 1; }
  if grep -q "Configuring CMake" "$work/other.log"; then
    echo "pip configured the build before refusing $other" >&2; exit 1
  fi
  echo "  $("$work/other/bin/python" -V): $refusal"
fi

# One compile serves the whole route: the sdist is built (no compile), unpacked,
# and the README's install lines, run in it as written, build the wheel and
# install it into a throw-away venv; the environment only makes the build
# verbose, so that its compile lines can be checked.
echo "== sdist, unpacked, then the README's install lines"
fresh_venv "$work/a"
quietly "$work/build-tool.log" "$work/a/bin/python" -m pip install -r .ci/requirements.txt
quietly "$work/sdist.log" "$work/a/bin/python" -m build --sdist -o "$work/dist" .
sdist=$(ls "$work"/dist/*.tar.gz)
mkdir -p "$work/unpacked" && tar -xzf "$sdist" -C "$work/unpacked"
fresh_venv "$work/b"
install_block=$(readme_install_block)
[ -n "$install_block" ] || { echo "README.md has no sh block" >&2; exit 1; }
cd "$work"/unpacked/*/
quietly "$work/install-b.log" env PATH="$work/b/bin:$PATH" VIRTUAL_ENV="$work/b" \
  PIP_VERBOSE=1 SKBUILD_BUILD_VERBOSE=true bash -euo pipefail -c "$install_block"
cd "$root"
echo "  ran in $(basename "$sdist"), unpacked:"
sed 's/^/    /' <<<"$install_block"
grep -q "Created wheel for dalmek-core" "$work/install-b.log" \
  || { echo "pip did not build a wheel" >&2; exit 1; }
compiles=$(grep -E '/(g\+\+|c\+\+) .* -c ' "$work/install-b.log" || true)
[ -n "$compiles" ] || { echo "no compile line in the build log" >&2; exit 1; }
for flag in -O2 -ffp-contract=off; do
  if grep -v -q -- " $flag " <<<"$compiles"; then echo "a compile line lacks $flag" >&2; exit 1; fi
done
if grep -E -q -- ' (-O3|-Ofast|-ffast-math|-march=[^ ]*) ' <<<"$compiles"; then
  echo "a compile line has a flag that changes results" >&2; exit 1
fi
echo "  $(wc -l <<<"$compiles") compiles, each with -O2 and -ffp-contract=off"
quietly "$work/pins-b.log" "$work/b/bin/python" -m pip install $runtime_pins
same_as_make_build "$work/b/bin/python" from-sdist

# The wheel's stub, checked against the module beside it: stubtest for names,
# kinds and read-only properties, check_stub.py for parameters and defaults
# (pybind11 keeps them in docstrings, out of stubtest's reach), and mypy, run
# on a caller, must find it and accept the example's calls.
echo "== the installed stub against the installed module"
quietly "$work/stub-tools.log" "$work/b/bin/python" -m pip install "$(grep -E '^mypy==' .ci/requirements.txt)"
platlib=$("$work/b/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
stub=$platlib/_dalmek_core-stubs/__init__.pyi
[ -f "$stub" ] || { echo "the wheel installed no $stub" >&2; exit 1; }
mkdir -p "$work/stub" && cd "$work/stub"
quietly "$work/stubtest.log" "$work/b/bin/python" -m mypy.stubtest _dalmek_core
echo "  stubtest: $(tail -n 1 "$work/stubtest.log")"
"$work/b/bin/python" "$root/.ci/check_stub.py" "$stub"
printf 'import _dalmek_core as core\nthreads: int = core.openmp_get_max_threads()\n' >caller.py
quietly "$work/mypy.log" "$work/b/bin/python" -m mypy --strict caller.py
echo "  mypy --strict finds the stub from a caller: $(tail -n 1 "$work/mypy.log")"
quietly "$work/mypy-example.log" "$work/b/bin/python" -m mypy --ignore-missing-imports \
  "$root/examples/end_to_end.py"
echo "  mypy on examples/end_to_end.py with the stub: $(tail -n 1 "$work/mypy-example.log")"
cd "$root"
mkdir -p "$work/example" && cd "$work/example"
env -u DALMEK_BUILD_DIR "$work/b/bin/python" "$root/examples/end_to_end.py" >installed.txt
DALMEK_BUILD_DIR="$root/build" "$root/.venv/bin/python" "$root/examples/end_to_end.py" >built.txt
cmp installed.txt built.txt
cd "$root"
echo "  examples/end_to_end.py prints the same as with build/"
