# Veltrin. `make run` builds and starts the app; `make test` builds and runs every test.
JOBS ?= $(shell nproc)
BUILD ?= build
# One clang tree with AddressSanitizer and UBSan builds the tests and the libFuzzer targets.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# The Windows cross-build (MinGW-w64) and the cache of its libraries (scripts/setup-win.sh).
WIN_BUILD ?= build-win
WIN_DEPS ?= $(CURDIR)/.win-deps
WIN_STAGE ?= windows
# The Windows programs' optimisation: -O2 for what ships; `make test` builds its tree at -O1.
WIN_OPT ?= -O2
FUZZ_BUILD ?= $(ASAN_BUILD)
# Where `make install` puts the program, its desktop entry and icons (DESTDIR for staging).
PREFIX ?= /usr/local
DESTDIR ?=
# `make demo DEMO=serve` serves the demo to a browser instead of opening the window.
DEMO ?= desktop
# Seconds per fuzz target: `make fuzz` runs each a few minutes, `make test` a short while.
FUZZ_SECONDS ?= 180
FUZZ_TEST_SECONDS ?= 6
# Each stage of `make test` is timed by scripts/stage.sh; the table and total print at the end.
STAGE = bash $(CURDIR)/scripts/stage.sh
TIMES ?= $(CURDIR)/$(BUILD)/stage-times.tsv
# Every tree builds with Ninja; `configure.sh DIR ARGS` configures one (a tree made earlier with
# another generator is configured afresh).
CONFIGURE = bash $(CURDIR)/scripts/configure.sh
# The optimised trees keep line tables (enough for backtraces) rather than full debug information,
# and compile the test code at -O1: the core it exercises builds at -O2.
OPTIMISED = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
	-DVELTRIN_TEST_CODE_FLAGS=-O1

.PHONY: windows windows-wait wine-stop test-win setup ui build test-build asan-build run serve test test-stages test-core test-asan test-tsan test-fuzz test-ui test-e2e bench demo \
	demo-check install uninstall deb deb-check fuzz fuzz-build clean format windows-installer test-win-installer

# Inside `make test` the set-up and the front end are done once, before the first tree (SET_UP=1).
setup:
	@if [ -z "$(SET_UP)" ]; then $(STAGE) set-up bash scripts/setup.sh; fi

ui:
	@if [ -z "$(SET_UP)" ] && [ -f ui/package.json ]; then $(STAGE) "ui build" npm --prefix ui run build; fi

build: setup ui
	$(STAGE) "build: configure" $(CONFIGURE) $(BUILD) $(OPTIMISED) -DVELTRIN_TEST_SET=all
	$(STAGE) "build: compile" cmake --build $(BUILD) -j$(JOBS)

# The optimised tree of `make test`: the program, the stand-in services, the benchmarks and only
# the tests whose verdict needs a build without sanitizers; every test runs in the sanitizers'
# tree (see VELTRIN_TEST_SET in CMakeLists.txt).
test-build: setup ui
	$(STAGE) "build: configure" $(CONFIGURE) $(BUILD) $(OPTIMISED) -DVELTRIN_TEST_SET=optimised
	$(STAGE) "build: compile" cmake --build $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/veltrin

serve: build
	./$(BUILD)/veltrin serve

# Every stage runs in turn; the stage table is printed at the end, also when one failed.
test:
	@bash scripts/ci-times.sh start $(TIMES)
	@VELTRIN_TIMES=$(TIMES) $(MAKE) --no-print-directory test-stages; rc=$$?; \
		bash scripts/ci-times.sh end $(TIMES); bash scripts/ci-times.sh report $(TIMES); exit $$rc

# The Windows libraries and programs build in the background, at the lowest priority, while the
# Linux trees build and run their tests: they take what CPU time those leave idle, and test-win
# waits for them.
test-stages: test-build
	@bash scripts/background.sh start $(WIN_BUILD)/background nice -n 19 ionice -c3 \
		$(MAKE) --no-print-directory SET_UP=1 WIN_STAGE="windows (background)" WIN_OPT=-O1 windows
	$(MAKE) SET_UP=1 WIN_BACKGROUND=1 test-core test-asan test-fuzz test-tsan test-ui test-e2e test-win \
		test-win-installer wine-stop

# The wineservers the Windows tests left waiting for more calls.
wine-stop:
	@for prefix in $${VELTRIN_WINEPREFIX:-$$HOME/.cache/veltrin-wine} /tmp/veltrin-installer-wine; do \
		[ -d "$$prefix" ] && WINEPREFIX=$$prefix timeout 30 wineserver -k 2>/dev/null; done; true

