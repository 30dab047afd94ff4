# Starvane: `make demo` opens and saves a FITS file through the plug-in,
# `make test` builds everything and runs the whole test suite.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTARVANE_WERROR=ON

PACKAGES = build-essential cmake ninja-build pkg-config python3 \
  libpng-dev libcli11-dev libelf-dev libgtest-dev libgmock-dev \
  python3-astropy python3-numpy fitsverify libcfitsio-dev

.PHONY: all deps build demo test clean windows-deps windows test-windows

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

# Windows: the plug-ins as DLLs for x86_64 (build-win64) and i686 (build-win32)
# with mingw-w64, and their tests under wine.
WINDOWS_ARCHS = win64:x86_64 win32:i686

windows-deps:
	@tools/install-windows-deps.sh

windows: windows-deps
	@set -e; for a in $(WINDOWS_ARCHS); do \
	  cmake -S . -B build-$${a%%:*} -G Ninja $(CMAKE_FLAGS) \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$${a#*:}-w64-mingw32.cmake \
	    -DSTARVANE_NATIVE_BUILD=$(abspath $(BUILD)); \
	  cmake --build build-$${a%%:*} -j $(JOBS); \
	done

# One after the other: both runs share one wine prefix (build-wine). The
# native build is there to compare with.
test-windows: build windows
	@set -e; for a in $(WINDOWS_ARCHS); do \
	  ctest --test-dir build-$${a%%:*} --output-on-failure -j $(JOBS); \
	done

# make bench: the main edition's open and save timed against cfitsio and the
# plain read/write floor, in a Release build of its own (inputs made there).
BENCH_BUILD ?= build-bench
BENCH_PACKAGES = build-essential cmake ninja-build pkg-config python3 \
  libpng-dev libcli11-dev libelf-dev libcfitsio-dev

.PHONY: bench
bench:
	@tools/install-deps.sh $(BENCH_PACKAGES)
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DSTARVANE_BENCH=ON -DSTARVANE_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target starvane-bench
	$(BENCH_BUILD)/bench/starvane-bench --data $(BENCH_BUILD)/bench-data

clean:
	rm -rf $(BUILD) build-win64 build-win32 build-wine
