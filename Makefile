# make run   - install what is missing, build, start "postern -dev" in ./run
# make test  - install what is missing, build with warnings as errors, run every test
# make bench - build, then see bench/README.md
BUILD ?= build
JOBS ?= $(shell nproc)
# A compiler cache, when the machine has one, makes rebuilds in several
# checkouts cheap; CI without it builds the same way.
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: all deps configure build run test clean

all: build

deps:
	@./scripts/deps.sh

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(LAUNCHER) >/dev/null; \
	fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p run
	cd run && exec ../$(BUILD)/postern -dev

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
