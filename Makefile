# make run   installs what is missing, builds, and starts the system on a local default
#            configuration (all fixed paths under ./run-root, nothing outside it touched).
# make test  installs what is missing, builds, and runs every test: unit and integration
#            tests, then the monitor core's and the meter daemons' unit tests under
#            ASan+UBSan, the core's under TSan, then the board build (test-arm) and a short
#            run of every fuzz target (test-fuzz).
# make fuzz  runs every fuzz target for FUZZ_SECONDS (default 60) each.
JOBS ?= $(shell nproc)
# The plain tree's tests spend most of their time waiting on serial lines (a meter's pauses
# and time-outs), not on a core: at least sixteen run side by side, also on two cores.
TEST_JOBS ?= $(shell n=$$(( $$(nproc) * 2 )); [ $$n -lt 16 ] && n=16; echo $$n)
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
# Every build of the tree takes its warnings as errors.
CMAKE_OPTS := $(CMAKE_GEN) -DWERROR=ON
# A compiler cache shared by every clone on this machine: one folder, and paths below the
# clone's top taken as relative, so a second clone of the same commit compiles nothing anew.
ifneq ($(shell command -v ccache),)
CMAKE_OPTS += -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
export CCACHE_DIR ?= $(HOME)/.cache/ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_MAXSIZE ?= 20G
# The test units' shared precompiled header (cmake/Testing.cmake) is cacheable only when ccache
# may leave the header's own macros and the time macros out of its hash (the code uses no
# __DATE__ or __TIME__); the depend mode hashes the compiler's list of included files instead
# of running the preprocessor for each lookup.
export CCACHE_SLOPPINESS := pch_defines,time_macros
export CCACHE_DEPEND := true
endif
# Line tables (-g1) are enough for stack traces, crash reports, sanitizer reports and profiles
# to name file and line, and cost a fifth to a quarter less compile time than full debug
# information, with objects a quarter the size to link: every tree of `make test` keeps line
# tables only (the sanitizer trees' Debug build too: unoptimized, so no frame is inlined away).
# (A debugger's view of variables needs a tree of your own: cmake -DCMAKE_BUILD_TYPE=Debug.)
LINE_TABLES := -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
DEBUG_LINE_TABLES := -DCMAKE_C_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS_DEBUG="-g1"
# `make test` prints the time of each phase (tools/phase).
PHASE := tools/phase

.PHONY: all deps build check-includes test test-main test-asan test-tsan run bench clean \
        fuzz fuzz-build test-fuzz test-arm run-main-tests asan-build tsan-build arm-build \
        run-asan-tests run-tsan-tests run-arm-tests run-fuzz-tests lane-tests lane-long-tests \
        lane-builds lane-main-tests lane-asan-tests lane-tsan-tests lane-arm-tests \
        lane-asan-build lane-tsan-build lane-arm-build lane-fuzz-build lane-fuzz-tests \
        configure configure-main configure-asan configure-tsan configure-arm

all: build

# Checking the packages takes three seconds; `make test` checks them once, in its configure
# phase, and tells the makes after it (DEPS_CHECKED=1) not to check them again for each tree.
deps:
	@[ -n "$(DEPS_CHECKED)" ] || tools/install-deps

# The benchmarks are configured in the plain tree but built by `make bench` only (no test
# runs one).
build: configure-main
	cmake --build build -j $(JOBS)

# Each tree is configured once, by its configure-* target. `make test` configures all four at
# once before the plain build: a configure is ten seconds of one core, and three of them one
# after the other in the builds' lane below held that lane, which bounds the run, up by 30 s.
configure: configure-main configure-asan configure-tsan configure-arm
configure-main: deps
	@[ -f build/CMakeCache.txt ] || cmake -S . -B build $(CMAKE_OPTS) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LINE_TABLES) >/dev/null
# The ASan+UBSan tree is built by clang with libFuzzer's coverage instrumentation (FUZZ): one
# tree holds the fuzz targets and the sanitized unit tests, so the libraries the fuzzers and
# the tests share (the meter daemons', the configuration store's, ...) are compiled once.
configure-asan: deps
	@[ -f build-asan/CMakeCache.txt ] || CC=clang CXX=clang++ cmake -S . -B build-asan $(CMAKE_OPTS) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LINE_TABLES) -DFUZZ=ON -DSANITIZE=address,undefined -DBUILD_BENCH=OFF >/dev/null
