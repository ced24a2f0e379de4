# The two commands of the README: `make run` and `make test`. Both install any
# missing Debian packages, configure and build first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps bench clean sanitize tsan format

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run.sh ./$(BUILD)/agent

# Most tests wait (on the processes, sockets and timers they start) more
# than they compute: twice as many at once as there are cores keeps the
# cores busy and halves the test phase on a two-core machine.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, in a
# build folder of its own so it never mixes objects with the release build.
# The options are also compiled into every executable (children started with
# a replaced environment keep them); every AddressSanitizer and leak report
# lands in <build>/sanitizer-logs and any report fails the target. GCC's
# separate UBSan runtime ignores a log path next to ASan (its reports
# vanish), so UBSan keeps stderr and stops the process at its first report.
# Warnings stay errors here too, except one: with the sanitizers at -O1,
# GCC 12 reports a boost::optional inside Beast's HTTP parser as maybe used
# uninitialized (a false positive in a third-party header that no flag of the
# release build shows), so that one warning is printed and does not fail.
SANITIZE_BUILD ?= build-sanitize
SANITIZE_LOG = $(abspath $(SANITIZE_BUILD))/sanitizer-logs/report
ASAN_OPTS = detect_leaks=1:abort_on_error=1:log_path=$(SANITIZE_LOG)
UBSAN_OPTS = print_stacktrace=1:halt_on_error=1
sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -O1 -g1 -fno-omit-frame-pointer -fno-sanitize-recover=undefined -Wno-error=maybe-uninitialized" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
	  -DAGENT_ASAN_OPTIONS="$(ASAN_OPTS)" -DAGENT_UBSAN_OPTIONS="$(UBSAN_OPTS)" >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS="$(ASAN_OPTS)" UBSAN_OPTIONS="$(UBSAN_OPTS)" \
	  bash scripts/sanitizer-run.sh $(SANITIZE_BUILD) $(JOBS)

# The whole suite under ThreadSanitizer, the same way. Its translation units
# take several times the memory of a release build: it compiles with fewer
# jobs. No suppressions: every report is ours to fix.
TSAN_BUILD ?= build-tsan
TSAN_JOBS ?= 3
TSAN_LOG = $(abspath $(TSAN_BUILD))/sanitizer-logs/report
TSAN_OPTS = halt_on_error=1:second_deadlock_stack=1:log_path=$(TSAN_LOG)
# GCC 12 at -O1 with the thread sanitizer reports array bounds inside
# std::string that are not there: they stay warnings in this build.
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1 -g1 -Wno-tsan -Wno-error=array-bounds" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
	  -DAGENT_TSAN_OPTIONS="$(TSAN_OPTS)" >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(TSAN_JOBS)
	TSAN_OPTIONS="$(TSAN_OPTS)" bash scripts/sanitizer-run.sh $(TSAN_BUILD) $(JOBS)

bench: build
	@cmake --build $(BUILD) --target benches -j $(JOBS)
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

# Lays out every C++ source with .clang-format; the suite's source_format
# test fails on any file left unformatted.
format: deps
	@bash scripts/format.sh .

clean:
	rm -rf $(BUILD)
