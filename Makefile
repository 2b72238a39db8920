# Thin wrapper over CMake. `make run` checks the example keyring, `make test`
# runs every test. Each target first installs what it is missing
# (scripts/install-deps, the one list of dependencies).
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
MAKEFLAGS += --no-print-directory

.PHONY: all build run test test-plain test-sanitize test-tsan clean deps-build deps-test install

all: build

deps-build:
	@scripts/install-deps build

deps-test:
	@scripts/install-deps build test

# The generated Makefile is written last, so a configure that failed or was
# interrupted leaves none and the next run configures again. Once it exists,
# CMake's own build reconfigures when a CMakeLists.txt changes.
$(BUILD_DIR)/Makefile:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: deps-build
	@$(MAKE) $(BUILD_DIR)/Makefile
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The exit status is the number of flagged subpackets, so it is shown, not
# taken as make's own failure.
run: deps-build
	@$(MAKE) $(BUILD_DIR)/Makefile
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target keyring-check
	@status=0; $(BUILD_DIR)/keyring-check examples/example-keyring.gpg || status=$$?; \
	echo "(exit status $$status)"

# Installs the executable, its man page and the bash completion under
# PREFIX (DESTDIR honoured) from the build folder, building it first:
# `sudo make install`, or `make install PREFIX=$HOME/.local`.
PREFIX ?= /usr/local

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# Every test, in the ordinary build, again under AddressSanitizer and UBSan,
# and, the judges aside, under ThreadSanitizer.
# Every judge must run: a missing tool fails its test instead of skipping it.
SANITIZE_DIR ?= build-sanitize
export KEYRING_CHECK_ALL_JUDGES = 1

test: deps-test
	@$(MAKE) test-plain test-sanitize test-tsan

test-plain: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

$(SANITIZE_DIR)/Makefile:
	cmake -S . -B $(SANITIZE_DIR) -DKEYRING_CHECK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

test-sanitize: deps-test
	@$(MAKE) $(SANITIZE_DIR)/Makefile
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# The threads (reading ahead, verifying keyblocks) under ThreadSanitizer:
# every test but the gpg judges, which run the same tool on real data.
TSAN_DIR ?= build-tsan

$(TSAN_DIR)/Makefile:
	cmake -S . -B $(TSAN_DIR) -DKEYRING_CHECK_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

test-tsan: deps-test
	@$(MAKE) $(TSAN_DIR)/Makefile
	cmake --build $(TSAN_DIR) -j $(JOBS)
	ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) -E 'judge|gpg_|json_fingerprints'

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(COVERAGE_DIR) $(BENCH_DIR) $(PACKAGE_DIR)

# Fuzzing: libFuzzer with AddressSanitizer and UBSan. The structural
# targets, one per reader, and the verification targets (fuzz_verify_*),
# each for FUZZ_SECONDS, FUZZ_JOBS at a time (store_lines and base64 for a
# quarter of it). Each corpus grows in a folder git ignores, seeded from the
# committed corpus (tests/fuzz/corpus) and the fixtures of its format; a
# crash, sanitizer report, leak, broken property or time-out fails the run.
FUZZ_SECONDS ?= 300
FUZZ_DIR ?= build-fuzz
FUZZ_CORPUS ?= fuzz-corpus
FUZZ_TARGETS ?= binary armor keybox compressed keyboxd store_lines base64 verify_binary verify_keybox verify_keyboxd
FUZZ_JOBS ?= $(JOBS)
COVERAGE_DIR ?= build-coverage

.PHONY: fuzz fuzz-build fuzz-campaign fuzz-corpus fuzz-coverage
fuzz-build:
	@scripts/install-deps build fuzz
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKEYRING_CHECK_FUZZ=ON -DKEYRING_CHECK_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) $(addprefix --target fuzz_,$(FUZZ_TARGETS))

fuzz: fuzz-build
	tests/fuzz/run_fuzz.sh $(FUZZ_DIR) $(FUZZ_CORPUS) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

# A campaign: every target at once on FUZZ_JOBS cores for FUZZ_SECONDS in
# all, the corpus kept and minimised between runs; prints runs, speed, new
# coverage and crashes per target.
fuzz-campaign: fuzz-build
	tests/fuzz/campaign.sh $(FUZZ_DIR) $(FUZZ_CORPUS) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

# What a campaign's corpus adds to the seeds, minimised into tests/fuzz/corpus.
fuzz-corpus: fuzz-build
	tests/fuzz/keep_corpus.sh $(FUZZ_DIR) $(FUZZ_CORPUS) $(FUZZ_TARGETS)

# The line coverage of src/ from the committed corpus and the seeds, with
# clang's source-based coverage.
fuzz-coverage:
	@scripts/install-deps build test fuzz
	cmake -S . -B $(COVERAGE_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DKEYRING_CHECK_COVERAGE=ON
	cmake --build $(COVERAGE_DIR) -j $(JOBS) --target fuzz_replay
	tests/fuzz/coverage.sh $(COVERAGE_DIR) $(FUZZ_TARGETS)

# Benchmark: an optimised build, generated keyrings of 64 and 512 MiB, and the
# tool's speed and memory against dd's read and copy floors. Prints figures.
BENCH_DIR ?= build-bench
BENCH_SIZES ?= 64 512

.PHONY: bench
bench:
	@scripts/install-deps build test bench
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DKEYRING_CHECK_TESTS=OFF \
	  -DKEYRING_CHECK_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	bench/bench.sh $(BENCH_DIR) $(BENCH_SIZES)

# Packaging: an optimised build, its .deb, and a check of the install rules
# and the package's contents.
PACKAGE_DIR ?= build-package

.PHONY: package
package:
	@scripts/install-deps build package
	cmake -S . -B $(PACKAGE_DIR) -DCMAKE_BUILD_TYPE=Release -DKEYRING_CHECK_TESTS=OFF
	cmake --build $(PACKAGE_DIR) -j $(JOBS)
	tests/package/check_package.sh $(PACKAGE_DIR)
	@ls $(PACKAGE_DIR)/keyring-check_*.deb
