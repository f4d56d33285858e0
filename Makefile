# Thin wrapper over CMake and CTest. See README.md.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
# make fuzz: seconds per target, targets fuzzed at once, and which targets
# (all when empty).
FUZZ_TIME     ?= 60
FUZZ_PARALLEL ?= 1
FUZZ_TARGETS  ?=
JOBS       ?= $(shell nproc)
QMB_DATA   ?= $(CURDIR)/.data

export QMB_DATA

# Sources are hashed relative to the checkout, so two checkouts share the
# compiler cache.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: all deps build build-asan build-fuzz run test test-asan fuzz bench tsan clean

all: build

# What each command installs (scripts/install-deps): building and running
# need the build set; the tests and the benchmarks add their own.
DEPS     ?= build
VW_TESTS ?= AUTO
test: DEPS = build test
test: VW_TESTS = ON
bench: DEPS = build bench

deps:
	@bash scripts/install-deps $(DEPS)

# Configured at every build: a set installed since the last one (GoogleTest
# for the tests, the benchmark library) is then found and built.
build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVW_TESTS=$(VW_TESTS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The sanitizer build exists for the tests.
build-asan: DEPS = build test
build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVW_SANITIZE=ON -DVW_BUILD_BENCH=OFF -DVW_TESTS=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The fuzzing build: clang with libFuzzer and both sanitizers.
build-fuzz: DEPS = build test
build-fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DVW_FUZZ=ON -DVW_TESTS=OFF -DVW_BUILD_BENCH=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Fuzzes every target for FUZZ_TIME seconds; findings go to
# $(FUZZ_BUILD)/fuzz/artifacts.
fuzz: build-fuzz
	bash tests/fuzz/run-all $(FUZZ_BUILD) $(FUZZ_TIME) $(FUZZ_PARALLEL) $(FUZZ_TARGETS)

run: build
	@mkdir -p "$(QMB_DATA)"
	$(BUILD)/bin/Vaultwick --console

# All tests of the normal build, then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target's
# inputs and a short run of it. A build without tests fails here rather
# than passing with none.
test: build build-asan build-fuzz
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 600
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 900 -L unit
	cd $(FUZZ_BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 300 -L fuzz

bench: build
	bash bench/run-all

# The test of a central and its computers again under ThreadSanitizer, in a
# build folder of its own (build-tsan). Run by hand: a fourth build of the
# program is more than every test run should pay.
tsan: DEPS = build test
tsan: deps
	sh tests/integration/tsan-central $(CURDIR) $(CURDIR)/build-tsan $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) build-tsan
