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

.PHONY: all deps build test demo bench clean $(TEST_TARGETS) $(BENCH_TARGETS)

all: build

deps:
	@bash $(ROOT)/scripts/install-deps.sh

build: deps
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j $(JOBS)

test: deps
	@set -e; for t in $(TEST_TARGETS); do $(MAKE) --no-print-directory $$t; done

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

demo: build
	bash $(ROOT)/scripts/demo.sh

bench: build $(BENCH_TARGETS)

clean:
	rm -rf $(ROOT)/build
