# The two commands of the README:
#   make test [SANITIZE=address|thread] [DEBUG=full]   set-up, build, run every test
#   make run [DEBUG=full]                              set-up, build, start the program
# DEBUG=full builds with full debug information (locals, types) in its own
# folder; the default keeps line tables and function names only.
#   make fuzz [FUZZ_SECONDS=N] [FUZZ_TARGETS="patch sse_reader"] [FUZZ_JOBS=N]
#                                         build the fuzz targets with clang-19
#                                         into build-fuzz/, run each N seconds,
#                                         up to FUZZ_JOBS of them at once
SANITIZE ?=
DEBUG ?=
BUILD_DIR := build$(if $(SANITIZE),-$(SANITIZE))$(if $(DEBUG),-$(DEBUG))
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_JOBS ?= 1

.PHONY: test run build configure setup bench clean fuzz

setup:
	@scripts/setup

configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DVORLAN_SANITIZE=$(SANITIZE) -DVORLAN_DEBUG=$(if $(DEBUG),$(DEBUG),line) $(CMAKE_FLAGS); \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Each test program writes its cases' results to test-results/; the summary
# after CTest's own names every case that was skipped.
test: build
	@rm -rf $(BUILD_DIR)/test-results
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600; rc=$$?; \
	  scripts/test-summary $(BUILD_DIR); exit $$rc

run: build
	@$(BUILD_DIR)/src/desktop/vorlan

# Every benchmark runs, each with a TMPDIR of its own that starts empty; a
# program whose correctness check failed exits 1, one that leaves files in
# its TMPDIR fails too, both are named at the end, and then make bench fails
# (scripts/run-benches BUILD_DIR NAME... runs only some).
bench: build
	@scripts/run-benches $(BUILD_DIR)

# Only the packages the fuzz targets link are compiled.
fuzz: setup
	@if [ ! -f build-fuzz/build.ninja ]; then \
	  CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DVORLAN_FUZZ=ON -DVORLAN_UNITY=OFF $(CMAKE_FLAGS); \
	fi
	@cmake --build build-fuzz -j $(JOBS) --target vorlan_fuzz
	@FUZZ_JOBS=$(FUZZ_JOBS) scripts/run-fuzz build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build build-*
