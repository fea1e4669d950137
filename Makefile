# The two commands of the README, and the builds behind them.
#   make run    set up, build and start the window
#   make test   set up, build and run every test: a normal build with warnings as errors, the same
#               suite under AddressSanitizer and UndefinedBehaviorSanitizer, the traffic watch under
#               ThreadSanitizer, and a short run of every fuzz target
#   make accuracy  run the testbed (root) on three seeds and rewrite docs/accuracy.md
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST := ctest --output-on-failure --timeout 900 -j $(JOBS)

.PHONY: all deps build run test test-main test-asan test-tsan fuzz bench screenshots accuracy package clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

run: build
	build/shell/kelvane

test: deps
	$(MAKE) --no-print-directory test-main
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-tsan
	$(MAKE) --no-print-directory fuzz

test-main:
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-test -j $(JOBS)
	cd build-test && $(CTEST)

test-asan:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVANE_WERROR=ON \
	  -DKELVANE_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

test-tsan:
	scripts/run-tsan.sh

# FUZZ_SECONDS is the run's wall-clock time: the targets run as many at once as there are cores, each
# for all of it when the cores are as many as the targets, in rounds that split it otherwise.
# A longer run: make fuzz FUZZ_SECONDS=3600
FUZZ_SECONDS ?= 60
fuzz:
	scripts/run-fuzz.sh $(FUZZ_SECONDS)

bench: deps
	@scripts/install-deps.sh bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKELVANE_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bench/run.sh build-bench

screenshots: deps
	@scripts/install-deps.sh screenshots
	scripts/screenshots.sh

# The testbed measures a release build of the tool alone; its runs are kept in build-accuracy/testbed.
accuracy: deps
	@cmake -S . -B build-accuracy -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKELVANE_SHELL=OFF \
	  $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-accuracy -j $(JOBS) --target kelvane-cli
	testbed/accuracy.sh build-accuracy/cli/kelvane-cli build-accuracy/testbed

# The Debian package, build-package/kelvane_<version>_<arch>.deb: apt install ./build-package/kelvane_*.deb
package: deps
	cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_FLAGS)
	cmake --build build-package -j $(JOBS)
	cd build-package && cpack -G DEB

clean:
	rm -rf build build-test build-asan build-tsan build-bench build-fuzz build-accuracy build-package
