# SPDX-License-Identifier: GPL-2.0-or-later
# What a newcomer types: make run, make test. Everything else is a step of those.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CXX_CLANG ?= clang++
CC_CLANG ?= clang
DESTDIR ?=
PREFIX ?= /usr/local
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=$(CC_CLANG) -DCMAKE_CXX_COMPILER=$(CXX_CLANG) \
  -DCMAKE_INSTALL_PREFIX=$(PREFIX)
CLAMAV_FOLDER ?= $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/pembrix/clamav

.PHONY: all deps deps-test deps-screenshots build build-asan build-tsan build-fuzz run test test-properties test-plain test-asan test-tsan test-fuzz fuzz bench screenshots install install-logger uninstall deb clean format-check test-format lint

all: build

# The Debian packages, by use (scripts/packages-*.txt): make run needs the runtime and build lists,
# make test the test list too, make screenshots its own.
deps:
	bash scripts/install-deps.sh runtime build
deps-test:
	bash scripts/install-deps.sh runtime build test
deps-screenshots:
	bash scripts/install-deps.sh runtime build screenshots

# The plain build is made with clang and -Werror=thread-safety, so every lock annotation is checked.
build/build.ninja:
	cmake -S . -B build $(CMAKE_FLAGS) -DPEMBRIX_THREAD_SAFETY=ON
build: build/build.ninja
	cmake --build build -j $(JOBS)

build-asan/build.ninja:
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DPEMBRIX_SANITIZE=address
build-asan: build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)

build-tsan/build.ninja:
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DPEMBRIX_SANITIZE=thread
build-tsan: build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)

# The fuzz targets of tests/fuzz (libFuzzer, ASan+UBSan), apart from the other builds.
build-fuzz/build.ninja:
	cmake -S . -B build-fuzz $(CMAKE_FLAGS) -DPEMBRIX_FUZZ=ON
build-fuzz: build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS) --target pembrix_fuzzers

# Each target for FUZZ_SECONDS on FUZZ_WORKERS cores; its corpus grows in build-fuzz/fuzz-work.
FUZZ_SECONDS ?= 180
FUZZ_WORKERS ?= 2
fuzz: build-fuzz
	bash tests/fuzz/run-all.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_WORKERS)

# The house format: every C++ file as .clang-format lays it out. Fast; the first step of make test.
LINT_ROOMS := bench controller gfslogger platform queue scanner statusmenu tests text tools watcher
format-check test-format:
	find $(LINT_ROOMS) \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 clang-format --dry-run -Werror

# The format check, then the .clang-tidy floor over every file of the plain build, JOBS at a time;
# only the findings are shown.
lint: format-check build
	set -o pipefail; run-clang-tidy-14 -p build -j $(JOBS) -quiet '^$(CURDIR)/($(subst $() ,|,$(LINT_ROOMS)))/' 2>&1 \
	  | sed -e '/^[0-9]* warnings\? generated\.$$/d' -e '/^clang-tidy-14 .* -quiet /d'

# The agent on the embedded default: a ClamAV folder made from the installed packages, the
# Downloads folder watched with its subfolders. The build's logger gets its rights once, up front
# (sudo asks in this terminal when it is not installed yet or differs from the build); the agent
# runs the installed one. The agent's exit status is make's.
run: deps build
	bash scripts/install-logger.sh build --if-needed
	bash scripts/prepare-clamav-folder.sh "$(CLAMAV_FOLDER)"
	bash scripts/write-default-prefs.sh --clamav-folder "$(CLAMAV_FOLDER)"
	@echo "PembrixVaktor is starting; its scan log: $${XDG_STATE_HOME:-$$HOME/.local/state}/pembrix/pembrix-scan.log"
	./build/controller/pembrix-vaktor

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --output-on-failure -j $(JOBS) --output-junit $(CURDIR)/build-asan/junit.xml
test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) --output-junit $(CURDIR)/build-tsan/junit.xml
# Every fuzz target over its seed corpus and for about 20 seconds.
test-fuzz: build-fuzz
	cd build-fuzz && ctest --output-on-failure -L fuzz -j $(JOBS) --output-junit $(CURDIR)/build-fuzz/junit.xml
test-plain: build
	cd build && ctest --output-on-failure -j $(JOBS) --output-junit $(CURDIR)/build/junit.xml

# The tests' labels and properties as CTest has them: the end-to-end and real-daemon tests run
# alone, with their timeouts, each in a PID namespace of its own.
test-properties: build
	python3 tests/check-test-properties.py build

# Unit, integration and end-to-end suites, plain and under the sanitizers, and the fuzz targets.
# Every stage runs even when an earlier one failed; each stage's result is printed as it ends,
# then every skipped test with its reason, every failed test by name, and the closing count
# (without root, the tests that need it skip; with CI=true they fail instead). The status is
# non-zero when any stage failed.
TEST_STAGES := format properties asan tsan fuzz plain
test: deps-test
	@rm -f build/junit.xml build-asan/junit.xml build-tsan/junit.xml build-fuzz/junit.xml; \
	failed=; for stage in $(TEST_STAGES); do \
	  $(MAKE) --no-print-directory test-$$stage && result=passed || { result=FAILED; failed="$$failed $$stage"; }; \
	  echo "stage $$stage: $$result"; \
	done; \
	[[ -z $$failed ]] || echo "failed stages:$$failed"; \
	python3 tests/report-skipped.py $$(for stage in $$failed; do echo "--failed=$$stage"; done) \
	  asan=build-asan/junit.xml tsan=build-tsan/junit.xml fuzz=build-fuzz/junit.xml plain=build/junit.xml \
	  && [[ -z $$failed ]]

bench: deps-test build
	bash bench/run-all.sh build

screenshots: deps-screenshots build
	bash scripts/screenshots.sh build docs

# The prefix is compiled in at the first configure (the logger's folder, its polkit action): an
# install elsewhere is refused with the way to reconfigure.
install: build
	@configured=$$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' build/CMakeCache.txt); \
	if [[ "$$configured" != "$(PREFIX)" ]]; then \
	  echo "make install: build/ is configured for PREFIX=$$configured, not $(PREFIX); reconfigure it with: cmake -S . -B build -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DPEMBRIX_LIBEXEC_DIR=$(PREFIX)/libexec/pembrix (or rm -rf build first)" >&2; \
	  exit 1; \
	fi
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# Removes what make install and make install-logger put in place (their manifests in build/), with
# the same DESTDIR, and the folders that leaves empty.
uninstall:
	DESTDIR="$(DESTDIR)" cmake -DBUILD=build -P cmake/Uninstall.cmake

# The Debian package, built by dpkg-buildpackage from a copy of the tree in build/deb/, where the
# .deb lands: build/deb/pembrix-vaktor_VERSION_ARCH.deb.
deb:
	bash scripts/build-deb.sh build/deb

# The logger, its repair helper, the digest and the polkit action only, with sudo when not root.
install-logger: build
	bash scripts/install-logger.sh build

clean:
	rm -rf build build-asan build-tsan build-fuzz
