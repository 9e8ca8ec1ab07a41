# Two commands set everything up on a fresh Debian 12 machine:
#   make run    build and start Sonavox on its local defaults
#   make test   install what is missing, build, run every suite
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=
# ccache hits across checkouts in other folders (CI clones afresh) only with paths made relative.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps configure build test test-native test-web run bench fuzz clean

all: build

deps:
	scripts/install-deps

configure:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: deps build
	$(MAKE) --no-print-directory test-native test-web

test-native:
	SONAVOX_SOURCE_DIR=$(CURDIR) scripts/desktop-env -- ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS) --timeout 300

test-web:
	if [ -d tests/web ]; then \
	  scripts/desktop-env --no-x --no-pulse --no-keyring -- node --test --test-concurrency=$(JOBS) tests/web/; \
	else echo "no front-end tests yet"; fi

run: deps build
	-scripts/install-desktop-entry $(BUILD)
	scripts/run-app $(BUILD)

bench: deps build
	@echo "benchmarks built under $(BUILD)/bench; run them as bench/*/README.md or the scripts beside them say"

clean:
	rm -rf $(BUILD)
