# The two commands of the README: `make demo` and `make test`; `make fuzz`
# runs the fuzz targets (not part of `make test` or CI); `make tsan` runs the
# tests that start threads under ThreadSanitizer (CI). `make install`
# (PREFIX, DESTDIR) and `make package` (a Debian package in the build folder)
# build only the program and its manual pages and completion scripts.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 30
PREFIX ?= /usr/local
DESTDIR ?=

# The tests whose code runs threads: the worker pools of batch and the agent
# server, the sign-in's loopback listener, renewal shared between requests,
# cancellation from another thread, the in-process test servers.
TSAN_TESTS ?= SubmitInterrupt.*:WorkerPool.*:Interrupts.*:AppThreads.*:McpServer.*:McpHeartbeat.*:McpTools.*:GoogleFlow.*:SessionTest.*:FileLayer.*:OutputChannel.*:Input.*:Context.*:Batch.*:McpStdio.*:Renewal.*:RequestId.*

.PHONY: all setup build test demo bench fuzz tsan clean install package program

all: build

setup:
	@sh scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@sh scripts/demo $(BUILD)

program: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target velmor velmor_docs

install: program
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

package: program
	@cd $(BUILD) && cpack --config CPackConfig.cmake -G DEB

bench: setup
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON -DVELMOR_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS) --target velmor_bench
	@build-bench/velmor_bench

# Only the three programs the selection runs; a race report (in any of them,
# the velmor subprocesses included) stops that program and fails its test.
# Line tables are all the reports' stacks need, and unoptimised objects take
# far less time to build than the run of the selection saves with optimised
# ones.
tsan: setup
	@cmake -S . -B build-tsan -G Ninja -DVELMOR_TSAN=ON -DCMAKE_BUILD_TYPE=Quick -DCMAKE_CXX_FLAGS="-O0 -g1" \
	  $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target velmor velmor-emulator velmor_tests
	@TSAN_OPTIONS="$${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}:suppressions=$(CURDIR)/tests/tsan.supp" \
	  build-tsan/velmor_tests --gtest_brief=1 --gtest_filter='$(TSAN_TESTS)'

# clang and its runtime libraries (libFuzzer among them) as Debian names them.
fuzz:
	@sh scripts/setup clang libclang-rt-dev
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVELMOR_FUZZ=ON -DVELMOR_TESTS=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target velmor_fuzz
	@sh fuzz/run build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
