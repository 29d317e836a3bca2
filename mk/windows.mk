# The 32-bit Windows DLL, cross-built with mingw-w64 (i686) and tested under
# wine. `make test-windows` does every step on a fresh Debian 12 machine:
#   1. installs the cross compiler, and wine where the package archive has
#      it (i386 added);
#   2. fetches LMDB's Debian source package with the engine's page checks
#      (mk/lmdb.mk, shared with the Linux builds);
#   3. cross-builds GoogleTest from Debian's sources in /usr/src/googletest,
#      and PostgreSQL's client library with OpenSSL from Debian's source
#      packages (mk/libpq-win.mk);
#   4. cross-builds the engine, the library and every test program against
#      them;
#   5. runs the test suites under wine (the client library's against a
#      PostgreSQL server the run starts on this machine).
# Nothing here is committed: it all lives under build-win*/ (and LMDB's
# source under build-deps/).
# A package that fails to install is an error. Only where the archive has
# no wine32 at all are the tests not run: everything is still built (so a
# compile error anywhere fails), and the run says what it skipped.
# `make test-windows WIN_WINE=` builds as if wine were missing.

WIN_BUILD ?= build-win
WIN_DIR := $(abspath $(WIN_BUILD))
WIN_DEPS := $(WIN_DIR)/deps
WIN_SYSROOT := $(WIN_DEPS)/sysroot
WIN_TOOLCHAIN := $(abspath cmake/toolchain-mingw32.cmake)
# (perl and bzip2 unpack and configure the client library's sources;
# openssl makes the test server's certificates; nsis makes the installer.)
WIN_PACKAGES := g++-mingw-w64-i686 binutils-mingw-w64-i686 dpkg-dev googletest \
                perl bzip2 openssl nsis
