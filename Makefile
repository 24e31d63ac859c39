# The two commands: `make run` and `make test`. Both install what is missing first:
# `make run` what building and running need, `make test` also what only the tests need.
# `make install` puts the program, its desktop entry and icons under PREFIX
# (~/.local by default; `sudo make install PREFIX=/usr/local` for every user), and
# `make uninstall` removes them again with the folders install created, never the
# user's data.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
# The update public key of a release: the base64 text of its minisign .pub file
# (`make release UPDATE_PUBKEY=...`). `make run` instead makes a development
# key pair under the build folder.
UPDATE_PUBKEY ?=
DEV_UPDATE_KEY ?= OFF
PREFIX ?= $(HOME)/.local
# Must match the build's QAVO_IDENTIFIER: it names the desktop entry and the icons.
IDENTIFIER := app.qavo.qavoly

.PHONY: setup setup-tests release test-build run test bench fuzz clean install uninstall

setup:
	@tools/setup

setup-tests:
	@tools/setup --tests

release: setup
	@cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DQAVO_TEST_BUILD=OFF \
	  -DQAVO_UPDATE_PUBKEY=$(UPDATE_PUBKEY) -DQAVO_DEV_UPDATE_KEY=$(DEV_UPDATE_KEY) >/dev/null
	@cmake --build $(RELEASE_DIR) -j$(JOBS)

test-build: setup-tests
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
fuzz: setup-tests
	@tools/fuzz

# Without a release key the installed program trusts a development key of this build
# folder only, as `make run` does; updates signed by anyone else are refused.
install: DEV_UPDATE_KEY = $(if $(UPDATE_PUBKEY),OFF,ON)
install: release
	@cmake --install $(RELEASE_DIR) --prefix "$(PREFIX)" >/dev/null
	@echo "installed $(DESTDIR)$(PREFIX)/bin/qavo and its desktop entry $(IDENTIFIER).desktop"

# Only the files `make install` puts there and the folders it created
# (packaging/linux/uninstall.cmake); the data folder under share/$(IDENTIFIER)
# (the same place as ~/.local/share/$(IDENTIFIER) for the default prefix) stays.
uninstall:
	@cmake -D QAVO_IDENTIFIER=$(IDENTIFIER) -D "QAVO_ROOT=$(DESTDIR)$(PREFIX)" -P packaging/linux/uninstall.cmake

clean:
	rm -rf build
