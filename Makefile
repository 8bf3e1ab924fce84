# The two entry points of the README. Both install what is missing first.
BUILD_TEST := build/test
BUILD_TSAN := build/tsan
BUILD_REL  := build/release
JOBS ?= $(shell nproc)

.PHONY: deps test fault tsan thread-safety run build release deb deb-check bench fuzz clean

deps:
	scripts/install-deps

# Tests: ASan + UBSan build, warnings as errors, every test through ctest;
# with the test switches that the end-to-end and fault tests set.
test: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTB_SANITIZE=ON -DTB_WERROR=ON \
	  -DTB_TEST_SWITCHES=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS) -LE fault

# The fault suite, quick: crashes, full disks, load and hostile input
# against the real binaries, in the test build (scripts/fault --long by hand).
fault: deps
	scripts/fault --quick --build $(BUILD_TEST)

# The tests of the code with threads of its own (label "threads": mirror,
# limiter, pipe, stand-in) under ThreadSanitizer, in a build of their own.
tsan: deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTB_TSAN=ON -DTB_WERROR=ON
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target thread_tests
	cd $(BUILD_TSAN) && ctest --output-on-failure -j $(JOBS) -L threads

# Clang's lock analysis (-Wthread-safety as an error) over every file of
# src/, syntax only, in build/thread-safety: what the GUARDED_BY, REQUIRES and
# EXCLUDES annotations claim, checked. Installs clang-19 when it is missing.
thread-safety:
	JOBS=$(JOBS) scripts/thread-safety

# Optimised binary, without the test switches.
release: deps
	cmake -S . -B $(BUILD_REL) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTB_TESTS=OFF \
	  -DTB_TEST_SWITCHES=OFF
	cmake --build $(BUILD_REL) -j $(JOBS)

run: release
	scripts/run

# The Debian package, built the Debian way (dpkg-buildpackage, debian/), in
# build/deb: a Release build of the program alone, without tests.
deb:
	scripts/install-deps deb
	JOBS=$(JOBS) scripts/build-deb

# The package checked as an administrator meets it: lintian, contents, an
# install with apt, the unit, the program, a purge. Installs and purges the
# package on this machine (CI).
deb-check: deb
	scripts/deb-check

clean:
	rm -rf build
