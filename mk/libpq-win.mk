# PostgreSQL's client library for the 32-bit Windows DLL, with TLS:
# libpq cross-built with mingw-w64 (i686) from Debian's own source package
# of PostgreSQL, on OpenSSL cross-built from Debian's own source package of
# OpenSSL, both as static libraries, so that kalvoio.dll carries them and
# an application needs no other file beside it.
#
# `make libpq-win` (a step of `make windows-build`) fetches the two source
# packages into build-deps/ (apt-get source, as mk/lmdb.mk fetches LMDB's,
# with its deb-src entry), and builds into $(WIN_LIBPQ_DIR):
#   include/   libpq-fe.h, libpq-events.h, postgres_ext.h, pg_config*.h
#   lib/       libpq.a (libpq with the parts of PostgreSQL's common and
#              port libraries it uses), libssl.a, libcrypto.a
# once: the build is kept until this file changes. The CMake build links it
# through the KALVOIO_WIN_LIBPQ_DIR cache variable (cmake/libpq.cmake).
#
# Only the client library is built (src/interfaces/libpq, src/common,
# src/port): no server, no tools, no readline, zlib, ICU, GSSAPI, LDAP or
# translations. OpenSSL is built without its programs, shared libraries,
# loadable modules and engines, and without assembler (the i686 assembler
# routines do not assemble for the Windows target). It registers no exit
# handler: linked into a DLL, its handler would stay registered with the
# process after the DLL is unloaded, and the process would call into the
# unloaded code at its exit (the DLL's own unload closes the connections;
# OpenSSL's few global tables are left to the end of the process).

WIN_LIBPQ_DIR = $(WIN_DEPS)/libpq
WIN_LIBPQ_WORK = $(WIN_DEPS)/libpq-build
WIN_PG_PACKAGE ?= postgresql-15
WIN_PG_SRC := $(abspath build-deps/postgresql)
WIN_SSL_PACKAGE ?= openssl
WIN_SSL_SRC := $(abspath build-deps/openssl)
WIN_LIBPQ_STAMP = $(WIN_LIBPQ_DIR)/.kalvoio-build
WIN_LIBPQ_CMAKE_FLAGS = -DKALVOIO_WIN_LIBPQ_DIR=$(WIN_LIBPQ_DIR)
# Where OpenSSL looks for its configuration file on the workstation: the
# place of OpenSSL's own Windows builds, which only administrators can
# write (a path of the build machine would be one anybody could create).
WIN_SSL_DIR := C:/Program Files/Common Files/SSL

.PHONY: libpq-win-source libpq-win

