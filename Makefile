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

.PHONY: all setup configure build demo check layers layers-check test asan clean bench install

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

install: setup
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target qordep
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD) --prefix "$(PREFIX)" --strip

bench: build
	bash bench/run.sh $(BUILD)/qordep

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RELEASE_BUILD)
