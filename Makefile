# Porcelain over the CMake presets. `make test` and `make demo` set up a fresh machine themselves.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

NATIVE_PACKAGES := cmake ninja-build g++ libgtest-dev googletest libedit-dev redis-server \
                   libhiredis-dev

.PHONY: all test demo bench deps build-native build-debug test-native test-debug clean

all: build-native

deps:
	@scripts/ensure-packages $(NATIVE_PACKAGES)

# Static pattern rules: make looks for no implicit rule for a phony target.
build-native build-debug: build-%: deps
	@cmake --preset $* >/dev/null
	@cmake --build --preset $*

# Each run's log stays beside its build, for the summary that ends `make test`.
test-native test-debug: test-%: build-%
	@ctest --preset $* --no-tests=error 2>&1 | tee build/$*/ctest.log

# Every configuration, also after one failed, then one line for each: a person reads the end.
TEST_STEPS := test-native test-debug test-win32 fuzz

test:
	@rm -f build/native/ctest.log build/debug/ctest.log build/win32/ctest.log build/fuzz/fuzz.log
	@status=0; \
	for step in $(TEST_STEPS); do $(MAKE) --no-print-directory $$step || status=1; done; \
	echo; \
	if [ $$status = 0 ]; then echo "make test: every configuration passed"; \
	else echo "make test: FAILED (the failures are above)"; fi; \
	scripts/test-summary ctest native build/native/ctest.log || true; \
	scripts/test-summary ctest debug build/debug/ctest.log || true; \
	scripts/test-summary ctest win32 build/win32/ctest.log || true; \
	scripts/test-summary fuzz fuzz build/fuzz/fuzz.log || true; \
	exit $$status

# The 32-bit Windows build: cross-compiled with mingw-w64, its tests run under Wine.
WIN32_PACKAGES := g++-mingw-w64-i686 g++-mingw-w64-i686-win32 wine wine32:i386

.PHONY: deps-win32 build-win32 test-win32 dll

deps-win32: deps
	@scripts/ensure-packages $(WIN32_PACKAGES)

build-win32: deps-win32
	@cmake --preset win32 >/dev/null
	@cmake --build --preset win32

test-win32: build-win32
	@ctest --preset win32 --no-tests=error 2>&1 | tee build/win32/ctest.log

# Only the DLL, as a user puts it beside a script: build/win32/bin/quendar.dll.
dll: deps-win32
	@cmake --preset win32 >/dev/null
	@cmake --build --preset win32 --target quendar_dll
	@echo "built build/win32/bin/quendar.dll"

# The libFuzzer harnesses of tests/fuzz, built with clang, each run SECONDS at once (20 in
# `make test`; longer by hand: make fuzz SECONDS=600). New inputs stay in build/fuzz/corpus.
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev
SECONDS ?= 20

.PHONY: fuzz build-fuzz

build-fuzz: deps
	@scripts/ensure-packages $(FUZZ_PACKAGES)
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz

fuzz: build-fuzz
	@scripts/run-fuzzers build/fuzz/bin tests/fuzz/corpus build/fuzz/corpus $(SECONDS) 2>&1 | \
	  tee build/fuzz/fuzz.log

demo: build-native
	@examples/demo/run-demo build/native/bin

# The benchmark: its own packages (Redis, and the peers iceoryx and ZeroMQ), the native preset,
# then one run of the harness (under two minutes with the build).
BENCH_PACKAGES := redis-server libhiredis-dev iceoryx libiceoryx-posh-dev libiceoryx-hoofs-dev \
	libzmq3-dev

bench: deps
	@scripts/ensure-packages $(BENCH_PACKAGES)
	@cmake --preset native >/dev/null
	@cmake --build --preset native --target quendar_bench
	@build/native/bin/quendar_bench --out bench/out

clean:
	rm -rf build