configure-tsan: deps
	@[ -f build-tsan/CMakeCache.txt ] || cmake -S . -B build-tsan $(CMAKE_OPTS) -DCMAKE_BUILD_TYPE=Debug \
	  $(DEBUG_LINE_TABLES) -DSANITIZE=thread -DBUILD_BENCH=OFF >/dev/null
configure-arm: deps
	@[ -f build-arm/CMakeCache.txt ] || cmake -S . -B build-arm $(CMAKE_OPTS) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LINE_TABLES) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake -DBUILD_BENCH=OFF >/dev/null
# Each tree is built for what it tests: build/ (everything, every test), build-asan/ (the
# monitor core's and the meter daemons' unit tests under ASan+UBSan, and the fuzz targets),
# build-tsan/ (the core's and the device framework's threaded tests under TSan), build-arm/
# (the unit tests, under qemu-arm).
# After the plain build, three lanes run side by side (-Otarget prints each step's output
# whole when it ends, with its phase time):
# - the plain tree's tests but the longest, then each other tree's tests in turn, each as
#   soon as its build is there; one test run at a time, so no test waits for a core behind
#   another run's tests;
# - the longest plain tests (those of LONG_TEST_SECONDS or more in tests/costs.txt) and the
#   `make run` test: they wait on a meter's pauses and time-outs, not on a core, and beside
#   the other lane they no longer hold every later run up;
# - the other trees' builds one after the other and then the fuzz run, at the lowest
#   priority, so that the tests get the cores whenever they ask: the ASan tree's tests, the
#   board's, the TSan tree's, and last the fuzz targets in the ASan tree (most of what they
#   link is built by then), as the fuzz run is the shortest thing left after the last build.
#   The board's build comes second: its tests under qemu-arm are the longest of the runs
#   (two minutes) and no longer wait for the TSan build.
LONG_TEST_SECONDS ?= 60
LONG_TESTS := ^($(shell awk -v s=$(LONG_TEST_SECONDS) '$$3 >= s { gsub(/\./, "\\.", $$1); printf "%s|", $$1 }' \
  tests/costs.txt 2>/dev/null)RunLocal\..*)$$
test:
	@$(PHASE) includes $(MAKE) --no-print-directory check-includes
	@$(PHASE) configure $(MAKE) --no-print-directory -j 5 -Otarget configure
	@$(PHASE) build $(MAKE) --no-print-directory DEPS_CHECKED=1 build
	@$(PHASE) tests+builds $(MAKE) --no-print-directory DEPS_CHECKED=1 -j 3 -Otarget lane-tests lane-long-tests lane-builds

lane-tests: lane-tsan-tests
lane-long-tests:
	@$(call seed_test_costs,build)
	@$(PHASE) long-tests sh -c "cd build && ctest -R '$(LONG_TESTS)' -j $(TEST_JOBS) --output-on-failure --timeout 600"
lane-builds: lane-fuzz-tests

lane-main-tests:
	@$(call seed_test_costs,build)
	@$(PHASE) tests sh -c "cd build && ctest -E '$(LONG_TESTS)' -j $(TEST_JOBS) --output-on-failure --timeout 600"
lane-asan-tests: lane-main-tests lane-asan-build
	@$(PHASE) asan $(MAKE) --no-print-directory run-asan-tests
lane-arm-tests: lane-asan-tests lane-arm-build
	@$(PHASE) arm $(MAKE) --no-print-directory run-arm-tests
lane-tsan-tests: lane-arm-tests lane-tsan-build
	@$(PHASE) tsan $(MAKE) --no-print-directory run-tsan-tests

lane-asan-build:
	@$(PHASE) asan-build nice -n 19 $(MAKE) --no-print-directory asan-build
lane-arm-build: lane-asan-build
	@$(PHASE) arm-build nice -n 19 $(MAKE) --no-print-directory arm-build
lane-tsan-build: lane-arm-build
	@$(PHASE) tsan-build nice -n 19 $(MAKE) --no-print-directory tsan-build
lane-fuzz-build: lane-tsan-build
	@$(PHASE) fuzz-build nice -n 19 $(MAKE) --no-print-directory fuzz-build
lane-fuzz-tests: lane-fuzz-build
	@$(PHASE) fuzz nice -n 19 $(MAKE) --no-print-directory run-fuzz-tests

# Every quoted include names its header from the top of the tree and points down the layers.
check-includes:
	tools/check-includes

