# Starvane: `make demo` opens and saves a FITS file through the plug-in,
# `make test` builds everything and runs the whole test suite.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTARVANE_WERROR=ON

PACKAGES = build-essential cmake ninja-build pkg-config python3 \
  libpng-dev libcli11-dev libelf-dev libgtest-dev libgmock-dev \
  python3-astropy python3-numpy fitsverify libcfitsio-dev

.PHONY: all deps build demo test clean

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

clean:
	rm -rf $(BUILD)
