# The two commands of the README.
#   make run   installs what is missing, builds, and starts Velto
#   make test  installs what is missing, builds, and runs every test
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: install build run test clean

install:
	./scripts/install.sh

build: install
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/velto $(ARGS)

# Installs, builds (without debug information) and runs every test, then the sanitizer and fuzzing
# stages; scripts/run-tests.sh prints the time of each stage at the end.
test:
	JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" ./scripts/run-tests.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-fuzz