# CTest starts the tests it knows to be long first; a clean tree learns their durations from
# tests/costs.txt (tools/test-costs), so the longest do not start last and hold the run up.
# The board tree's tests are whole programs, with durations of their own (tests/costs-arm.txt).
seed_test_costs = mkdir -p $(1)/Testing/Temporary && \
  { [ -f $(1)/Testing/Temporary/CTestCostData.txt ] || cp $(or $(2),tests/costs.txt) $(1)/Testing/Temporary/CTestCostData.txt; }

test-main: build
	@$(MAKE) --no-print-directory run-main-tests

run-main-tests:
	@$(call seed_test_costs,build)
	cd build && ctest -j $(TEST_JOBS) --output-on-failure --timeout 600

asan-build: configure-asan
	cmake --build build-asan -j $(JOBS) --target core_tests daemon_tests

test-asan: asan-build
	@$(MAKE) --no-print-directory run-asan-tests

# The meter daemons' unit tests (and the simulator's) run under ASan+UBSan too: both daemons
# parse bytes from meters nobody controls. Like the plain tree's, they spend most of their time
# waiting on simulated lines, not on a core: TEST_JOBS at a time.
run-asan-tests:
	@$(call seed_test_costs,build-asan)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -L core -j $(JOBS) --output-on-failure --timeout 900
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -L daemon -j $(TEST_JOBS) --output-on-failure --timeout 900

# The device framework's thread tests (SNMP devices against snmpd: SETs, immediate updates and
# rebuilds overlapping, the bound on SETs in flight to a silent device) run in the same TSan
# tree as the core's.
DEVICES_TSAN_TESTS := devices_stress_test devicecore_test serial_line_test snmp_device_test
tsan-build: configure-tsan
	cmake --build build-tsan -j $(JOBS) --target core_tests $(DEVICES_TSAN_TESTS)

test-tsan: tsan-build
	@$(MAKE) --no-print-directory run-tsan-tests

run-tsan-tests:
	@$(call seed_test_costs,build-tsan)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest -L core -j $(JOBS) --output-on-failure --timeout 900
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest -R '^(DevicesStressTest|DeviceManagerTest|IsNodeChanged|SerialLineTest|Snmp(AgentTest|ManagerAgentTest|ManagerSilentTest|SilentPeer|Stop))\.' \
	  -j $(JOBS) --output-on-failure --timeout 900

run: build
	tools/run-local

bench: build
	cmake --build build -j $(JOBS) --target benchmarks
	@for b in build/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done

# ---- board fitness: armhf cross build, its unit tests under qemu-arm (build-arm/) -------
# Every unit test of the plain tree runs here too. The integration tests do not: they start
# our own programs, ARM binaries that the build machine cannot start without binfmt, beside
# native peers (they run natively in the plain tree).
arm-build: configure-arm
	cmake --build build-arm -j $(JOBS) --target unit_tests

# Under qemu-arm the programs that wait on a simulated line (a meter's time-outs) run beside
# the ones that keep a core busy: TEST_JOBS at a time, the longest first.
test-arm: arm-build
	@$(MAKE) --no-print-directory run-arm-tests

run-arm-tests:
	@$(call seed_test_costs,build-arm,tests/costs-arm.txt)
	cd build-arm && ctest -L unit -j $(TEST_JOBS) --output-on-failure --timeout 1500

# ---- board fitness: libFuzzer targets (in the ASan tree, build-asan/, clang) ----------
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(shell n=$$(( $$(nproc) / 2 )); [ $$n -ge 1 ] && echo $$n || echo 1)
# `make test` fuzzes each target for 3 s after its seeds, as many at a time as there are
# cores: about a minute on two cores, a quarter of one on eight, where the fuzz run ends
# the builds' lane and a longer one would only make the whole run longer.
FUZZ_TEST_SECONDS ?= 3

fuzz-build: configure-asan
	cmake --build build-asan -j $(JOBS) --target fuzz_all

fuzz: fuzz-build
	fuzz/run -b build-asan -j $(FUZZ_JOBS) -t $(FUZZ_SECONDS)

# Every target over its seeds and then a short bounded run, so a regression shows in CI.
test-fuzz: fuzz-build
	@$(MAKE) --no-print-directory run-fuzz-tests

run-fuzz-tests:
	fuzz/run -b build-asan -j $(JOBS) -t $(FUZZ_TEST_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-arm
