# Veltrin. `make run` builds and starts the app; `make test` builds and runs every test.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
# Where `make install` puts the program, its desktop entry and icons (DESTDIR for staging).
PREFIX ?= /usr/local
DESTDIR ?=
# `make demo DEMO=serve` serves the demo to a browser instead of opening the window.
DEMO ?= desktop
# Seconds per fuzz target: `make fuzz` runs each a few minutes, `make test` a short while.
FUZZ_SECONDS ?= 180
FUZZ_TEST_SECONDS ?= 12
# Each stage of `make test` is timed by scripts/stage.sh; the table and total print at the end.
STAGE = bash $(CURDIR)/scripts/stage.sh
TIMES ?= $(CURDIR)/$(BUILD)/stage-times.tsv
# The tests whose code runs on several threads: the task pool, the settings saves, the command
# table, the HTTP client, the search fan-out, the qBittorrent client, the connection test, the
# server, the scheduler cycle and loop, and the agent's model client, runs and chat. Two search
# tests are left out: they judge time limits (an 8-second one on a 40 MB answer, the 15-second
# cut of a started program) that the sanitizer's slowdown alone overruns.
TSAN_TARGETS = test_runtime test_config test_commands test_http prowlarr_search_test test_search_live \
	test_qbit_client test_downloads_commands serve_test test_agent_llm test_agent_chat test_agent_run \
	test_tv_scheduler test_agent_briefs test_briefs_cli
TSAN_TESTS = ^((TaskPool|SearchLive|SearchLiveOutcome|CancelToken|SleepFor|SettingsSave|Fixture|QbitClientTest|ServeTest|Server|HttpClient|LlmClientTest|Chat|ChatCli|AgentRun|Briefs|BriefsCli|Medic|CycleRealQbit|CycleFakeQbit|ProxyRedirects)\.|ProwlarrIT\.(Search|KindAndId|SlowIndexer|EveryIndexer|FailuresTimeouts|NothingEnabled|HungIndexerList|AnswersPastTheSearchBudget|BehindARedirect|ARedirectToAnother)|ProwlarrCli\.InvokeSearchAgainstTheFake|Commands\.TestConnections)

.PHONY: setup ui build run serve test test-stages test-core test-asan test-tsan test-fuzz test-ui test-e2e bench demo \
	demo-check install uninstall fuzz fuzz-build clean format

setup:
	$(STAGE) set-up bash scripts/setup.sh

ui:
	@if [ -f ui/package.json ]; then $(STAGE) "ui build" npm --prefix ui run build; fi

build: setup ui
	$(STAGE) "build: configure" cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(STAGE) "build: compile" cmake --build $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/veltrin

serve: build
	./$(BUILD)/veltrin serve

# Every stage runs in turn; the stage table is printed at the end, also when one failed.
test:
	@bash scripts/ci-times.sh start $(TIMES)
	@VELTRIN_TIMES=$(TIMES) $(MAKE) --no-print-directory test-stages; rc=$$?; \
		bash scripts/ci-times.sh report $(TIMES); exit $$rc

test-stages: build
	$(MAKE) test-core test-asan test-tsan test-fuzz test-ui test-e2e

test-core:
	$(STAGE) "ctest" ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --timeout 600

test-asan:
	$(STAGE) "asan: configure" cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVELTRIN_SANITIZE=ON -DVELTRIN_BENCH=OFF
	$(STAGE) "asan: compile" cmake --build $(ASAN_BUILD) -j$(JOBS)
	$(STAGE) "asan: ctest" env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS) --timeout 900

# The server's children inherit TSAN_OPTIONS: a race there ends the process, and its test fails.
test-tsan:
	$(STAGE) "tsan: configure" cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRIN_SANITIZE_THREAD=ON \
		-DVELTRIN_BENCH=OFF
	$(STAGE) "tsan: compile" cmake --build $(TSAN_BUILD) -j$(JOBS) --target veltrin $(TSAN_TARGETS)
	$(STAGE) "tsan: ctest" env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 \
		suppressions=$(CURDIR)/tests/tsan.supp" \
		ctest --test-dir $(TSAN_BUILD) --output-on-failure -j$(JOBS) --timeout 900 -R '$(TSAN_TESTS)'

# libFuzzer targets (fuzz/) in their own clang build, with AddressSanitizer and UBSan.
fuzz-build: setup
	$(STAGE) "fuzz: configure" cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
		-DCMAKE_CXX_COMPILER=clang++ -DVELTRIN_FUZZ=ON -DVELTRIN_DESKTOP=OFF -DVELTRIN_TESTS=OFF \
		-DVELTRIN_BENCH=OFF
	$(STAGE) "fuzz: compile" cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_all

fuzz: fuzz-build
	FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

test-fuzz: fuzz-build
	$(STAGE) "fuzz: run" env FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_TEST_SECONDS) bash scripts/fuzz.sh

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

uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/veltrin $(DESTDIR)$(PREFIX)/share/applications/com.marvek.veltrin.desktop
	for n in 16 24 32 48 64 128 256; do \
		rm -f $(DESTDIR)$(PREFIX)/share/icons/hicolor/$${n}x$${n}/apps/com.marvek.veltrin.png; \
	done
	rm -f $(DESTDIR)$(PREFIX)/share/icons/hicolor/scalable/apps/com.marvek.veltrin.svg

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) ui/dist
