#!/bin/sh
# The installer as an administrator runs it, silently, in a wine prefix of
# its own made for the test (a machine where kalvoio never was):
#
#   installer_test.sh WINE_RUN WINE SETUP VERSION STAGE DOCS DLL_CALLER SETTINGS
#
# SETUP the installer, STAGE the directory it was packed from, DOCS
# docs/windows.md (its table of what goes where), DLL_CALLER the C caller
# of the DLL (tests/windows/dll_caller.c), SETTINGS engine/settings.cc
# (the names of the settings). Checks: every file where the table says,
# byte for byte as packed; a caller writes and reads files through the
# installed DLL (which reads the installed kalvoio.ini); kalvoio.exe
# --version; a second install over the first keeps an edited kalvoio.ini;
# the uninstaller removes what it installed and keeps the practice's data
# and the edited kalvoio.ini, and, where nothing was added or edited,
# everything. Exit status: the number of failures.
set -u
wine_run=$1
wine=$2
setup=$3
version=$4
stage=$5
docs=$6
caller=$7
settings=$8

export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/kvpXXXXXX) || exit 1
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
trap 'wineserver -k >/dev/null 2>&1; rm -rf "$WINEPREFIX"' EXIT INT TERM
wineboot -i >/dev/null 2>&1
wineserver -w

failures=0
ok() { printf 'ok: %s\n' "$1"; }
bad() {
  printf 'FAILED: %s\n' "$1"
  failures=$((failures + 1))
}
check() {  # check WHAT COMMAND...: the command succeeds
  what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
run() { sh "$wine_run" "$wine" "$@" </dev/null; }

c=$WINEPREFIX/drive_c
inst=$c/kvinst

# The files of the installed tree as the documents list them (their table
# in "What the installer puts where"), with / for \.
listed=$(sed -n '/^### What the installer puts where/,/^##/p' "$docs" |
  sed -n 's/^| `\([^`]*\)`.*/\1/p' | tr '\\' /)
[ -n "$listed" ] || bad "the documents list the installed files"
# The packed file each installed one is (uninstall.exe is made by the
# installer itself).
packed_of() {
  case $1 in
    uninstall.exe) echo "" ;;
    docs/kalvoio.ini.sample) echo "$stage/kalvoio.ini" ;;
    *) echo "$stage/$(basename "$1")" ;;
  esac
}

# 1. A silent install.
run "$setup" /S '/D=C:\kvinst' >/dev/null 2>&1
check "silent install exits 0" [ $? = 0 ]
for f in $listed; do
  p=$(packed_of "$f")
  if [ ! -f "$inst/$f" ]; then
    bad "installed: $f"
  elif [ -n "$p" ] && ! cmp -s "$p" "$inst/$f"; then
    bad "installed as packed: $f"
  else
    ok "installed: $f"
  fi
done
# The commented settings file names every setting the library reads.
for name in $(grep -o '"KALVOIO_[A-Z_]*"' "$settings" | tr -d '"' | sort -u); do
  check "kalvoio.ini describes $name" grep -q "^;$name=" "$inst/kalvoio.ini"
done
check "uninstall entry in the registry" \
  sh -c "'$wine' reg query 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\kalvoio' 2>/dev/null | grep -q 'kalvoio $version'"

# 2. The installed DLL, loaded by a program elsewhere, with the installed
# kalvoio.ini beside it; the data files in the practice's own directory.
mkdir -p "$c/practice"
out=$(cd "$c/practice" && run "$caller" session 'C:\kvinst\kalvoio.dll' 2>&1)
check "a caller writes and reads through the installed DLL" \
  sh -c "printf '%s' \"\$1\" | grep -q 'session: [1-9][0-9]* passed, 0 failed'" _ "$out"
[ -n "$(ls "$c/practice/dll-session" 2>/dev/null)" ] || bad "the session made data files"
# The practice's data in the installation's directory too.
mkdir -p "$inst/DATA"
cp "$c/practice/dll-session/"* "$inst/DATA/" 2>/dev/null

# 3. The command's version.
out=$(run 'C:\kvinst\kalvoio.exe' --version 2>&1)
check "kalvoio.exe --version prints $version" \
  sh -c "printf '%s' \"\$1\" | grep -q '^kalvoio $version'" _ "$out"

# 4. A second install over the first keeps the edited settings file.
printf 'KALVOIO_LOCK_WAIT_MS=5000\r\n' >>"$inst/kalvoio.ini"
cp "$inst/kalvoio.ini" "$WINEPREFIX/edited.ini"
rm "$inst/kalvoio.exe"
run "$setup" /S '/D=C:\kvinst' >/dev/null 2>&1
check "second install exits 0" [ $? = 0 ]
check "second install keeps the edited kalvoio.ini" \
  cmp -s "$WINEPREFIX/edited.ini" "$inst/kalvoio.ini"
check "second install puts back what was missing" [ -f "$inst/kalvoio.exe" ]

# 5. The uninstaller: what it installed goes, the data and the edited
# settings stay. (It runs a copy of itself and returns at once: the
# prefix's processes are waited for.)
run 'C:\kvinst\uninstall.exe' /S >/dev/null 2>&1
wineserver -w
for f in $listed; do
  [ "$f" = kalvoio.ini ] && continue
  if [ -e "$inst/$f" ]; then bad "uninstalled: $f"; else ok "uninstalled: $f"; fi
done
for d in sdk cobol docs; do
  if [ -e "$inst/$d" ]; then bad "uninstalled: $d\\"; else ok "uninstalled: $d\\"; fi
done
check "the edited kalvoio.ini stays" cmp -s "$WINEPREFIX/edited.ini" "$inst/kalvoio.ini"
check "the practice's data stays" \
  sh -c "[ -n \"\$(ls '$inst/DATA')\" ] && [ -n \"\$(ls '$c/practice/dll-session')\" ]"
check "uninstall entry gone from the registry" \
  sh -c "! '$wine' reg query 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\kalvoio' >/dev/null 2>&1"

# 6. Installed and uninstalled untouched: nothing is left.
run "$setup" /S '/D=C:\kvfresh' >/dev/null 2>&1
check "install into C:\\kvfresh" [ -f "$c/kvfresh/kalvoio.dll" ]
run 'C:\kvfresh\uninstall.exe' /S >/dev/null 2>&1
wineserver -w
check "uninstalled untouched: no C:\\kvfresh left" [ ! -e "$c/kvfresh" ]

echo "$failures failed"
[ "$failures" = 0 ]
