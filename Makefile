# Entry points: `make demo` runs the upload against the simulators, `make test` builds every
# preset and runs every test. Both install missing Debian packages first.
SHELL := /bin/bash
ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
export CCACHE_BASEDIR := $(ROOT)
export CCACHE_MAXSIZE ?= 8G
export CCACHE_NOHASHDIR := 1
JOBS ?= $(shell nproc)

# Subsystem fragments add their own steps to these lists.
TEST_TARGETS := test-linux test-linux-asan test-fuzz
BENCH_TARGETS :=
-include $(ROOT)/mk/*.mk

.PHONY: all deps build test check-deps format format-check demo bench clean $(TEST_TARGETS) $(BENCH_TARGETS)

all: build

deps:
	@bash $(ROOT)/scripts/install-deps.sh

build: deps
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j $(JOBS)

test: deps
	@$(MAKE) --no-print-directory format-check
	@set -e; for t in $(TEST_TARGETS); do $(MAKE) --no-print-directory $$t; done
	@$(MAKE) --no-print-directory check-deps

# Every system header a build read must come from a package the lists in scripts/deps/ bring in:
# a package installed by hand makes this machine green and a new one red.
CHECK_DEPS ?= $(abspath $(ROOT)/../shared/tools/check-deps)
check-deps:
	@trees=$$(for d in $(ROOT)/build/*/; do [ -f "$$d/build.ninja" ] && echo "$$d"; done); \
	if [ ! -x "$(CHECK_DEPS)" ]; then \
		echo "check-deps: $(CHECK_DEPS) not found (a checkout without shared/ beside it); dependency check skipped"; \
		exit 0; fi; \
	[ -n "$$trees" ] || { echo "check-deps: no build tree to check" >&2; exit 1; }; \
	cd $(ROOT) && "$(CHECK_DEPS)" $$trees && echo "check-deps: every header the builds read comes from a listed package"

test-linux:
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j $(JOBS)
	ctest --preset linux -j $(JOBS)

test-linux-asan:
	cmake --preset linux-asan >/dev/null
	cmake --build --preset linux-asan -j $(JOBS)
	ctest --preset linux-asan -j $(JOBS)

test-fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset fuzz

# Every C++ file follows .clang-format (clang-format 14).
FORMAT_FILES = $(shell cd $(ROOT) && git ls-files '*.cpp' '*.h' '*.hpp' 2>/dev/null)
format:
	@cd $(ROOT) && clang-format -i $(FORMAT_FILES)
format-check:
	@cd $(ROOT) && bad=$$(for f in $(FORMAT_FILES); do \
		clang-format --dry-run "$$f" 2>&1 | grep -q . && echo "$$f"; done); \
	if [ -n "$$bad" ]; then echo "format-check: these files do not follow .clang-format (make format):"; \
		echo "$$bad"; exit 1; fi; echo "format-check: every C++ file follows .clang-format"

demo: build
	bash $(ROOT)/scripts/demo.sh

bench: build $(BENCH_TARGETS)

clean:
	rm -rf $(ROOT)/build