WIN_WINE_PACKAGES := wine wine32:i386
# A wine prefix of the build's own, so that a run never touches ~/.wine.
export WINEPREFIX := $(WIN_DIR)/wineprefix
export WINEDEBUG := -all
export WINEDLLOVERRIDES := mscoree,mshtml=
# Wine with its 32-bit half, where it is installed (after windows-deps).
WIN_WINE ?= $(shell command -v wine >/dev/null 2>&1 && \
  dpkg-query -W -f='$${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed" && \
  command -v wine)

.PHONY: windows-deps windows-gtest windows-build windows-run \
        windows-wine windows-net-drive windows-dist windows-installer \
        test-windows clean-windows

# 1. Packages (beside those of `make deps`). Each is checked on its own;
#    apt runs only when one is missing, and a failed install stops the run.
#    Wine is installed where the archive has wine32 for i386. What will be
#    installed is said before anything is, and so is what adding i386 does
#    to the machine; apt's and dpkg's locks held by another run are waited
#    for (mk/apt-get-waiting).
windows-deps: deps
	@set -e; \
	installed() { dpkg-query -W -f='$${Status}' $$1 2>/dev/null | grep -q "install ok installed"; }; \
	missing=""; for p in $(WIN_PACKAGES); do installed $$p || missing="$$missing $$p"; done; \
	wine_missing=""; for p in $(WIN_WINE_PACKAGES); do installed $$p || wine_missing="$$wine_missing $$p"; done; \
	if [ -n "$$missing$$wine_missing" ]; then \
	  echo "windows: will install from the Debian archive, with what they need (wine only where it has wine32 for i386):$$missing$$wine_missing"; \
	fi; \
	if [ -n "$$wine_missing" ] && ! dpkg --print-foreign-architectures | grep -qx i386; then \
	  echo "windows: adding the i386 architecture for wine32: apt then also upgrades"; \
	  echo "windows: this machine's core packages (libc6, libgcc-s1, ...) to the versions"; \
	  echo "windows: of their i386 twins, where the archive has newer ones"; \
	  $(CURDIR)/mk/apt-get-waiting --dpkg --add-architecture i386; \
	fi; \
	if [ -n "$$missing$$wine_missing" ]; then $(CURDIR)/mk/apt-get-waiting update -qq; fi; \
	if [ -n "$$wine_missing" ]; then \
	  if apt-cache policy wine32:i386 2>/dev/null | grep -q "Candidate: [0-9]"; then \
	    missing="$$missing $$wine_missing"; \
	  else \
	    echo "windows: the package archive has no wine32 for i386: the tests will be built, not run"; \
	  fi; \
	fi; \
	if [ -n "$$missing" ]; then \
	  echo "windows: installing:$$missing"; \
	  $(CURDIR)/mk/apt-get-waiting install -y -qq --no-install-recommends $$missing; \
	fi

# 2. LMDB's source package with the engine's page checks: mk/lmdb.mk.

# 3. GoogleTest, cross-built from Debian's sources and installed into the
#    build's own sysroot, where the cross build's find_package finds it.
windows-gtest: windows-deps
	@if [ ! -f $(WIN_SYSROOT)/lib/libgtest.a ]; then \
	  echo "windows: cross-building GoogleTest"; \
	  cmake -S /usr/src/googletest -B $(WIN_DEPS)/gtest-build \
	    -DCMAKE_TOOLCHAIN_FILE=$(WIN_TOOLCHAIN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_INSTALL_PREFIX=$(WIN_SYSROOT) -Dgtest_disable_pthreads=OFF >/dev/null && \
	  cmake --build $(WIN_DEPS)/gtest-build -j $(JOBS) >/dev/null && \
	  cmake --install $(WIN_DEPS)/gtest-build >/dev/null; \
	fi

# 4. The cross build itself, with CMake's default generator: the DLL, the
#    tools and every test program. Without wine the test programs cannot be
#    run to list their tests while they are built, so ctest lists them when
#    it runs (which it then cannot).
#    The contract suites' runs on PostgreSQL use a server on TCP loopback
#    that the Linux build's pg_test_server starts (so the Linux build is
#    made first); the Linux build's cross_os_lock_test shares its files
#    between a Windows process and a Linux one.
windows-build: lmdb-source windows-gtest libpq-win build
	cmake -S . -B $(WIN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(WIN_TOOLCHAIN) \
	  -DKALVOIO_WIN_SYSROOT=$(WIN_SYSROOT) \
	  $(WIN_LIBPQ_CMAKE_FLAGS) \
	  -DKALVOIO_WIN_PG_TEST_SERVER=$(abspath $(BUILD))/tests/pg_test_server \
	  -DKALVOIO_WIN_CROSS_OS_TEST=$(abspath $(BUILD))/cross_os_lock_test \
	  -DKALVOIO_WIN_NETWORK_DRIVE=$(if $(WIN_WINE),N:) \
	  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=$(if $(WIN_WINE),POST_BUILD,PRE_TEST) \
	  $(LMDB_CMAKE_FLAGS) \
	  -DKALVOIO_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(WIN_BUILD) -j $(JOBS)

# What a Windows application needs, in one directory: the DLL, its import
# library and module-definition file, the C header, and the operator's
# command with its daily backup. The DLL and the command without their
# debugging information (build-win/bin/ keeps it).
WIN_STRIP := i686-w64-mingw32-strip
windows-dist: windows-build
	rm -rf $(WIN_BUILD)/dist && mkdir -p $(WIN_BUILD)/dist
	cp $(WIN_BUILD)/bin/kalvoio.dll.a $(WIN_BUILD)/bin/kalvoio.def \
	   $(WIN_BUILD)/bin/kalvoio-backup.cmd include/kalvoio.h $(WIN_BUILD)/dist/
	$(WIN_STRIP) -o $(WIN_BUILD)/dist/kalvoio.dll $(WIN_BUILD)/bin/kalvoio.dll
	$(WIN_STRIP) -o $(WIN_BUILD)/dist/kalvoio.exe $(WIN_BUILD)/bin/kalvoio.exe
	@echo "windows: $(WIN_BUILD)/dist holds kalvoio.dll, kalvoio.dll.a, kalvoio.def, kalvoio.h, kalvoio.exe and kalvoio-backup.cmd"

# The installer (cmake/windows.cmake, cmake/nsis/): made by the cross build
# wherever NSIS is installed, which windows-deps sees to.
windows-installer: windows-build
	@f=$$(ls $(WIN_BUILD)/installer/kalvoio-*-setup.exe) && \
	echo "windows: the installer is $$f ($$(stat -c %s $$f) bytes)"

# The wine prefix, made once (its first start takes some seconds).
windows-wine: windows-deps
	@if [ -n "$(WIN_WINE)" ] && [ ! -f $(WINEPREFIX)/system.reg ]; then \
	  echo "windows: preparing the wine prefix"; \
	  wineboot -i >/dev/null 2>&1; wineserver -w; \
	fi

# A drive of the wine prefix that wine reports as a network drive
# (GetDriveType: DRIVE_REMOTE), for the test of data files on a share: the
# drive is a directory of the build, its type a setting of the prefix's
# registry that wine's mount manager reads when the prefix starts.
WIN_NET_DRIVE := n:
WIN_NET_DIR := $(WIN_DIR)/network-drive
windows-net-drive: windows-wine
	@if [ -n "$(WIN_WINE)" ]; then \
	  mkdir -p $(WIN_NET_DIR) && \
	  ln -sfn $(WIN_NET_DIR) $(WINEPREFIX)/dosdevices/$(WIN_NET_DRIVE) && \
	  wine reg add 'HKLM\Software\Wine\Drives' /v $(WIN_NET_DRIVE) /t REG_SZ \
	    /d network /f >/dev/null 2>&1; \
	fi

# 5. The tests, under wine. The prefix's server and its system processes
#    are started first (once the build's have ended), apart from the tests'
#    output: started by a test's first program, they would keep that test's
#    output open, and ctest would wait for it until the end of the run.
#    Without wine: everything is built, and the run says what it skipped.
test-windows: windows-deps
	@$(MAKE) --no-print-directory windows-build windows-run

# (A target of its own, so that a sub-make decides it once windows-deps has
# installed what it could.)
windows-run:
ifeq ($(WIN_WINE),)
	@n=$$(find $(WIN_BUILD)/bin -name '*.exe' | wc -l); \
	echo "windows: built $(WIN_BUILD)/bin/kalvoio.dll and $$n programs (tools and tests)"; \
	echo "windows: SKIPPED: running the tests under wine: no wine with wine32 on this machine"
else
	@$(MAKE) --no-print-directory windows-net-drive
	@{ wineserver -w; wineserver -p30 && wineboot; true; } </dev/null >/dev/null 2>&1
	cd $(WIN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE long
endif

clean-windows:
	rm -rf $(WIN_BUILD)
