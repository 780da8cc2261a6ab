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

test: build
	./scripts/run-tests.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan
