# `make run` and `make test` do the whole set-up on a fresh machine.
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV     := .venv
VPY      := $(VENV)/bin/python
BUILD    := build
ASAN_BUILD := build-asan
KERNELS_BUILD := build-kernels
JOBS     ?= $(shell nproc)

# python3.9 on PATH if it really runs, else the newest 3.9 under pyenv.
PYTHON39 ?= $(shell \
  if python3.9 -c 'import sys; assert sys.version_info[:2] == (3, 9)' >/dev/null 2>&1; then \
    command -v python3.9; \
  else \
    root=$${PYENV_ROOT:-$$HOME/.pyenv}; \
    ls -d $$root/versions/3.9*/bin/python3.9 2>/dev/null | sort -V | tail -n 1; \
  fi)

.PHONY: run test test-asan build kernels bench venv clean

$(VENV)/.installed: requirements.txt
	@if [ -z "$(PYTHON39)" ]; then \
	  echo "error: CPython 3.9 not found. Install python3.9 (for example 'pyenv install 3.9.18') and re-run make." >&2; \
	  exit 1; \
	fi
	$(PYTHON39) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	$(VPY) -m pip install --quiet -r requirements.txt
	touch $@

venv: $(VENV)/.installed

$(BUILD)/CMakeCache.txt: $(VENV)/.installed CMakeLists.txt
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir) >/dev/null

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The kernel library alone, configured and built without Python or pybind11.
kernels:
	cmake -S . -B $(KERNELS_BUILD) -DCMAKE_BUILD_TYPE=Release -DDALMEK_KERNELS_ONLY=ON >/dev/null
	cmake --build $(KERNELS_BUILD) -j $(JOBS)

run: build
	DALMEK_BUILD_DIR=$(BUILD) $(VPY) examples/end_to_end.py

test: build
	DALMEK_BUILD_DIR=$(BUILD) $(VPY) -m pytest -q tests

$(ASAN_BUILD)/CMakeCache.txt: $(VENV)/.installed CMakeLists.txt
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Release -DDALMEK_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir) >/dev/null

# The interpreter itself is not instrumented, so the sanitizer runtimes are preloaded.
test-asan: $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	DALMEK_BUILD_DIR=$(ASAN_BUILD) \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(VPY) -m pytest -q -p no:cacheprovider tests

bench: build
	for f in bench/bench_*.py; do DALMEK_BUILD_DIR=$(BUILD) $(VPY) $$f || exit 1; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(KERNELS_BUILD)
