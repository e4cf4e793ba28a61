# make run        - install what the server needs, build the server alone, start it in ./run
#                   with dev/catcher.yaml (SMTP on 127.0.0.1:2525, the catcher on
#                   http://127.0.0.1:8025/catcher)
# make test       - install what is missing, build with warnings as errors, run every
#                   test, then build the unit tests with ASan and UBSan and run them
# make test-crash - the kill-and-restart scenario at scale (CRASH_KILLS, default 100;
#                   CRASH_MAILBOX_FORMAT=maildir for Maildir mailboxes)
# make fuzz       - build the libFuzzer targets with clang and run each for
#                   FUZZ_SECONDS (default 60)
# make bench      - build, then see bench/README.md
# make install    - [PREFIX=/usr/local] [DESTDIR=] binary, sendmail and mailq links,
#                   example configuration, systemd unit; as root on the live system
#                   also the postern user, and /usr/sbin/sendmail where none is
# make deb        - build/postern_<version>_<arch>.deb (creates the user, enables nothing)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
CRASH_KILLS ?= 100
CRASH_MAILBOX_FORMAT ?= eml
JOBS ?= $(shell nproc)
# make run configures a new build folder without the unit tests and asks
# only for the server's packages; make build and make test turn them on.
TESTING ?= ON
DEPS_SET ?=
PREFIX ?= /usr/local
DESTDIR ?=
# A compiler cache, when the machine has one, makes rebuilds in several
# checkouts cheap; CI without it builds the same way.
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# The unit tests share a precompiled header; ccache reuses their objects
# only when told that is safe.
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime
# Every clone (CI's is a new folder each time) hits the same cache: paths under
# the checkout are rewritten relative to it, and the working folder is not hashed.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true

.PHONY: all deps configure build build-server run test test-asan test-crash fuzz install deb clean

all: build

deps:
	@./scripts/deps.sh $(DEPS_SET)

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=$(TESTING) \
	    $(LAUNCHER) >/dev/null; \
	elif [ "$(TESTING)" = ON ] && grep -q '^BUILD_TESTING:BOOL=OFF' $(BUILD)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD) -DBUILD_TESTING=ON >/dev/null; \
	fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The server alone: make run needs neither the unit tests nor their header.
build-server: configure
	@cmake --build $(BUILD) --target postern -j $(JOBS)

run: DEPS_SET = server
run: TESTING = OFF
run: build-server
	@mkdir -p run
	@echo "postern: SMTP on 127.0.0.1:2525, catcher on http://127.0.0.1:8025/catcher"
	@echo "try:     swaks --server 127.0.0.1:2525 --to anyone@anywhere.example"
	@cd run && exec ../$(BUILD)/postern -config ../dev/catcher.yaml

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-asan

# Unit tests and fuzz-corpus replays only, in their own build folder.
test-asan: deps
	@if [ ! -f $(ASAN_BUILD)/build.ninja ]; then \
	  cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPOSTERN_SANITIZE=ON \
	    $(LAUNCHER) >/dev/null; \
	fi
	@cmake --build $(ASAN_BUILD) --target unit_tests -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test-crash: build
	@POSTERN_BIN=$(abspath $(BUILD))/postern /usr/bin/python3 tests/e2e/32_crash_restart.py \
	  --kills $(CRASH_KILLS) --mailbox-format $(CRASH_MAILBOX_FORMAT)

fuzz: deps
	@if [ ! -f $(FUZZ_BUILD)/build.ninja ]; then \
	  CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	    -DCMAKE_BUILD_TYPE=Release -DPOSTERN_FUZZ=ON -DBUILD_TESTING=OFF \
	    -DPOSTERN_WERROR=OFF $(LAUNCHER) >/dev/null; \
	fi
	@cmake --build $(FUZZ_BUILD) --target fuzz_targets -j $(JOBS)
	@./scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The user and the configuration directory's owner belong to the machine, not
# to a staging tree: they are set up only when installing for real.
install: configure
	@cmake --build $(BUILD) --target postern -j $(JOBS)
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip
	@if [ -z "$(DESTDIR)" ] && [ "$$(id -u)" = 0 ]; then sh dist/debian/postinst configure; fi
	@if [ -z "$(DESTDIR)" ] && [ "$$(id -u)" = 0 ] && [ "$(PREFIX)" != /usr ]; then \
	  for link in /usr/sbin/sendmail /usr/bin/mailq; do \
	    if [ -e $$link ] || [ -L $$link ]; then echo "install: $$link kept (another mail system's?)"; \
	    else ln -s $(PREFIX)/sbin/postern $$link; fi; \
	  done; \
	fi

deb: configure
	@cmake --build $(BUILD) --target postern -j $(JOBS)
	@cd $(BUILD) && cpack -G DEB -B "$(abspath $(BUILD))/deb" >/dev/null
	@mv -f $(BUILD)/deb/postern_*.deb $(BUILD)/ && ls $(BUILD)/postern_*.deb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
