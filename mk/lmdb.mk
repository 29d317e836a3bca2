# LMDB as the engine builds it: Debian's source package of the machine's
# LMDB with the engine's page checks (engine/lmdb/*.patch) applied, built
# into the library from source (top CMakeLists.txt), for Linux and for the
# Windows cross build alike. Without the checks a damaged page inside a
# file can abort or crash the process that reads it. The other patches:
# the storage's files (storage-files.patch: the lock file never through a
# link, its blocks reserved) and a writer that finds the writer lock held
# trying again for a while before it sleeps (writer-spin.patch).
#
# `make lmdb-source` fetches and patches once into $(LMDB_DIR); a change
# of the patches unpacks the source again. A machine without a deb-src
# entry gets one for Debian's own archive.

LMDB_DIR ?= $(abspath build-deps/lmdb)
LMDB_SRC := $(LMDB_DIR)/libraries/liblmdb
LMDB_PATCHES := $(sort $(wildcard engine/lmdb/*.patch))
LMDB_STAMP := $(LMDB_DIR)/.kalvoio-patches
LMDB_SRC_LIST := /etc/apt/sources.list.d/kalvoio-deb-src.sources
LMDB_CMAKE_FLAGS = -DKALVOIO_LMDB_SOURCE_DIR=$(LMDB_SRC)

.PHONY: lmdb-source

lmdb-source: deps
	@want=$$(cat $(LMDB_PATCHES) | sha256sum | cut -c1-16); \
	if [ ! -f $(LMDB_STAMP) ] || [ "$$(cat $(LMDB_STAMP))" != "$$want" ]; then \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; then \
	    echo "lmdb: adding a deb-src entry ($(LMDB_SRC_LIST))"; \
	    if [ -f /etc/apt/sources.list.d/debian.sources ]; then \
	      sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $$SUDO tee $(LMDB_SRC_LIST) >/dev/null; \
	    else \
	      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $$SUDO tee $(LMDB_SRC_LIST:.sources=.list) >/dev/null; \
	    fi; \
	    $(CURDIR)/mk/apt-get-waiting update -qq; \
	  fi; \
	  echo "lmdb: fetching Debian's LMDB source and applying the engine's page checks"; \
	  rm -rf $(LMDB_DIR) $(LMDB_DIR)-fetch && mkdir -p $(LMDB_DIR)-fetch && \
	  cd $(LMDB_DIR)-fetch && \
	  { apt-get source -qq lmdb >/dev/null 2>src.log || \
	    { $(CURDIR)/mk/apt-get-waiting update -qq && apt-get source -qq lmdb >/dev/null 2>src.log; } || \
	    { cat src.log; echo "lmdb: could not fetch LMDB's source package"; exit 1; }; } && \
	  src=$$(find . -maxdepth 1 -mindepth 1 -type d -name 'lmdb-*' | head -1) && \
	  [ -n "$$src" ] && mv "$$src" $(LMDB_DIR) && cd $(CURDIR) && rm -rf $(LMDB_DIR)-fetch && \
	  for p in $(LMDB_PATCHES); do \
	    patch -s -p1 -d $(LMDB_DIR) < $$p || { echo "lmdb: $$p does not apply"; rm -rf $(LMDB_DIR); exit 1; }; \
	  done && \
	  echo "$$want" > $(LMDB_STAMP); \
	fi
	@test -f $(LMDB_SRC)/mdb.c

# The cost of the page checks: the engine's benchmarks as built here beside
# the same engine on the system's LMDB library (bench/checks/run).
.PHONY: bench-checks
bench-checks: build
	cmake -S . -B build-unchecked -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKALVOIO_TESTS=OFF -DKALVOIO_LMDB_SOURCE_DIR= $(CMAKE_FLAGS) >/dev/null 2>&1
	cmake --build build-unchecked -j $(JOBS) --target engine_bench
	bench/checks/run $(BUILD) build-unchecked
