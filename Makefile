# Veltrin. `make run` builds and starts the app; `make test` builds and runs every test.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: setup ui build run serve test test-core test-asan test-ui test-e2e bench demo clean format

setup:
	bash scripts/setup.sh

ui:
	@if [ -f ui/package.json ]; then cd ui && npm run build; fi

build: setup ui
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/veltrin

serve: build
	./$(BUILD)/veltrin serve

test: build
	$(MAKE) test-core test-asan test-ui test-e2e

test-core:
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

test-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVELTRIN_SANITIZE=ON -DVELTRIN_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j$(JOBS) --timeout 900

test-ui:
	@if [ -f ui/package.json ]; then cd ui && npm test; fi

test-e2e:
	@if [ -f e2e/package.json ]; then cd e2e && VELTRIN_BUILD=$(CURDIR)/$(BUILD) npm test; fi

bench: build
	bash scripts/bench.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) ui/dist
