# The two commands of the README:
#   make test [SANITIZE=address|thread]   set-up, build, run every test
#   make run                              set-up, build, start the program
SANITIZE ?=
BUILD_DIR := $(if $(SANITIZE),build-$(SANITIZE),build)
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: test run build configure setup bench clean

setup:
	@scripts/setup

configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DVORLAN_SANITIZE=$(SANITIZE) $(CMAKE_FLAGS); \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600

run: build
	@$(BUILD_DIR)/src/desktop/vorlan

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build build-address build-thread
