# Thin wrapper over CMake and CTest. See README.md.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
QMB_DATA   ?= $(CURDIR)/.data

export QMB_DATA

# Sources are hashed relative to the checkout, so two checkouts share the
# compiler cache.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: all deps build build-asan run test test-asan bench clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVW_SANITIZE=ON -DVW_BUILD_BENCH=OFF

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	@mkdir -p "$(QMB_DATA)"
	$(BUILD)/bin/Vaultwick --console

# All tests of the normal build, then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
test: build build-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 900 -L unit

bench: build
	bash bench/run-all

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