# Debian's source package $(1) unpacked into $(2): the candidate version
# first, then each version the archive lists, newest first (a security
# update's source is not always on the mirror that has its binaries).
define kalvoio_fetch_source
	@if [ ! -f $(2)/.kalvoio-fetched ]; then \
	  echo "libpq-win: fetching Debian's $(1) source"; \
	  rm -rf $(2) $(2)-fetch && mkdir -p $(2)-fetch && cd $(2)-fetch && \
	  fetch() { for v in "" $$(apt-cache showsrc $(1) | sed -n 's/^Version: //p' | sort -ruV); do \
	      apt-get source -qq $(1)$${v:+=$$v} >/dev/null 2>src.log && return 0; \
	      rm -rf ./*/; done; return 1; }; \
	  { fetch || { $(CURDIR)/mk/apt-get-waiting update -qq && fetch; } || \
	    { cat src.log; echo "libpq-win: could not fetch $(1)'s source package"; exit 1; }; } && \
	  src=$$(find . -maxdepth 1 -mindepth 1 -type d | head -1) && [ -n "$$src" ] && \
	  mv "$$src" $(2) && cd $(CURDIR) && rm -rf $(2)-fetch && touch $(2)/.kalvoio-fetched; \
	fi
endef

libpq-win-source: lmdb-source
	$(call kalvoio_fetch_source,$(WIN_PG_PACKAGE),$(WIN_PG_SRC))
	$(call kalvoio_fetch_source,$(WIN_SSL_PACKAGE),$(WIN_SSL_SRC))

libpq-win: windows-deps libpq-win-source
	@want=$$(cat mk/libpq-win.mk | sha256sum | cut -c1-16); \
	if [ ! -f $(WIN_LIBPQ_STAMP) ] || [ "$$(cat $(WIN_LIBPQ_STAMP))" != "$$want" ]; then \
	  set -e; start=$$(date +%s); \
	  echo "libpq-win: cross-building OpenSSL and libpq (log: $(WIN_LIBPQ_WORK)/*.log)"; \
	  rm -rf $(WIN_LIBPQ_DIR) $(WIN_LIBPQ_WORK); \
	  mkdir -p $(WIN_LIBPQ_WORK)/openssl $(WIN_LIBPQ_WORK)/pg $(WIN_LIBPQ_DIR)/include $(WIN_LIBPQ_DIR)/lib; \
	  ssl=$(WIN_LIBPQ_WORK)/ssl-prefix; \
	  cd $(WIN_LIBPQ_WORK)/openssl; \
	  $(WIN_SSL_SRC)/Configure mingw no-shared no-asm no-tests no-module \
	    no-legacy no-engine no-dso no-pinshared -DOPENSSL_NO_ATEXIT \
	    --cross-compile-prefix=i686-w64-mingw32- \
	    CC=gcc-posix --prefix=$$ssl --libdir=lib --openssldir="$(WIN_SSL_DIR)" \
	    >../openssl-configure.log 2>&1 || { tail -20 ../openssl-configure.log; exit 1; }; \
	  $(MAKE) -j $(JOBS) build_libs >../openssl-build.log 2>&1 || { tail -20 ../openssl-build.log; exit 1; }; \
	  $(MAKE) install_dev >../openssl-install.log 2>&1 || { tail -20 ../openssl-install.log; exit 1; }; \
	  cd $(WIN_LIBPQ_WORK)/pg; \
	  $(WIN_PG_SRC)/configure --host=i686-w64-mingw32 CC=i686-w64-mingw32-gcc-posix \
	    --with-openssl --without-readline --without-zlib --without-icu \
	    --without-gssapi --without-ldap --disable-nls --without-llvm \
	    --without-perl --without-python --without-tcl \
	    CPPFLAGS="-I$$ssl/include" LDFLAGS="-L$$ssl/lib" LIBS="-lcrypt32 -lgdi32 -lws2_32" \
	    >../pg-configure.log 2>&1 || { tail -20 ../pg-configure.log; exit 1; }; \
	  { $(MAKE) -C src/backend generated-headers && \
	    $(MAKE) -j $(JOBS) -C src/interfaces/libpq; } >../pg-build.log 2>&1 || { tail -20 ../pg-build.log; exit 1; }; \
	  { echo "CREATE $(WIN_LIBPQ_DIR)/lib/libpq.a"; \
	    for o in src/interfaces/libpq/*.o; do \
	      case $$o in */win32ver.o) ;; *) echo "ADDMOD $$o";; esac; done; \
	    echo "ADDLIB src/common/libpgcommon_shlib.a"; \
	    echo "ADDLIB src/port/libpgport_shlib.a"; echo SAVE; echo END; } | i686-w64-mingw32-ar -M; \
	  i686-w64-mingw32-ranlib $(WIN_LIBPQ_DIR)/lib/libpq.a; \
	  cp $$ssl/lib/libssl.a $$ssl/lib/libcrypto.a $(WIN_LIBPQ_DIR)/lib/; \
	  cp $(WIN_PG_SRC)/src/interfaces/libpq/libpq-fe.h $(WIN_PG_SRC)/src/interfaces/libpq/libpq-events.h \
	     $(WIN_PG_SRC)/src/include/postgres_ext.h src/include/pg_config_ext.h src/include/pg_config.h \
	     $(WIN_LIBPQ_DIR)/include/; \
	  cd $(CURDIR); \
	  echo "libpq-win: built $(WIN_LIBPQ_DIR) in $$(( $$(date +%s) - start )) s"; \
	  echo "$$want" > $(WIN_LIBPQ_STAMP); \
	fi
	@test -f $(WIN_LIBPQ_DIR)/lib/libpq.a
