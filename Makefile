# make run   - install what is missing, build, start "postern -dev" in ./run
# make test  - install what is missing, build with warnings as errors, run every test
# make bench - build, then see bench/README.md
# make install [PREFIX=/usr/local] [DESTDIR=] - binary, example configuration,
#              systemd unit; as root on the live system also the postern user
# make deb   - build/postern_<version>_<arch>.deb (creates the user, enables nothing)
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=
# A compiler cache, when the machine has one, makes rebuilds in several
# checkouts cheap; CI without it builds the same way.
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: all deps configure build run test install deb clean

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

# The user and the configuration directory's owner belong to the machine, not
# to a staging tree: they are set up only when installing for real.
install: configure
	@cmake --build $(BUILD) --target postern -j $(JOBS)
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip
	@if [ -z "$(DESTDIR)" ] && [ "$$(id -u)" = 0 ]; then sh dist/debian/postinst configure; fi

deb: configure
	@cmake --build $(BUILD) --target postern -j $(JOBS)
	@cd $(BUILD) && cpack -G DEB -B "$(abspath $(BUILD))/deb" >/dev/null
	@mv -f $(BUILD)/deb/postern_*.deb $(BUILD)/ && ls $(BUILD)/postern_*.deb

clean:
	rm -rf $(BUILD)
