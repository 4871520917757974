# The two commands a new user needs:
#   make run   sets up, builds, starts the local demo services and opens the launcher
#   make test  sets up, builds and runs every test
.PHONY: all setup configure build run test bench package clean

BUILD_DIR := build/dev
JOBS ?= 2

all: build

setup:
	@bash scripts/setup

configure: setup
	@cmake --preset dev >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	@bash scripts/run

test: build
	@bash scripts/test

bench: build
	@bash scripts/bench

package: setup
	@bash scripts/package

clean:
	rm -rf build ui/dist
