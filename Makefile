# The two commands of the README: `make run` and `make test`.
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
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Debian package, as $(BUILD)/vumo_VERSION_ARCH.deb.
deb: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
