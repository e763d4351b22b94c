# The two commands of the README:
#   make test [SANITIZE=address|thread] [DEBUG=full]   set-up, build, run every test
#   make run [DEBUG=full]                              set-up, build, start the program
# DEBUG=full builds with full debug information (locals, types) in its own
# folder; the default keeps line tables and function names only.
SANITIZE ?=
DEBUG ?=
BUILD_DIR := build$(if $(SANITIZE),-$(SANITIZE))$(if $(DEBUG),-$(DEBUG))
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: test run build configure setup bench clean

setup:
	@scripts/setup

configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DVORLAN_SANITIZE=$(SANITIZE) -DVORLAN_DEBUG=$(if $(DEBUG),$(DEBUG),line) $(CMAKE_FLAGS); \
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
	rm -rf build build-*
