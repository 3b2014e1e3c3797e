# One entry for everything: `make demo` packs and runs the example application,
# `make test` runs every test. Both install what is missing first (as root).
BUILD := build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench fuzz windows-kit clean FORCE

all: build

deps:
	@JOBS=$(JOBS) scripts/deps.sh

# CMAKE_FLAGS as the trees were last configured with. A change configures
# them afresh, so that a setting left out is back at its default (.ci/run
# turns -Werror on this way).
$(BUILD)/cmake-flags: FORCE
	@mkdir -p $(BUILD)
	@if [ ! -f $@ ] || [ "$$(cat $@)" != '$(CMAKE_FLAGS)' ]; then \
	    rm -f $(BUILD)/win/CMakeCache.txt $(BUILD)/host/CMakeCache.txt; \
	    printf '%s' '$(CMAKE_FLAGS)' > $@; \
	fi

$(BUILD)/win/build.ninja: CMakeLists.txt cmake/windows.cmake $(BUILD)/cmake-flags
	cmake -S . -B $(BUILD)/win -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-toolchain.cmake $(CMAKE_FLAGS)

$(BUILD)/host/build.ninja: CMakeLists.txt cmake/host.cmake $(BUILD)/cmake-flags
	cmake -S . -B $(BUILD)/host -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

configure: deps $(BUILD)/win/build.ninja $(BUILD)/host/build.ninja

build: configure
	cmake --build $(BUILD)/win -j $(JOBS)
	cmake --build $(BUILD)/host -j $(JOBS)

# Both trees' tests run even when the first has failures, so that one run
# shows every failure; the target fails at the end if either did.
test: build
	@status=0; \
	ctest --test-dir $(BUILD)/win --output-on-failure -j $(JOBS) || status=1; \
	ctest --test-dir $(BUILD)/host --output-on-failure -j $(JOBS) || status=1; \
	exit $$status

# Only what the demo runs: the prebuilt launcher and the packer that
# carries it, the example application and the driver that reports the
# launcher's exit code.
demo: configure
	cmake --build $(BUILD)/win -j $(JOBS) --target launcher-prebuilt example_folder driver
	cmake --build $(BUILD)/host -j $(JOBS) --target mervax-pack
	@scripts/demo.sh

# The benchmark needs its corpus: CORPUS_SCRIPT=PATH (the script that lays
# it out) or CORPUS_DIR=DIR (a tree laid out before); ROUNDS=N and
# BIG_ROUNDS=N to change the number of rounds (of the small and the large
# points), POINTS=corpus,1mb,... to run only some of the points, BEFORE=EXE
# an earlier build's prebuilt launcher to measure side by side.
bench: build
	@bench/run $(if $(CORPUS_SCRIPT),--corpus-script '$(CORPUS_SCRIPT)') \
	    $(if $(CORPUS_DIR),--corpus '$(CORPUS_DIR)') $(if $(ROUNDS),--rounds '$(ROUNDS)') \
	    $(if $(BIG_ROUNDS),--big-rounds '$(BIG_ROUNDS)') $(if $(POINTS),--points '$(POINTS)') \
	    $(if $(BEFORE),--before '$(BEFORE)')

fuzz: build
	@tests/fuzz/run-long

# build/mervax-windows-kit.zip: the Windows packer, the Windows-side test
# programs, the example and run-tests.cmd, for any Windows machine.
windows-kit: build
	@scripts/windows-kit $(BUILD)

clean:
	rm -rf $(BUILD)/win $(BUILD)/host $(BUILD)/mervax-pack $(BUILD)/cmake-flags \
	    $(BUILD)/windows-kit $(BUILD)/mervax-windows-kit.zip
