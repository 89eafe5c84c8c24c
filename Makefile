# Build, test and serve tolvane. `make test` and `make run` install what is missing first.
BUILD ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
JOBS ?= $(shell nproc)
PY := /usr/bin/python3
CMAKE_FLAGS ?=

.PHONY: deps build test test-unit test-py test-sanitize test-openapi bench run clean

deps:
	@tools/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-py: build
	PYTHONPATH=python $(PY) -m pytest -q tests/py

# The served API document through an OpenAPI 3.1 validator, and real answers through its schemas.
test-openapi: build
	TOLVANE_OPENAPI_OUT=$(CURDIR)/$(BUILD)/openapi-samples.json $(BUILD)/test_server --gtest_filter='OpenApiSamples.*'
	cd tests/openapi && npm ci --no-audit --no-fund --silent && node check.mjs $(CURDIR)/$(BUILD)/openapi-samples.json

test-sanitize: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON -DTOLVANE_PYTHON=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Everything: the unit tests, the Python tests, and the unit tests again under the sanitizers.
test: test-unit test-py test-openapi test-sanitize

bench: deps
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BENCH=ON -DTOLVANE_PYTHON=OFF >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

run: build
	PYTHONPATH=$(CURDIR)/python $(PY) -m tolvane serve --host 127.0.0.1 --port 4200 examples

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) python/tolvane/_core.abi3.so
