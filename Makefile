# Porcelain over the CMake presets. `make test` and `make demo` set up a fresh machine themselves.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

NATIVE_PACKAGES := cmake ninja-build g++ libgtest-dev googletest libedit-dev redis-server \
                   libhiredis-dev libssl-dev openssl python3 python3-pytest pkg-config groff-base \
                   iproute2 nftables vde2

.PHONY: all test demo bench soak deps install build-native build-debug test-native test-debug clean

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
TEST_STEPS := test-native test-debug test-win32 test-win64 fuzz test-dist
LOGS := build/native/ctest.log build/debug/ctest.log build/win32/ctest.log build/win64/ctest.log \
        build/fuzz/fuzz.log build/dist/dist.log

test:
	@rm -f $(LOGS)
	@status=0; \
	for step in $(TEST_STEPS); do $(MAKE) --no-print-directory $$step || status=1; done; \
	echo; \
	if [ $$status = 0 ]; then echo "make test: every configuration passed"; \
	else echo "make test: FAILED (the failures are above)"; fi; \
	scripts/test-summary ctest native build/native/ctest.log || true; \
	scripts/test-summary ctest debug build/debug/ctest.log || true; \
	scripts/test-summary ctest win32 build/win32/ctest.log || true; \
	scripts/test-summary ctest win64 build/win64/ctest.log || true; \
	scripts/test-summary fuzz fuzz build/fuzz/fuzz.log || true; \
	scripts/test-summary unittest dist build/dist/dist.log || true; \
	exit $$status

# The 32-bit Windows build: cross-compiled with mingw-w64, its tests run under Wine.
WIN32_PACKAGES := g++-mingw-w64-i686 g++-mingw-w64-i686-win32 wine wine32:i386 python3-pefile

.PHONY: deps-win32 build-win32 test-win32 dll

deps-win32: deps
	@scripts/ensure-packages $(WIN32_PACKAGES)

build-win32: deps-win32
	@cmake --preset win32 >/dev/null
	@cmake --build --preset win32

# The cross-system bridge test drives the Windows tools from a native program of the native build.
test-win32: build-win32 build-native
	@ctest --preset win32 --no-tests=error 2>&1 | tee build/win32/ctest.log

# The 64-bit Windows build: the C API's quendar_api.dll and its tests under 64-bit Wine, one of
# them beside the 32-bit build's vdshost.exe (so that one is built first).
WIN64_PACKAGES := g++-mingw-w64-x86-64-win32 wine64

.PHONY: deps-win64 build-win64 test-win64

deps-win64: deps-win32
	@scripts/ensure-packages $(WIN64_PACKAGES)

build-win64: deps-win64 build-win32
	@cmake --preset win64 >/dev/null
	@cmake --build --preset win64

test-win64: build-win64
	@ctest --preset win64 --no-tests=error 2>&1 | tee build/win64/ctest.log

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

# Installs the native build under PREFIX: the library, headers, quendar.pc, the CMake package,
# quendar, vdshost with its extension, and the Python module (PREFIX/lib/python3/dist-packages).
PREFIX ?= /usr/local

.PHONY: install
install: build-native
	@cmake --install build/native --prefix $(PREFIX)

# The two downloads, from a clean tree as well: dist/quendar-VERSION-windows.zip (the 32-bit
# build's files, and the 64-bit build's quendar_api.dll) and dist/quendar_VERSION_ARCH.deb (the
# dist preset: optimised, under /usr).
# test-dist unpacks both and runs what they hold; lintian checks the .deb.
DIST_PACKAGES := dpkg-dev zip lintian python3-pefile

.PHONY: dist build-dist test-dist

build-dist: deps
	@scripts/ensure-packages $(DIST_PACKAGES)
	@cmake --preset dist >/dev/null
	@cmake --build --preset dist

dist: build-dist build-win32 build-win64
	@rm -rf dist
	@packaging/make-deb build/dist dist
	@packaging/make-zip build/win32 build/win64 dist

test-dist: dist
	@/usr/bin/python3 tests/packaging/dist.py dist build/dist/wine 2>&1 | tee build/dist/dist.log

demo: build-native
	@examples/demo/run-demo build/native/bin

# The benchmark: its own packages (Redis, and the peers iceoryx and ZeroMQ), the native preset,
# then one run of the harness (about three minutes; see bench/README.md). BENCH_FLAGS goes to the
# harness: `make bench BENCH_FLAGS="--repeat 2"` runs it twice and compares the verdicts.
BENCH_PACKAGES := redis-server libhiredis-dev iceoryx libiceoryx-posh-dev libiceoryx-hoofs-dev \
	libzmq3-dev

bench: deps
	@scripts/ensure-packages $(BENCH_PACKAGES)
	@cmake --preset native >/dev/null
	@cmake --build --preset native --target quendar_bench
	@build/native/bin/quendar_bench --out bench/out $(BENCH_FLAGS)

# The bridge across the test network in its long form (tests/network, as root): longer faults,
# more delay and more writes than `make test` runs, every case, for some minutes.
soak: build-native
	@rm -rf build/native/soak-session && mkdir -m 0700 build/native/soak-session
	@XDG_RUNTIME_DIR=$(CURDIR)/build/native/soak-session QUENDAR_NETWORK_SOAK=1 \
	  build/native/bin/network_tests

clean:
	rm -rf build dist