test-core:
	$(STAGE) "ctest" ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --timeout 600

# The sanitizers' tree: clang, optimised lightly (-O1) with line tables only, every test and every
# fuzz target. The core is instrumented for the fuzzers' coverage as well. The test code builds
# unoptimised (half the compile time under the sanitizers); the stand-in programs are not needed.
asan-build: setup ui
	$(STAGE) "asan: configure" $(CONFIGURE) $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Sanitize \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -gline-tables-only" \
		-DVELTRIN_TEST_CODE_FLAGS=-O0 -DVELTRIN_SANITIZE=ON -DVELTRIN_FUZZ=ON -DVELTRIN_BENCH=OFF \
		-DVELTRIN_FAKES=OFF
	$(STAGE) "asan: compile" cmake --build $(ASAN_BUILD) -j$(JOBS) $(ASAN_TARGETS)

test-asan: asan-build
	$(STAGE) "asan: ctest" env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS) --timeout 900

# Only the threaded tests (label "threads", see CMakeLists.txt) and the program they start, built
# at -O1 with line tables.
# The server's children inherit TSAN_OPTIONS: a race there ends the process, and its test fails.
test-tsan:
	$(STAGE) "tsan: configure" $(CONFIGURE) $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DVELTRIN_TEST_CODE_FLAGS=-O1 \
		-DVELTRIN_SANITIZE_THREAD=ON -DVELTRIN_BENCH=OFF
	$(STAGE) "tsan: compile" cmake --build $(TSAN_BUILD) -j$(JOBS) --target threaded_tests
	$(STAGE) "tsan: ctest" env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 \
		suppressions=$(CURDIR)/tests/tsan.supp" \
		ctest --test-dir $(TSAN_BUILD) --output-on-failure -j$(JOBS) --timeout 900 -L threads

# Windows: veltrin.exe (the tray app) and veltrin-cli.exe (invoke, serve, commands), cross-built
# with MinGW-w64 and linked statically. The libraries come from Debian's source packages.
windows: setup ui
	$(STAGE) "$(WIN_STAGE): libraries" env VELTRIN_WIN_DEPS=$(WIN_DEPS) bash scripts/setup-win.sh
	@mkdir -p $(WIN_BUILD)
	g++ -O1 -std=c++20 cmake/embed_assets.cpp -o $(WIN_BUILD)/embed_assets-host
	$(STAGE) "$(WIN_STAGE): configure" $(CONFIGURE) $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
		-DVELTRIN_WIN_PREFIX=$(WIN_DEPS)/prefix -DVELTRIN_HOST_EMBED_ASSETS=$(CURDIR)/$(WIN_BUILD)/embed_assets-host \
		-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="$(WIN_OPT) -DNDEBUG" -DVELTRIN_BENCH=OFF \
		-DVELTRIN_FAKES=OFF -DVELTRIN_TEST_CODE_FLAGS=-O1
	$(STAGE) "$(WIN_STAGE): compile" cmake --build $(WIN_BUILD) -j$(JOBS)

# The build `make test` started in the background: its end awaited (an hour at most), its log
# shown when it failed.
windows-wait:
	$(STAGE) "windows: waiting for the build" bash scripts/background.sh wait $(WIN_BUILD)/background 3600

# The Windows programs' tests under wine (label "windows"; the tray's under Xvfb), the server's
# hostile-request tests against the Windows program, then the programs end to end.
test-win: $(if $(WIN_BACKGROUND),windows-wait,windows)
	$(STAGE) "windows: ctest" xvfb-run -a -s "-screen 0 1280x800x24" \
		ctest --test-dir $(WIN_BUILD) --output-on-failure -j$(JOBS) --timeout 300 --repeat until-pass:2
	@awk '/tests? from .* ran\./ { n += $$2; p++ } /FAILED TEST/ { f++ } \
		END { printf "windows: %d tests in %d runs of the test programs under wine, %d run(s) with failures\n", n, p, f }' \
		$(WIN_BUILD)/Testing/Temporary/LastTest.log
	$(STAGE) "windows: serve_test" bash scripts/win-serve-test.sh $(BUILD) $(WIN_BUILD)
	$(STAGE) "windows: end to end" bash scripts/test-win-e2e.sh $(WIN_BUILD) $(BUILD)

