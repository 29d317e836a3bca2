# The 32-bit Windows DLL, cross-built with mingw-w64 (i686) and tested under
# wine. `make test-windows` does every step on a fresh Debian 12 machine:
#   1. installs the cross compiler and wine when missing (i386 added);
#   2. fetches LMDB's Debian source package with the engine's page checks
#      (mk/lmdb.mk, shared with the Linux builds);
#   3. cross-builds GoogleTest from Debian's sources in /usr/src/googletest;
#   4. cross-builds the engine, the library and the tests against them;
#   5. runs the test suites under wine.
# Nothing here is committed: it all lives under build-win*/ (and LMDB's
# source under build-deps/).
# Where wine cannot be installed at all, the run says so and is skipped.

WIN_BUILD ?= build-win
WIN_DIR := $(abspath $(WIN_BUILD))
WIN_DEPS := $(WIN_DIR)/deps
WIN_SYSROOT := $(WIN_DEPS)/sysroot
WIN_TOOLCHAIN := $(abspath cmake/toolchain-mingw32.cmake)
WIN_PACKAGES := g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386 dpkg-dev \
                googletest ninja-build
WIN_STAMP_PKGS := $(WIN_DEPS)/.packages
# A wine prefix of the build's own, so that a run never touches ~/.wine.
export WINEPREFIX := $(WIN_DIR)/wineprefix
export WINEDEBUG := -all
export WINEDLLOVERRIDES := mscoree,mshtml=

.PHONY: windows-deps windows-gtest windows-build \
        windows-wine windows-dist test-windows clean-windows

# 1. Packages (beside those of `make deps`). Each is checked on its own;
#    apt runs only when one is missing.
windows-deps: deps
	@missing=""; for p in $(WIN_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "windows: installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  dpkg --print-foreign-architectures | grep -qx i386 || $$SUDO dpkg --add-architecture i386; \
	  $$SUDO apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing \
	    || echo "windows: could not install:$$missing"; \
	fi

# 2. LMDB's source package with the engine's page checks: mk/lmdb.mk.

# 3. GoogleTest, cross-built from Debian's sources and installed into the
#    build's own sysroot, where the cross build's find_package finds it.
windows-gtest: windows-deps
	@if [ ! -f $(WIN_SYSROOT)/lib/libgtest.a ]; then \
	  echo "windows: cross-building GoogleTest"; \
	  cmake -S /usr/src/googletest -B $(WIN_DEPS)/gtest-build -G Ninja \
	    -DCMAKE_TOOLCHAIN_FILE=$(WIN_TOOLCHAIN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_INSTALL_PREFIX=$(WIN_SYSROOT) -Dgtest_disable_pthreads=OFF >/dev/null && \
	  cmake --build $(WIN_DEPS)/gtest-build -j $(JOBS) >/dev/null && \
	  cmake --install $(WIN_DEPS)/gtest-build >/dev/null; \
	fi

# 4. The cross build itself.
windows-build: lmdb-source windows-gtest
	cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(WIN_TOOLCHAIN) \
	  -DKALVOIO_WIN_SYSROOT=$(WIN_SYSROOT) \
	  $(LMDB_CMAKE_FLAGS) \
	  -DKALVOIO_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(WIN_BUILD) -j $(JOBS)

# What a Windows application needs, in one directory: the DLL, its import
# library and module-definition file, and the C header.
windows-dist: windows-build
	rm -rf $(WIN_BUILD)/dist && mkdir -p $(WIN_BUILD)/dist
	cp $(WIN_BUILD)/bin/kalvoio.dll $(WIN_BUILD)/bin/kalvoio.dll.a \
	   $(WIN_BUILD)/bin/kalvoio.def include/kalvoio.h $(WIN_BUILD)/dist/
	@echo "windows: $(WIN_BUILD)/dist holds kalvoio.dll, kalvoio.dll.a, kalvoio.def and kalvoio.h"

# The wine prefix, made once (its first start takes some seconds).
windows-wine: windows-deps
	@if command -v wine >/dev/null 2>&1 && [ ! -f $(WINEPREFIX)/system.reg ]; then \
	  echo "windows: preparing the wine prefix"; \
	  wineboot -i >/dev/null 2>&1; wineserver -w; \
	fi

# 5. The tests, under wine. The prefix's server and its system processes
#    are started first (once the build's have ended), apart from the tests'
#    output: started by a test's first program, they would keep that test's
#    output open, and ctest would wait for it until the end of the run.
test-windows: windows-deps
	@if ! command -v wine >/dev/null 2>&1 || ! dpkg-query -W -f='$${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; then \
	  echo "windows: SKIPPED: wine (with wine32) cannot be installed on this machine"; \
	else \
	  $(MAKE) --no-print-directory windows-build windows-wine && \
	  { wineserver -w; wineserver -p30 && wineboot; true; } </dev/null >/dev/null 2>&1 && \
	  cd $(WIN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE long; \
	fi

clean-windows:
	rm -rf $(WIN_BUILD)
