# The two commands: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
# The update public key of a release: the base64 text of its minisign .pub file
# (`make release UPDATE_PUBKEY=...`). `make run` instead makes a development
# key pair under the build folder.
UPDATE_PUBKEY ?=
DEV_UPDATE_KEY ?= OFF

.PHONY: setup release test-build run test bench fuzz clean

setup:
	@tools/setup

release: setup
	@cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DQAVO_TEST_BUILD=OFF \
	  -DQAVO_UPDATE_PUBKEY=$(UPDATE_PUBKEY) -DQAVO_DEV_UPDATE_KEY=$(DEV_UPDATE_KEY) >/dev/null
	@cmake --build $(RELEASE_DIR) -j$(JOBS)

test-build: setup
	@cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQAVO_TEST_BUILD=ON >/dev/null
	@cmake --build $(TEST_DIR) -j$(JOBS)

run: DEV_UPDATE_KEY = ON
run: release
	$(RELEASE_DIR)/src/qavo $(ARGS)

test: test-build
	(cd $(TEST_DIR) && ctest --output-on-failure -j$(JOBS)); status=$$?; tools/slowest-tests $(TEST_DIR); exit $$status

bench: test-build
	@tools/bench

# The long fuzzing runs (tools/fuzz); `make test` runs each target briefly.
fuzz: setup
	@tools/fuzz

clean:
	rm -rf build
