# Front door: `make test` and `make demo` do all the set-up on a fresh
# Debian 12 machine (packages are installed only when missing).

PACKAGES := build-essential cmake liblmdb-dev libgtest-dev libgmock-dev \
            postgresql-15 libpq-dev postgresql-15-auto-failover pg-auto-failover-cli \
            libbenchmark-dev gnucobol3 clang-format dpkg-dev patch \
            man-db pkgconf time openssl iproute2
JOBS ?= $(shell nproc)
BUILD := build
ASAN_BUILD := build-asan
CMAKE_FLAGS ?=

.PHONY: all deps build build-asan test test-long demo bench clean format


all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(CURDIR)/mk/apt-get-waiting update -qq && $(CURDIR)/mk/apt-get-waiting install -y -qq $$missing; \
	fi

build: deps lmdb-source
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LMDB_CMAKE_FLAGS) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps lmdb-source
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKALVOIO_SANITIZE=ON $(LMDB_CMAKE_FLAGS) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test: build build-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE long
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) -LE long

# The longer runs: many thousand crash cycles and the many-process soak.
test-long: build
	cd $(BUILD) && KALVOIO_LONG=1 ctest --output-on-failure -L long

# The main job: the COBOL practice program keeps a small practice in a fresh
# ./demo-data/, then the kalvoio command shows two of its files.
demo: build
	rm -rf demo-data && mkdir -p demo-data
	./$(BUILD)/tools/kalvoio mkdir demo-data
	./$(BUILD)/cobol/practice demo-data/
	@echo; echo '$$ kalvoio info demo-data/CLAIM.DAT'
	@./$(BUILD)/tools/kalvoio info demo-data/CLAIM.DAT
	@echo; echo '$$ kalvoio dump demo-data/CLAIM.DAT --key 1 --limit 5'
	@./$(BUILD)/tools/kalvoio dump demo-data/CLAIM.DAT --key 1 --limit 5
	@echo; echo '$$ kalvoio info demo-data/PAT.DAT'
	@./$(BUILD)/tools/kalvoio info demo-data/PAT.DAT
	@echo; echo '$$ kalvoio dump demo-data/PAT.DAT --key 1'
	@./$(BUILD)/tools/kalvoio dump demo-data/PAT.DAT --key 1

bench: build
	./$(BUILD)/bench/engine_bench
	bench/compare/run $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) demo-data build-deps

# Further targets of their own areas (Windows cross build, ...).
include $(wildcard mk/*.mk)
