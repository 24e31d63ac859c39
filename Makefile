# The two commands: `make run` and `make test`. Both install what is missing first:
# `make run` what building and running need, `make test` also what only the tests need.
# `make install` puts the program, its desktop entry and icons under PREFIX
# (~/.local by default; `sudo make install PREFIX=/usr/local` for every user), and
# `make uninstall` removes them again, never the user's data.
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
ICON_SIZES := 16 24 32 48 64 128 256 512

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
	@-command -v update-desktop-database >/dev/null && update-desktop-database -q "$(DESTDIR)$(PREFIX)/share/applications"
	@-command -v gtk-update-icon-cache >/dev/null && gtk-update-icon-cache -q -t "$(DESTDIR)$(PREFIX)/share/icons/hicolor"
	@echo "installed $(DESTDIR)$(PREFIX)/bin/qavo and its desktop entry $(IDENTIFIER).desktop"

# Only the files `make install` puts there; the data folder under share/$(IDENTIFIER)
# (the same place as ~/.local/share/$(IDENTIFIER) for the default prefix) stays.
uninstall:
	rm -f "$(DESTDIR)$(PREFIX)/bin/qavo" "$(DESTDIR)$(PREFIX)/share/applications/$(IDENTIFIER).desktop" \
	  "$(DESTDIR)$(PREFIX)/share/icons/hicolor/scalable/apps/$(IDENTIFIER).svg" \
	  $(foreach s,$(ICON_SIZES),"$(DESTDIR)$(PREFIX)/share/icons/hicolor/$(s)x$(s)/apps/$(IDENTIFIER).png")
	@-command -v update-desktop-database >/dev/null && [ -d "$(DESTDIR)$(PREFIX)/share/applications" ] && \
	  update-desktop-database -q "$(DESTDIR)$(PREFIX)/share/applications"

clean:
	rm -rf build
