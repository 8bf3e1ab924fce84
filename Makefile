# The two entry points of the README. Both install what is missing first.
BUILD_TEST := build/test
BUILD_REL  := build/release
JOBS ?= $(shell nproc)

.PHONY: deps test run build release bench fuzz clean

deps:
	scripts/install-deps

# Tests: ASan + UBSan build, every test through ctest.
test: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTB_SANITIZE=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)

# Optimised binary.
release: deps
	cmake -S . -B $(BUILD_REL) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTB_TESTS=OFF
	cmake --build $(BUILD_REL) -j $(JOBS)

run: release
	scripts/run

clean:
	rm -rf build
