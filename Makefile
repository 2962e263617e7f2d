# Porcelain over the CMake presets. `make test` and `make demo` set up a fresh machine themselves.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

NATIVE_PACKAGES := cmake ninja-build g++ libgtest-dev googletest libedit-dev redis-server \
                   libhiredis-dev python3 groff-base

.PHONY: all test demo bench deps build-native build-debug test-native test-debug clean

all: build-native

deps:
	@scripts/ensure-packages $(NATIVE_PACKAGES)

# Static pattern rules: make looks for no implicit rule for a phony target.
build-native build-debug: build-%: deps
	@cmake --preset $* >/dev/null
	@cmake --build --preset $*

test-native test-debug: test-%: build-%
	@ctest --preset $* --no-tests=error

test: test-native test-debug test-win32 fuzz test-dist

# The 32-bit Windows build: cross-compiled with mingw-w64, its tests run under Wine.
WIN32_PACKAGES := g++-mingw-w64-i686 g++-mingw-w64-i686-win32 wine wine32:i386 python3-pefile

.PHONY: deps-win32 build-win32 test-win32 dll

deps-win32: deps
	@scripts/ensure-packages $(WIN32_PACKAGES)

build-win32: deps-win32
	@cmake --preset win32 >/dev/null
	@cmake --build --preset win32

test-win32: build-win32
	@ctest --preset win32 --no-tests=error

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
	@scripts/run-fuzzers build/fuzz/bin tests/fuzz/corpus build/fuzz/corpus $(SECONDS)

# The two downloads, from a clean tree as well: dist/quendar-VERSION-windows.zip (the 32-bit
# build's files) and dist/quendar_VERSION_ARCH.deb (the dist preset: optimised, under /usr).
# test-dist unpacks both and runs what they hold; lintian checks the .deb.
DIST_PACKAGES := dpkg-dev zip lintian python3-pefile

.PHONY: dist build-dist test-dist

build-dist: deps
	@scripts/ensure-packages $(DIST_PACKAGES)
	@cmake --preset dist >/dev/null
	@cmake --build --preset dist

dist: build-dist build-win32
	@rm -rf dist
	@packaging/make-deb build/dist dist
	@packaging/make-zip build/win32 dist

test-dist: dist
	@/usr/bin/python3 tests/packaging/dist.py dist build/dist/wine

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
