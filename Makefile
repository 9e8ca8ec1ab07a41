# Two commands set everything up on a fresh Debian 12 machine:
#   make run    build and start Sonavox on its local defaults
#   make test   install what is missing, build, run every suite
BUILD ?= build
# The AddressSanitizer + UndefinedBehaviorSanitizer build: only the programs of the suites it runs.
ASAN_BUILD ?= build-asan
ASAN_LABELS := ^(unit|audio|e2e)$$
ASAN_REPORTS = $(CURDIR)/$(ASAN_BUILD)/sanitizer-reports
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=
# ccache hits across checkouts in other folders (CI clones afresh) only with paths made relative.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
ASAN_OPTIONS  ?= detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
UBSAN_OPTIONS ?= print_stacktrace=1:suppressions=$(CURDIR)/scripts/ubsan-suppressions.txt
# print_suppressions=0: a run whose only leaks are suppressed writes no report file.
LSAN_OPTIONS  ?= suppressions=$(CURDIR)/scripts/lsan-suppressions.txt:print_suppressions=0

.PHONY: all deps configure build test test-native test-web test-stress build-asan test-asan run bench fuzz clean

all: build

deps:
	scripts/install-deps

configure:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every suite, the sanitizer build's included (scripts/test-all says how the parts overlap);
# SANITIZER=off leaves that build and its suites out.
SANITIZER ?= on
test: deps build
	MAKE="$(MAKE)" ASAN_BUILD=$(ASAN_BUILD) JOBS=$(JOBS) SANITIZER=$(SANITIZER) scripts/test-all

test-native:
	SONAVOX_SOURCE_DIR=$(CURDIR) scripts/desktop-env -- ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS) --timeout 300

# The end-to-end suites up to N times each while every core is kept busy, with the passed runs per
# test at the end (scripts/test-stress).
N ?= 10
test-stress: build
	N=$(N) BUILD=$(BUILD) JOBS=$(JOBS) scripts/test-stress

test-web:
	if [ -d tests/web ]; then \
	  scripts/desktop-env --no-x --no-pulse --no-keyring -- node --test --test-concurrency=$(JOBS) tests/web/; \
	else echo "no front-end tests yet"; fi

build-asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DSONAVOX_SANITIZE=ON -DSONAVOX_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target sanitized-suites

# The options reach every program a test starts (sonavoxd, the app) through the environment.
# Reports go to files, one per process, so that a fault in a child program fails the run even
# when the test that started it only watched it from outside.
test-asan: build-asan
	@rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	ASAN_OPTIONS=$(ASAN_OPTIONS):log_path=$(ASAN_REPORTS)/asan \
	UBSAN_OPTIONS=$(UBSAN_OPTIONS):log_path=$(ASAN_REPORTS)/ubsan LSAN_OPTIONS=$(LSAN_OPTIONS) \
	SONAVOX_SOURCE_DIR=$(CURDIR) scripts/desktop-env -- ctest --test-dir $(ASAN_BUILD) --output-on-failure \
	  --no-tests=error -j $(JOBS) --timeout 300 -L '$(ASAN_LABELS)'; \
	status=$$?; \
	if [ -n "$$(ls -A $(ASAN_REPORTS))" ]; then \
	  for f in $(ASAN_REPORTS)/*; do echo "== $$f"; cat "$$f"; done; \
	  echo "sanitizer reports above: the sanitizer run fails"; exit 1; \
	fi; exit $$status

run: deps build
	-scripts/install-desktop-entry $(BUILD)
	scripts/run-app $(BUILD)

bench: deps build
	@echo "benchmarks built under $(BUILD)/bench; run them as bench/*/README.md or the scripts beside them say"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
