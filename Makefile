# One entry for everything: `make demo` packs and runs the example application,
# `make test` runs every test. Both install what is missing first (as root).
BUILD := build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test unit e2e demo bench fuzz clean

all: build

deps:
	@scripts/deps.sh

$(BUILD)/win/build.ninja: CMakeLists.txt cmake/windows.cmake
	cmake -S . -B $(BUILD)/win -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-toolchain.cmake $(CMAKE_FLAGS)

$(BUILD)/host/build.ninja: CMakeLists.txt cmake/host.cmake
	cmake -S . -B $(BUILD)/host -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

configure: deps $(BUILD)/win/build.ninja $(BUILD)/host/build.ninja

build: configure
	cmake --build $(BUILD)/win -j $(JOBS)
	cmake --build $(BUILD)/host -j $(JOBS)

test: build
	ctest --test-dir $(BUILD)/win --output-on-failure -j $(JOBS)
	ctest --test-dir $(BUILD)/host --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo.sh

# The benchmark needs its corpus: CORPUS_SCRIPT=PATH (the script that lays
# it out) or CORPUS_DIR=DIR (a tree laid out before); ROUNDS=N to change the
# number of rounds.
bench: build
	@bench/run $(if $(CORPUS_SCRIPT),--corpus-script '$(CORPUS_SCRIPT)') \
	    $(if $(CORPUS_DIR),--corpus '$(CORPUS_DIR)') $(if $(ROUNDS),--rounds '$(ROUNDS)')

fuzz: build
	@tests/fuzz/run-long

clean:
	rm -rf $(BUILD)/win $(BUILD)/host $(BUILD)/kit $(BUILD)/mervax-pack
