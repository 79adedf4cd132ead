# The two commands of the README: `make run` and `make test`.
SHELL := /bin/bash
BUILD ?= build
ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build run test deb lint clean configure

all: build

# cmake writes the Makefile only when configuring succeeded, so a failed
# configure is simply tried again by the next make.
$(BUILD)/Makefile:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

# Only the program it runs.
run: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS) --target vumo
	./$(BUILD)/vumo $(ARGS)

# Configured again first, so that GoogleTest installed since is found.
test:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@grep -q '^VUMO_HAVE_TESTS:INTERNAL=ON' $(BUILD)/CMakeCache.txt || \
	  { echo "make test: GoogleTest is missing; install it with: apt-get install libgtest-dev"; exit 1; }
	@grep -q '^VUMO_HAVE_SQLITE:INTERNAL=\(ON\|TRUE\|1\)' $(BUILD)/CMakeCache.txt || \
	  { echo "make test: SQLite is missing; install it with: apt-get install libsqlite3-dev"; exit 1; }
	@grep -q '^VUMO_HAVE_TOP:INTERNAL=\(ON\|TRUE\|1\)' $(BUILD)/CMakeCache.txt || \
	  { echo "make test: ncurses is missing; install it with: apt-get install libncurses-dev"; exit 1; }
	cmake --build $(BUILD) -j $(JOBS)
	@cd $(BUILD) && { ctest --output-on-failure -j $(JOBS) | tee ctest.out; status=$${PIPESTATUS[0]}; \
	  bash ../tests/skipped.sh . ctest.out; exit $$status; }

# The Debian package, built by dpkg-buildpackage and debhelper from a copy of
# the tree under $(BUILD)/deb (dpkg-buildpackage writes beside the tree it
# builds): $(BUILD)/vumo_VERSION_ARCH.deb and its -dbgsym package.
deb:
	@command -v dpkg-buildpackage >/dev/null && command -v dh >/dev/null || \
	  { echo "make deb: needs dpkg-dev and debhelper; install them with: apt-get install dpkg-dev debhelper"; exit 1; }
	rm -rf $(BUILD)/deb && mkdir -p $(BUILD)/deb/vumo
	tar -C . --exclude='./build*' --exclude=./.git -cf - . | tar -C $(BUILD)/deb/vumo -xf -
	cd $(BUILD)/deb/vumo && dpkg-buildpackage -b -us -uc -j$(JOBS)
	cp $(BUILD)/deb/*.deb $(BUILD)/

clean:
	rm -rf $(BUILD)
