# Installing and packaging (cmake/install.cmake, cmake/deb/).
#
#   make install [PREFIX=/usr/local] [DESTDIR=...]   the library, header,
#       copybook, pkg-config and CMake files, the kalvoio command and its
#       manual page under PREFIX, from the release build
#   make deb        build-deb/kalvoio_VERSION-1_ARCH.deb, built in a tree of
#                   its own (prefix /usr, Debian's hardening flags)
#   make deb-lint   lintian's report on that package

PREFIX ?= /usr/local
DEB_BUILD := build-deb

.PHONY: install deb deb-lint clean-deb

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

deb: deps lmdb-source
	@cmake/deb/build-deb . $(DEB_BUILD)/tree $(DEB_BUILD) $(LMDB_SRC)

deb-lint: deb
	@command -v lintian >/dev/null || { echo "lintian is not installed (apt-get install lintian)"; exit 1; }
	lintian -I --pedantic $(DEB_BUILD)/kalvoio_*.deb

clean: clean-deb
clean-deb:
	rm -rf $(DEB_BUILD)
