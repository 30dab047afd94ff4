# Starvane: `make demo` opens and saves a FITS file through the plug-in,
# `make test` builds everything and runs the whole test suite.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTARVANE_WERROR=ON

PACKAGES = build-essential cmake ninja-build pkg-config python3 \
  libpng-dev libtiff-dev libcli11-dev nlohmann-json3-dev libelf-dev libgtest-dev libgmock-dev \
  python3-astropy python3-numpy python3-tifffile fitsverify libcfitsio-dev \
  zlib1g-dev libcfitsio-bin libisal-dev isal \
  gimp libgimp2.0-dev locales \
  dpkg-dev file lintian bash-completion

.PHONY: all deps build demo test clean windows-deps windows test-windows gimp-install gimp-screenshot package \
  package-windows

all: build

deps:
	@tools/install-deps.sh $(PACKAGES)

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	tools/demo.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-windows
	$(MAKE) --no-print-directory test-sanitize
	$(MAKE) --no-print-directory test-tsan
	$(MAKE) --no-print-directory fuzz-short

# make package: the Debian packages (starvane, starvane-gimp, libplughost-dev)
# from a Release tree of their own (PACKAGE_BUILD), into $(BUILD)/. CPack
# needs dpkg-shlibdeps (dpkg-dev) and file; the tests run lintian.
PACKAGE_BUILD ?= build-release

package: deps
	JOBS=$(JOBS) tools/package.sh $(PACKAGE_BUILD) $(BUILD)

# GIMP: the plug-in's folder (file-starvane, plughost's library and the main
# edition) copied into the user's GIMP 2.10 plug-ins; gimp-screenshot draws
# docs/gimp-starvane.png under Xvfb.
GIMP_USER_DIR ?= $(or $(GIMP2_DIRECTORY),$(HOME)/.config/GIMP/2.10)
GIMP_SHOT_PACKAGES = xvfb xauth xdotool imagemagick

gimp-install: build
	@test -x $(BUILD)/gimp-plug-ins/file-starvane/file-starvane || \
	  { echo "no GIMP plug-in in $(BUILD): is libgimp2.0-dev installed?"; exit 1; }
	@# A folder made here would stop GIMP's own set-up of it at its first start.
	@if [ ! -d "$(GIMP_USER_DIR)" ]; then \
	  echo "GIMP sets up $(GIMP_USER_DIR)"; \
	  GIMP2_DIRECTORY="$(GIMP_USER_DIR)" gimp-console -i -d -f -b '(gimp-quit 0)' >/dev/null 2>&1; \
	fi
	mkdir -p "$(GIMP_USER_DIR)/plug-ins/file-starvane"
	cp --remove-destination $(BUILD)/gimp-plug-ins/file-starvane/* "$(GIMP_USER_DIR)/plug-ins/file-starvane/"
	@echo "installed into $(GIMP_USER_DIR)/plug-ins/file-starvane: start GIMP and open a .fits file"

gimp-screenshot: build
	@tools/install-deps.sh $(GIMP_SHOT_PACKAGES)
	tools/gimp-screenshot.sh $(BUILD)
	tools/gimp-dialog-screenshot.sh $(BUILD)

# Windows: the plug-ins as DLLs for x86_64 (build-win64) and i686 (build-win32)
# with mingw-w64, and their tests under wine.
WINDOWS_ARCHS = win64:x86_64 win32:i686
# What the cross build takes from the build machine: its tools, the resource
# generator's python, the CLI11 and nlohmann/json headers it copies for
# plughost.exe, and zip for the archives (unzip for their test).
WINDOWS_HOST_PACKAGES = cmake ninja-build python3 libcli11-dev nlohmann-json3-dev zip unzip

windows-deps:
	@tools/install-deps.sh $(WINDOWS_HOST_PACKAGES)
	@tools/install-windows-deps.sh

windows: windows-deps
	@set -e; for a in $(WINDOWS_ARCHS); do \
	  cmake -S . -B build-$${a%%:*} -G Ninja $(CMAKE_FLAGS) \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$${a#*:}-w64-mingw32.cmake \
	    -DSTARVANE_NATIVE_BUILD=$(abspath $(BUILD)); \
	  cmake --build build-$${a%%:*} -j $(JOBS); \
	done

# make package-windows: starvane-VERSION-win64.zip and -win32.zip into
# $(BUILD)/, from the trees make windows builds (tools/package-windows.sh).
package-windows: windows
	@set -e; for a in $(WINDOWS_ARCHS); do \
	  tools/package-windows.sh build-$${a%%:*} $${a%%:*} $(BUILD); \
	done

# One after the other: both runs share one wine prefix (build-wine). The
# native build is there to compare with.
test-windows: build windows
	@set -e; for a in $(WINDOWS_ARCHS); do \
	  ctest --test-dir build-$${a%%:*} --output-on-failure -j $(JOBS); \
	done

# make bench: the main edition's open and save timed against cfitsio and the
# plain read/write floor, and plughost convert against a cfitsio copy program
# as whole processes, in a Release build of its own (inputs made there).
BENCH_BUILD ?= build-bench
BENCH_PACKAGES = build-essential cmake ninja-build pkg-config python3 libcfitsio-bin gzip \
  libpng-dev libtiff-dev libcli11-dev nlohmann-json3-dev libelf-dev libcfitsio-dev zlib1g-dev

.PHONY: bench
bench:
	@tools/install-deps.sh $(BENCH_PACKAGES)
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DSTARVANE_BENCH=ON -DSTARVANE_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target starvane-bench
	$(BENCH_BUILD)/bench/starvane-bench --data $(BENCH_BUILD)/bench-data

# test-sanitize: the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc), every report fatal; without -Werror, as
# gcc's instrumentation brings warnings of its own. fuzz: each fuzz target
# for FUZZ_SECONDS in a clang libFuzzer build, with FUZZ_FLAGS passed on
# (FUZZ_FLAGS=-fork=6: six processes at once); fuzz-short: a minute each.
SANITIZE_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_TARGETS = open_main open_legacy save_main
FUZZ_FLAGS ?=
FUZZ_PACKAGES = clang-14 libclang-rt-14-dev
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: test-sanitize fuzz-build fuzz fuzz-short
test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTARVANE_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

.PHONY: test-tsan
# make test-tsan: the tile and gzip tests, whose decoders run on threads,
# and the compressed saves and opens through the plug-in (tiles coded on
# threads), under ThreadSanitizer, on ISA-L and on zlib.
TSAN_BUILD ?= build-tsan
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTARVANE_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tile_test gzip_test compressed_save_test
	ctest --test-dir $(TSAN_BUILD) -R '^(TileImage|TileCodecs|GzipStream|GzipWrite|CompressedSave|GzipOpen)\.' \
	  --output-on-failure -j $(JOBS)

fuzz-build: deps
	@tools/install-deps.sh $(FUZZ_PACKAGES)
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTARVANE_SANITIZE=ON -DSTARVANE_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

fuzz: fuzz-build
	$(SANITIZER_ENV) fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS) -- $(FUZZ_FLAGS)

fuzz-short:
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=60

clean:
	rm -rf $(BUILD) build-win64 build-win32 build-wine $(SANITIZE_BUILD) $(FUZZ_BUILD) $(PACKAGE_BUILD)
