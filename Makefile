# Two entry points for a fresh machine: `make demo` and `make test`. Each installs what it
# needs (Debian packages through apt-get) before building.
.PHONY: demo demo-c test deps configure build build-asan build-tsan build-fuzz unit unit-asan \
        unit-tsan fuzz-smoke install-check format-check bench clean python python-test bench-python

BUILD       ?= build
BUILD_ASAN  ?= build-asan
BUILD_TSAN  ?= build-tsan
BUILD_FUZZ  ?= build-fuzz
# Parallelism of builds, test runs and fuzz runs: the machine's cores unless limited (JOBS=2).
JOBS        ?= $(shell nproc)
FUZZ_SECONDS ?= 20
DEB_PACKAGES = g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev libzstd-dev \
               clang libclang-rt-14-dev clang-format pkg-config
CMAKE_GEN   = $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)
# Our own builds treat warnings as errors; a project embedding kelva does not.
CMAKE_DEV   = -DKELVA_DEVELOPER=ON

# The Python demo: a day of readings written, queried beside numpy, plotted (Python section).
demo: deps python
	$(VENV_PY) examples/demo.py --out $(BUILD)/demo

# The C demo, on the public header alone.
demo-c: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target demo
	./$(BUILD)/demo

test: deps format-check unit unit-asan fuzz-smoke install-check python-test
	@echo "all test stages passed"

# Installs the Debian packages that are missing; needs root (as on CI) or sudo.
deps:
	@missing=""; for p in $(DEB_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi

configure:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) $(CMAKE_DEV) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

build-asan:
	cmake -S . -B $(BUILD_ASAN) $(CMAKE_GEN) $(CMAKE_DEV) -DCMAKE_BUILD_TYPE=Debug -DKELVA_SANITIZE=ON \
	  -DKELVA_BENCH=OFF -DKELVA_EXAMPLES=OFF -DKELVA_SHARED=OFF >/dev/null
	cmake --build $(BUILD_ASAN) -j $(JOBS)

# ThreadSanitizer needs a build of its own (it cannot share one with AddressSanitizer).
build-tsan:
	cmake -S . -B $(BUILD_TSAN) $(CMAKE_GEN) $(CMAKE_DEV) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKELVA_BENCH=OFF -DKELVA_EXAMPLES=OFF -DKELVA_SHARED=OFF \
	  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
	cmake --build $(BUILD_TSAN) -j $(JOBS)

build-fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) $(CMAKE_GEN) $(CMAKE_DEV) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVA_FUZZ=ON -DKELVA_SHARED=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
	cmake --build $(BUILD_FUZZ) -j $(JOBS)

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

unit-asan: build-asan
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The suite under ThreadSanitizer, or the tests whose names match TSAN_TESTS (a ctest regex:
# `make unit-tsan TSAN_TESTS=Concurrency`). Not a stage of `make test`: its build alone takes
# minutes on two cores (ARCHITECTURE.md, Threads).
TSAN_TESTS  ?= .
unit-tsan: build-tsan
	cd $(BUILD_TSAN) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

# Runs every fuzz target for FUZZ_SECONDS, JOBS at a time, starting from its corpus.
fuzz-smoke: build-fuzz
	@./fuzz/run_all.sh $(BUILD_FUZZ) $(FUZZ_SECONDS) $(JOBS)

# Installs the normal build into a scratch prefix, builds an example against it through
# find_package and through pkg-config and runs both, and checks the shared library's exports.
install-check: build
	@./tests/install_check.sh $(BUILD) $(JOBS)

format-check:
	@files=$$(git ls-files '*.cpp' '*.h' 2>/dev/null); \
	if [ -n "$$files" ]; then clang-format --dry-run --Werror $$files; fi

bench: deps build
	@for b in $(BUILD)/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_FUZZ) build-python

# ---- Python package -----------------------------------------------------------------------
# A virtual environment with the package installed by pip from this tree (scikit-build-core
# builds the extension modules; build-python/ keeps its build between installs), reinstalled
# when a source changes.
VENV        ?= .venv
PYTHON      ?= python3
VENV_PY     = $(VENV)/bin/python
PY_STAMP    = $(VENV)/.kelva-installed
PY_SOURCES := pyproject.toml CMakeLists.txt $(shell find python lib include cmake -type f \
                -not -path '*/__pycache__/*' -not -name '*_test.cpp' 2>/dev/null)

$(VENV_PY):
	$(PYTHON) -m venv $(VENV)

$(PY_STAMP): $(VENV_PY) $(PY_SOURCES)
	$(VENV_PY) -m pip install --disable-pip-version-check -q ".[test,dask]"
	@touch $@

python: $(PY_STAMP)

# pytest exits 5 when it collected no test: a failure here, like any other non-zero status.
python-test: deps python
	@$(VENV_PY) -m pytest -q -p no:cacheprovider python/tests; \
	  status=$$?; [ $$status -eq 5 ] && echo "pytest collected no tests"; exit $$status
	$(VENV_PY) -m mypy --no-incremental python/kelva examples/demo.py examples/dataset_month.py \
	  bench/python_bench.py bench/dataset_bench.py bench/query_peers.py

# Python bulk writes and per-call query overhead beside the C library on the same rows.
bench-python: deps python
	$(VENV_PY) bench/python_bench.py
