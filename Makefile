# The two commands a new user needs:
#   make run   sets up, builds, starts the local demo services and opens the launcher
#              (RUN_ARGS=--second-release offers release 2.5.0, a small update of 2.4.0)
#   make test  sets up, builds and runs every test
# Also:
#   make fuzz      builds the libFuzzer targets (build/fuzz) and runs each for FUZZ_TIME
#                  seconds (default 600), one after another
#   make screenshots  every picture in docs/screenshots: the window under Xvfb and the
#                  page through veltaris-bridge
#   make sanitize  builds the native test suites under AddressSanitizer and UBSan
#                  (build/sanitize) and runs them. Not part of `make test`: on the 2-core
#                  machine its cold build takes about 28 min and its tests 7 min, which
#                  would take `make test` (19 min) well past 30 min.
.PHONY: all setup configure build run test bench package clean fuzz sanitize screenshots

# The project's own Node.js (scripts/setup installs it into tools/node when the machine's is
# too old for the page's tools) comes first for every target.
export PATH := $(CURDIR)/tools/node/bin:$(PATH)

BUILD_DIR := build/dev
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_TIME ?= 600

all: build

setup:
	@bash scripts/setup

configure: setup
	@cmake --preset dev >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	@bash scripts/run $(RUN_ARGS)

# Every suite, then a short fuzz of every target (each replays its corpus, then fuzzes
# for 20 s). A failing stage does not stop the later ones; the status is the worst.
test: build
	@status=0; \
	bash scripts/test || status=1; \
	echo "== fuzz smoke (replay each corpus, then 20 s per target)"; \
	bash scripts/fuzz --smoke || status=1; \
	exit $$status

fuzz: setup
	@bash scripts/fuzz --time $(FUZZ_TIME)

sanitize: setup
	@bash scripts/sanitize

bench: build
	@bash scripts/bench

screenshots: build
	@bash scripts/screenshots

package: setup
	@bash scripts/package

clean:
	rm -rf build ui/dist
