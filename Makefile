# The two commands of the README. Both install what is missing first.
# `make install` installs under PREFIX (default /usr/local), below DESTDIR
# when that is set: bin/qordep, share/man/man1, man5, man7 and
# share/doc/qordep/examples. The program it installs is a release build of
# its own (RELEASE_BUILD), stripped: no debug information in bin/.
BUILD ?= build
ASAN_BUILD ?= build-asan
RELEASE_BUILD ?= build-release
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all setup configure build demo check layers layers-check test asan clean bench release install

all: build

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The demo runs the binary alone: no test program is built for it.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target qordep
	bash examples/run-demo.sh $(BUILD)/qordep

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

asan: setup
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQORDEP_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The folders of src/ include one another in one direction only
# (scripts/layers.txt); this lists the includes between folders and fails
# on one that points up or sideways.
layers: setup
	python3 scripts/check_layers.py --list

# The same check for `make check`: the table only when the check fails.
layers-check: setup
	python3 scripts/check_layers.py --list-on-failure

# Here the set-up has installed every peer program of the interop and
# archiver tests: a missing one fails its tests instead of skipping them.
check: export QORDEP_REQUIRE_PEERS := 1
check: layers-check test asan

# The release build of the program, optimised from a profile of its own
# work: built once with counters, run through one small round of the toss
# benchmark (into *.MSG, Squish and JAM areas, each read back), then built
# again from what the counters saw. A failed round stops the build.
release: setup
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DQORDEP_PGO=generate >/dev/null
	find $(RELEASE_BUILD) -name '*.gcda' -delete
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target qordep
	NO_CRASHMAIL=1 ROUNDS=1 MODES=as-is bash bench/toss.sh $(RELEASE_BUILD)/qordep 3000x20 >/dev/null
	cmake -S . -B $(RELEASE_BUILD) -DQORDEP_PGO=use >/dev/null
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target qordep

install: release
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD) --prefix "$(PREFIX)" --strip

bench: release
	bash bench/run.sh $(RELEASE_BUILD)/qordep

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RELEASE_BUILD)