# libFuzzer targets (fuzz/), built in the sanitizers' tree; `make fuzz` builds only them.
fuzz-build: asan-build
fuzz: ASAN_TARGETS = --target fuzz_all

fuzz: fuzz-build
	FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

test-fuzz: fuzz-build
	$(STAGE) "fuzz: run" env FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_TEST_SECONDS) FUZZ_JOBS=$(JOBS) \
		bash scripts/fuzz.sh

test-ui:
	@if [ -f ui/package.json ]; then $(STAGE) vitest npm --prefix ui test; fi

test-e2e:
	@if [ -f e2e/package.json ]; then \
		VELTRIN_BUILD=$(CURDIR)/$(BUILD) $(STAGE) "browser tests" npm --prefix e2e test; fi

bench: build
	BUILD=$(BUILD) bash scripts/bench.sh

# A real qbittorrent-nox and the stand-in Prowlarr, TVmaze and model, with the app pointed at them
# in a scratch data folder; Ctrl+C stops all of it.
demo: build
	BUILD=$(BUILD) DEMO=$(DEMO) bash scripts/demo.sh

# The demo served, then a search and a grab through its API, and everything stopped again.
demo-check: build
	BUILD=$(BUILD) bash scripts/demo-check.sh

# The program, its desktop entry (the applications menu) and its icons; run `make build` first.
install:
	@test -x $(BUILD)/veltrin || { echo "no $(BUILD)/veltrin: run \`make build\` first"; exit 1; }
	install -Dm755 $(BUILD)/veltrin $(DESTDIR)$(PREFIX)/bin/veltrin
	@if [ -x $(BUILD)/veltrin-server ]; then \
		install -Dm755 $(BUILD)/veltrin-server $(DESTDIR)$(PREFIX)/bin/veltrin-server; fi
	install -d $(DESTDIR)$(PREFIX)/share/applications
	sed 's|@BINDIR@|$(PREFIX)/bin|' packaging/com.marvek.veltrin.desktop \
		> $(DESTDIR)$(PREFIX)/share/applications/com.marvek.veltrin.desktop
	chmod 644 $(DESTDIR)$(PREFIX)/share/applications/com.marvek.veltrin.desktop
	for n in 16 24 32 48 64 128 256; do \
		install -Dm644 icons/veltrin-$$n.png \
			$(DESTDIR)$(PREFIX)/share/icons/hicolor/$${n}x$${n}/apps/com.marvek.veltrin.png; \
	done
	install -Dm644 icons/veltrin.svg $(DESTDIR)$(PREFIX)/share/icons/hicolor/scalable/apps/com.marvek.veltrin.svg
	@if [ -z "$(DESTDIR)" ]; then \
		gtk-update-icon-cache -q -t $(PREFIX)/share/icons/hicolor 2>/dev/null || true; \
		update-desktop-database -q $(PREFIX)/share/applications 2>/dev/null || true; \
	fi

# Debian packages of the programs in $(BUILD): veltrin (the desktop app) and veltrin-server (the
# headless program and its systemd user unit), in $(BUILD)/deb. `make deb-check` installs both in
# a clean Debian 12 root and runs veltrin-server there (a few minutes; not part of `make test`).
deb: build
	bash scripts/make-deb.sh $(BUILD) $(BUILD)/deb

deb-check: deb
	bash scripts/deb-check.sh $(BUILD)/deb

uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/veltrin $(DESTDIR)$(PREFIX)/bin/veltrin-server \
		$(DESTDIR)$(PREFIX)/share/applications/com.marvek.veltrin.desktop
	for n in 16 24 32 48 64 128 256; do \
		rm -f $(DESTDIR)$(PREFIX)/share/icons/hicolor/$${n}x$${n}/apps/com.marvek.veltrin.png; \
	done
	rm -f $(DESTDIR)$(PREFIX)/share/icons/hicolor/scalable/apps/com.marvek.veltrin.svg

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz ui/dist

# The Windows installer (NSIS, per-user) from the cross-built programs in $(WIN_BUILD)/.
windows-installer: $(if $(WIN_BACKGROUND),windows-wait,windows)
	$(STAGE) "windows: installer" bash scripts/build-installer.sh $(WIN_BUILD)

# Silent install, start-at-sign-in, uninstall and uninstall with /PURGE of it under wine.
test-win-installer: windows-installer
	$(STAGE) "windows: installer test" bash scripts/test-installer.sh $(WIN_BUILD)
