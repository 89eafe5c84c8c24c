# Build, test and serve tolvane. `make test` and `make run` install what is missing first.
BUILD ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
# How long `make fuzz` runs each fuzz target, in seconds; FUZZ_TARGETS="json cron" runs only those.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
JOBS ?= $(shell nproc)
PY := /usr/bin/python3
CMAKE_FLAGS ?=
# Release: the module without debug information. `make build BUILD_TYPE=RelWithDebInfo` (or Debug)
# builds one with it.
BUILD_TYPE ?= Release
# The sanitizer build: no optimisation, line tables only (-g1: enough for the sanitizers' stack
# traces), a unity build (several .cpp files per compiler run).
ASAN_CMAKE := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DTOLVANE_SANITIZE=ON -DTOLVANE_PYTHON=OFF

.PHONY: deps build test test-unit test-py test-sanitize test-openapi test-mcp bench fuzz run clean

deps:
	@tools/install-deps

# The module and the libraries it is made of (not the C++ test programs: see test-unit), and the
# package's compiled bytecode: every engine process imports the package, and where Python may not
# write bytecode itself (PYTHONDONTWRITEBYTECODE) each one would compile it again.
build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target _core
	@$(PY) -m compileall -q python/tolvane

# The C++ tests on the normal build (`make test` runs them under the sanitizers instead).
test-unit: build
	@cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure --timeout 600 -j $(JOBS)

# The Python tests against the normal build's module. The schedule oracle drives the core test
# program of the sanitizer build when there is one.
test-py: build
	PYTHONPATH=python $(if $(wildcard $(ASAN_BUILD)/test_core),TOLVANE_TEST_CORE=$(ASAN_BUILD)/test_core) \
	  $(PY) -m pytest -q tests/py

# The served API document through an OpenAPI 3.1 validator, and real answers through its schemas.
# The samples come from the C++ test program: `make test` passes the sanitizer build's, which it
# has just built; on its own this target builds the normal build's.
OPENAPI_TEST_SERVER ?=
test-openapi: build
	@$(if $(OPENAPI_TEST_SERVER),true,cmake --build $(BUILD) -j $(JOBS) --target test_server)
	TOLVANE_OPENAPI_OUT=$(CURDIR)/$(BUILD)/openapi-samples.json $(or $(OPENAPI_TEST_SERVER),$(BUILD)/test_server) --gtest_filter='OpenApiSamples*'
	cd tests/openapi && npm ci --no-audit --no-fund --silent && node check.mjs $(CURDIR)/$(BUILD)/openapi-samples.json

# The MCP endpoint through the official MCP client (node), against a real server with real engines.
test-mcp: build
	cd tests/mcp && npm ci --no-audit --no-fund --silent
	PYTHONPATH=python $(PY) -m pytest -q tests/mcp

# The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer. Should the unity build fail
# (two files of one batch defining the same file-local name: list one of them in
# tolvane_unity_alone in CMakeLists.txt), the files are built one by one instead.
test-sanitize: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja $(ASAN_CMAKE) -DCMAKE_UNITY_BUILD=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) || { \
	  echo "tolvane: the unity build failed; building file by file (slower). A clash? See tolvane_unity_alone in CMakeLists.txt." >&2; \
	  cmake -S . -B $(ASAN_BUILD) -DCMAKE_UNITY_BUILD=OFF >/dev/null && cmake --build $(ASAN_BUILD) -j $(JOBS); }
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure --timeout 600 -j $(JOBS)

# Everything: the C++ tests once, under the sanitizers, then the Python tests against the normal
# build (the sanitizer build has no Python module), then the API document checks.
test: test-sanitize
	@$(MAKE) --no-print-directory test-py
	@$(MAKE) --no-print-directory test-openapi OPENAPI_TEST_SERVER=$(ASAN_BUILD)/test_server
	@$(MAKE) --no-print-directory test-mcp

# The C++ benchmarks, then the three through real engine processes (end to end, run creation
# while engines work, and the memory of task results; they need the Release module that `build`
# makes).
bench: build
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BENCH=ON -DTOLVANE_PYTHON=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true
	@echo "== bench/engine_e2e_bench.py" && PYTHONPATH=$(CURDIR)/python $(PY) bench/engine_e2e_bench.py
	@echo "== bench/run_create_bench.py" && PYTHONPATH=$(CURDIR)/python $(PY) bench/run_create_bench.py
	@echo "== bench/task_results_bench.py" && PYTHONPATH=$(CURDIR)/python $(PY) bench/task_results_bench.py
	@echo "== bench/waiting_runs_bench.py" && PYTHONPATH=$(CURDIR)/python $(PY) bench/waiting_runs_bench.py

# The fuzz targets of tests/fuzz/: every library and harness built with clang, libFuzzer's coverage
# and the two sanitizers in a build of their own, then each target run for FUZZ_SECONDS (see
# tests/fuzz/run for where the grown corpus and the findings go). `make test` replays the
# committed inputs instead, on the normal builds.
fuzz:
	@tools/install-deps fuzz
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
	  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" -DTOLVANE_FUZZ=ON -DTOLVANE_PYTHON=OFF \
	  -DCMAKE_UNITY_BUILD=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	FUZZ_SECONDS=$(FUZZ_SECONDS) tests/fuzz/run $(FUZZ_BUILD) $(FUZZ_TARGETS)

# `make run PORT=4300 TOLVANE_HOME=/tmp/tolvane-try` serves on another port, with another home.
PORT ?= 4200
run: build
	PYTHONPATH=$(CURDIR)/python $(PY) -m tolvane serve --host 127.0.0.1 --port $(PORT) \
	  $(if $(TOLVANE_HOME),--home "$(TOLVANE_HOME)") examples

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) python/tolvane/_core.abi3.so
