#!/bin/sh
# Tests of the installed kalvoio, each in a scratch directory of its own:
#
#   install_test.sh prefix BUILD-DIR SOURCE-DIR VERSION
#     `cmake --install` into a temporary prefix: the files and links in
#     their places, programs built against them with pkg-config, with
#     CMake's find_package (after the prefix has moved) and with cobc, the
#     installed command and its manual page found through the prefix.
#   install_test.sh man KALVOIO-COMMAND MANUAL-PAGE SOURCE-DIR VERSION
#     the manual page renders without warnings and describes every
#     subcommand and option the command knows, every exit status and
#     every setting the sources read.
#   install_test.sh deb SOURCE-DIR PACKAGE-BUILD-DIR VERSION [LMDB-SOURCE-DIR]
#     the Debian package as `make deb` builds it: its fields and contents,
#     installed into a scratch root (dpkg --root, its own database, its
#     dependencies checked against this machine's installed packages), used
#     from there (the command, the manual page, callers built with pkg-config
#     and find_package), removed and purged without a file left behind.
set -eu
export LC_ALL=C.UTF-8
unset LD_LIBRARY_PATH KALVOIO_LIBRARY PKG_CONFIG_PATH PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR || true

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# check DESCRIPTION COMMAND...: runs the command, counts a failure with its
# output when it fails.
check() {
  what=$1
  shift
  if ! out=$("$@" 2>&1); then
    fail "$what"
    printf '%s\n' "$out" | sed 's/^/    /' >&2
    return 1
  fi
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
  fi
  echo "all checks passed"
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kvinst.XXXXXX")
data=
trap 'rm -rf "$scratch" ${data:+"$data"}' EXIT

# uses_library PROGRAM DIR: the loader resolves libkalvoio.so.MAJOR of the
# program to DIR (not to a build tree or another installation).
uses_library() {
  ldd "$1" | grep -q "libkalvoio\.so\.[0-9]* => $2/libkalvoio\.so\."
}

# Builds the find_package caller against the installation under PREFIX in
# BUILD and runs it; it must load the library in LIBDIR. WHAT names the
# installation in the messages.
find_package_caller() {
  if check "find_package(kalvoio) in $4" \
    cmake -S "$src/tests/install_caller" -B "$2" -DCMAKE_PREFIX_PATH="$1" &&
    check "cmake --build of the find_package caller ($4)" cmake --build "$2"; then
    uses_library "$2/caller" "$3" ||
      fail "the find_package caller does not load the library of $4"
    check "the find_package caller runs on $4" "$2/caller"
  fi
}

# ------------------------------------------------------------------ prefix
test_prefix() {
  build=$1 src=$2 version=$3
  major=${version%%.*}
  prefix=$scratch/prefix
  check "cmake --install into $prefix" cmake --install "$build" --prefix "$prefix" || {
    finish
    return
  }

  lib=$(cd "$prefix" && find . -name "libkalvoio.so.$version" -type f | sed 's|^\./||')
  [ -n "$lib" ] || fail "no libkalvoio.so.$version under the prefix"
  libdir=$prefix/$(dirname "$lib")
  for f in "$libdir/libkalvoio.so.$major" "$libdir/libkalvoio.so" bin/kalvoio include/kalvoio.h \
    share/kalvoio/cobol/IOCONTROL.cpy share/kalvoio/server_setup.sql share/man/man1/kalvoio.1 \
    "$libdir/pkgconfig/kalvoio.pc" "$libdir/cmake/kalvoio/kalvoioConfig.cmake" \
    "$libdir/cmake/kalvoio/kalvoioConfigVersion.cmake"; do
    case $f in /*) ;; *) f=$prefix/$f ;; esac
    [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
  done
  [ "$(readlink "$libdir/libkalvoio.so")" = "libkalvoio.so.$major" ] ||
    fail "libkalvoio.so does not link to libkalvoio.so.$major"
  [ "$(readlink "$libdir/libkalvoio.so.$major")" = "libkalvoio.so.$version" ] ||
    fail "libkalvoio.so.$major does not link to libkalvoio.so.$version"
  soname=$(objdump -p "$libdir/libkalvoio.so.$version" | sed -n 's/^ *SONAME *//p')
  [ "$soname" = "libkalvoio.so.$major" ] || fail "soname is '$soname', not libkalvoio.so.$major"
  # Nothing installed refers to the build tree or the sources.
  if grep -rlI -e "$build" -e "$src" "$prefix" >"$scratch/leaks"; then
    fail "installed files name the build or source tree: $(cat "$scratch/leaks")"
  fi

  # pkg-config, as a C program's makefile uses it.
  export PKG_CONFIG_PATH="$libdir/pkgconfig"
  got=$(pkg-config --modversion kalvoio) || got=
  [ "$got" = "$version" ] || fail "pkg-config --modversion kalvoio gives '$got'"
  pcflags=$(pkg-config --cflags --libs kalvoio)
  pclibdir=$(pkg-config --variable=libdir kalvoio)
  coboldir=$(pkg-config --variable=coboldir kalvoio)
  [ "$pclibdir" = "$libdir" ] || fail "pkg-config's libdir is $pclibdir, not $libdir"
  # shellcheck disable=SC2086
  if check "cc caller.c \$(pkg-config --cflags --libs kalvoio)" \
    cc -Wall -Wextra -Werror -o "$scratch/caller-pc" "$src/tests/install_caller/caller.c" \
    $pcflags -Wl,-rpath,"$pclibdir"; then
    uses_library "$scratch/caller-pc" "$libdir" || fail "the pkg-config caller does not load $libdir's library"
    check "the pkg-config caller runs" "$scratch/caller-pc"
  fi

  # COBOL: the practice program against the installed copybook and library.
  if command -v cobc >/dev/null; then
    [ -f "$coboldir/IOCONTROL.cpy" ] || fail "pkg-config's coboldir $coboldir holds no IOCONTROL.cpy"
    if check "cobc PRACTICE.cob against the installed copybook" \
      cobc -x -fstatic-call -I "$coboldir" -o "$scratch/practice" "$src/cobol/PRACTICE.cob" \
      -L "$pclibdir" -lkalvoio -Q -Wl,-rpath,"$pclibdir"; then
      # The data directory's path must fit the control block: a short one.
      data=$(mktemp -d)
      check "the practice program runs on the installed library" \
        "$scratch/practice" "$data/"
      rm -rf "$data"
    fi
  else
    echo "cobc not found: no COBOL caller built"
  fi
  unset PKG_CONFIG_PATH

  # The installed command: its version, and `call` finding the library of
  # its own installation.
  got=$("$prefix/bin/kalvoio" --version) || got=
  [ "$got" = "kalvoio $version" ] || fail "kalvoio --version prints '$got'"
  data=$(mktemp -d)
  check "the installed kalvoio call INSCIO 15 (creates the file)" \
    "$prefix/bin/kalvoio" call INSCIO 15 --dir "$data"
  [ -f "$data/INSCOMP.DAT" ] || fail "kalvoio call INSCIO 15 created no INSCOMP.DAT"
  rm -rf "$data"

  # man finds the page through the prefix.
  where=$(MANPATH=$prefix/share/man man -w kalvoio 2>&1) || where=
  [ "$where" = "$prefix/share/man/man1/kalvoio.1" ] || fail "man -w kalvoio gives '$where'"
  MANPATH=$prefix/share/man MANWIDTH=80 man -P cat kalvoio >"$scratch/man.txt" 2>&1 ||
    fail "man kalvoio: $(cat "$scratch/man.txt")"
  grep -q "kalvoio $version" "$scratch/man.txt" || fail "man kalvoio does not show version $version"

  # The CMake package, once the whole prefix has moved elsewhere.
  moved=$scratch/moved/prefix
  mkdir -p "$scratch/moved"
  mv "$prefix" "$moved"
  movedlib=$moved/${libdir#"$prefix"/}
  find_package_caller "$moved" "$scratch/cmake-caller" "$movedlib" "the moved prefix"
  finish
}

# --------------------------------------------------------------------- man
# The page's text with roff's escapes for hyphens and fonts undone.
plain_page() {
  sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\(en/-/g' "$1"
}
# section_of PLAIN-PAGE HEADING-START: the lines from the heading (.SH or
# .SS) that starts with the text to the next heading.
section_of() {
  awk -v want="$2" '
    /^\.S[HS] / { on = (index($0, want) == 1) }
    on' "$1"
}

test_man() {
  tool=$1 page=$2 src=$3 version=$4
  plain=$scratch/page.plain
  plain_page "$page" >"$plain"

  # Renders as lintian and man-db check it: no warnings at all.
  MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" >/dev/null 2>"$scratch/warn" ||
    fail "man -l $page fails"
  [ -s "$scratch/warn" ] && fail "the manual page renders with warnings: $(cat "$scratch/warn")"
  MANWIDTH=80 man -l -P cat "$page" >"$scratch/rendered" 2>&1 || fail "man -l -P cat $page"
  for h in NAME SYNOPSIS DESCRIPTION SUBCOMMANDS "EXIT STATUS" ENVIRONMENT FILES; do
    grep -q "^$h\$" "$scratch/rendered" || fail "the rendered page has no $h section"
  done

  got=$("$tool" --version) || got=
  [ "$got" = "kalvoio $version" ] || fail "kalvoio --version prints '$got'"
  grep -q "^\.TH KALVOIO 1 .*\"kalvoio $version\"" "$page" || fail "the page's title line does not name version $version"
  grep -q "^\.B kalvoio --version" "$plain" || fail "the synopsis has no kalvoio --version"

  # Every subcommand of `kalvoio --help`, with every option of its --help.
  subs=$("$tool" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { on = 0 }')
  [ -n "$subs" ] || fail "kalvoio --help lists no subcommands"
  for s in $subs; do
    section_of "$plain" ".SS \"kalvoio $s " >"$scratch/sec"
    if [ ! -s "$scratch/sec" ]; then
      fail "no section for the subcommand $s"
      continue
    fi
    opts=$("$tool" "$s" --help | grep -o -e '--[a-z][a-z-]*' | grep -v -x -e '--help' | sort -u)
    for o in $opts; do
      # described in an item of its own (.B or .BI at the start of a line)
      grep -q -E "^\.BI? $o( |\$)" "$scratch/sec" || fail "the section of $s does not describe $o"
    done
  done

  # Every exit status the command gives (tools/kalvoio_tool.h).
  codes=$(sed -n 's/^inline constexpr int kExit[A-Za-z]* = \([0-9]*\);.*/\1/p' "$src/tools/kalvoio_tool.h")
  [ -n "$codes" ] || fail "no exit codes found in tools/kalvoio_tool.h"
  section_of "$plain" ".SH EXIT STATUS" >"$scratch/sec"
  for c in $codes; do
    grep -q -x "\.B $c" "$scratch/sec" || fail "EXIT STATUS does not describe $c"
  done

  # Every setting the sources read, and every one the README lists.
  settings=$( (grep -rho 'getenv("KALVOIO_[A-Z_]*")' "$src/engine" "$src/io" "$src/files" "$src/tools" |
    sed 's/getenv("\(.*\)")/\1/'
    sed -n '/^## Engine settings/,/^## /p' "$src/README.md" | grep -o '^| `KALVOIO_[A-Z_]*`' | tr -d '|` ') |
    sort -u)
  [ -n "$settings" ] || fail "no settings found in the sources"
  section_of "$plain" ".SH ENVIRONMENT" >"$scratch/sec"
  for v in $settings; do
    grep -q -x "\.B $v" "$scratch/sec" || fail "ENVIRONMENT does not describe $v"
  done
  finish
}

# --------------------------------------------------------------------- deb
# dpkg on the scratch root $root, with its own log too (dpkg logs to the
# machine's /var/log/dpkg.log otherwise).
dpkg_root() {
  if [ "$(id -u)" = 0 ]; then
    dpkg --root="$root" --log="$scratch/dpkg.log" "$@"
  else
    dpkg --root="$root" --log="$scratch/dpkg.log" --force-not-root "$@"
  fi
}

test_deb() {
  src=$1 pkgbuild=$2 version=$3 lmdb=${4:-}
  if ! deb=$("$src/cmake/deb/build-deb" "$src" "$pkgbuild" "$scratch/out" "$lmdb"); then
    fail "build-deb"
    finish
    return
  fi
  arch=$(dpkg --print-architecture)
  [ "$(dpkg-deb -f "$deb" Package)" = kalvoio ] || fail "the package is not named kalvoio"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] || fail "the package's version is not $version-1"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "the package's architecture is not $arch"
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "$depends" | grep -q libc6 || fail "the package does not depend on libc6: '$depends'"
  [ "$(basename "$deb")" = "kalvoio_$version-1_$arch.deb" ] || fail "the package file is named $(basename "$deb")"
  dpkg-deb -c "$deb" >"$scratch/contents"
  if awk '$2 != "root/root"' "$scratch/contents" | grep -q .; then
    fail "files of the package not owned by root: $(awk '$2 != "root/root"' "$scratch/contents")"
  fi
  if grep -q -e ' \./usr/local' -e ' \./home' -e ' \./tmp' "$scratch/contents"; then
    fail "the package installs outside /usr's places"
  fi
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo "")
  libdir=/usr/lib${multiarch:+/$multiarch}
  for f in "$libdir/libkalvoio.so.$version" "$libdir/libkalvoio.so.${version%%.*}" "$libdir/libkalvoio.so" \
    /usr/bin/kalvoio /usr/include/kalvoio.h /usr/share/kalvoio/cobol/IOCONTROL.cpy \
    /usr/share/man/man1/kalvoio.1.gz "$libdir/pkgconfig/kalvoio.pc" "$libdir/cmake/kalvoio/kalvoioConfig.cmake" \
    /usr/share/doc/kalvoio/copyright /usr/share/doc/kalvoio/changelog.Debian.gz; do
    grep -q " \.$f\( \|\$\)" "$scratch/contents" || fail "the package holds no $f"
  done
  for c in shlibs symbols triggers md5sums; do
    dpkg-deb -I "$deb" "$c" >/dev/null 2>&1 || fail "the package has no control file $c"
  done

  # A root of its own with a database of its own, which knows this
  # machine's installed copies of the packages the package depends on.
  root=$scratch/root
  admin=$root/var/lib/dpkg
  mkdir -p "$admin/info" "$admin/updates"
  : >"$admin/status"
  for p in $(echo "$depends" | tr ',|' '\n\n' | sed 's/(.*//; s/:.*//' | tr -d ' ' | sort -u); do
    # A machine with a second architecture (i386 for the Windows tests'
    # wine) has several instances of a library package: take the native one.
    native="$p:$(dpkg --print-architecture)"
    dpkg-query -s "$native" >/dev/null 2>&1 && p=$native
    dpkg-query -s "$p" >>"$admin/status" 2>/dev/null || continue
    echo >>"$admin/status"
    p=${p%%:*}
    if [ "$(dpkg-query -W -f '${Multi-Arch}' "$native" 2>/dev/null || dpkg-query -W -f '${Multi-Arch}' "$p")" = same ]; then
      : >"$admin/info/$p:$(dpkg --print-architecture).list"
    else
      : >"$admin/info/$p.list"
    fi
  done
  check "dpkg --root -i $(basename "$deb")" dpkg_root -i "$deb"
  status=$(dpkg-query --admindir="$admin" -W -f '${Status}' kalvoio 2>/dev/null) || status=
  [ "$status" = "install ok installed" ] || fail "kalvoio in the scratch root is '$status'"

  got=$("$root/usr/bin/kalvoio" --version) || got=
  [ "$got" = "kalvoio $version" ] || fail "the packaged kalvoio --version prints '$got'"
  check "the packaged manual page renders" sh -c "MANWIDTH=80 man -l -P cat '$root/usr/share/man/man1/kalvoio.1.gz' | grep -q 'kalvoio $version'"
  # A C caller built against the packaged files (the root as the sysroot).
  if flags=$(PKG_CONFIG_LIBDIR=$root$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root pkg-config --cflags --libs kalvoio); then
    # shellcheck disable=SC2086
    if check "cc caller.c against the packaged files" \
      cc -Wall -Wextra -Werror -o "$scratch/caller-deb" "$src/tests/install_caller/caller.c" $flags; then
      LD_LIBRARY_PATH=$root$libdir uses_library "$scratch/caller-deb" "$root$libdir" ||
        fail "the caller does not load the packaged library"
      check "the caller runs on the packaged library" env LD_LIBRARY_PATH="$root$libdir" "$scratch/caller-deb"
    fi
  else
    fail "pkg-config finds no kalvoio in the packaged files"
  fi
  find_package_caller "$root/usr" "$scratch/deb-cmake-caller" "$root$libdir" "the packaged files"

  check "dpkg --root -r kalvoio" dpkg_root -r kalvoio
  check "dpkg --root --purge kalvoio" dpkg_root --purge kalvoio
  status=$(dpkg-query --admindir="$admin" -W -f '${Status}' kalvoio 2>/dev/null) || status=
  case $status in "" | *not-installed*) ;; *) fail "kalvoio after the purge is '$status'" ;; esac
  left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o ! -type d -print)
  [ -z "$left" ] || fail "left behind after the purge: $left"
  [ ! -e "$root/usr" ] || fail "the purge left the directories of /usr: $(cd "$root" && find usr)"
  finish
}

mode=${1:-}
[ $# -gt 0 ] && shift
case $mode in
  prefix) test_prefix "$@" ;;
  man) test_man "$@" ;;
  deb) test_deb "$@" ;;
  *)
    echo "usage: install_test.sh prefix|man|deb ARGUMENTS" >&2
    exit 2
    ;;
esac
