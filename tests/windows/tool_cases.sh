#!/bin/sh
# The kalvoio command as an operator runs it on a Windows workstation:
# kalvoio.exe under wine, with Windows paths (wine's drive Z: is /), through
# a table of cases on the run's storage: the local disk, or the server that
# KALVOIO_STORAGE names (then the data directories are names on the server
# and the backups on the local disk).
#
#   tool_cases.sh WINE_RUN WINE KALVOIO_EXE VERSION
#
# (WINE_RUN: cmake/wine-run.sh, which runs a program under WINE.)
#
# Each case runs kalvoio.exe once and checks its exit status and a text in
# its output; files it writes are compared here byte for byte. Every
# failing case is told; the exit status is the number of failures.
set -u
wine_run=$1
wine=$2
exe=$3
version=$4
storage=${KALVOIO_STORAGE:-lmdb}
case $storage in
  lmdb) on_server= ;;
  *) on_server=yes ;;
esac

work=$(mktemp -d /tmp/kvtXXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/d" "$work/b" "$work/l"
win() { printf 'Z:%s' "$1" | tr / '\\'; }
D=$(win "$work/d")  # the data directory (on a server: its name there)
B=$(win "$work/b")  # a backup, on the local disk
L=$(win "$work/l")  # a directory of the local disk
printf '0001abcXYZ0002abdXYZ0003abcQQQ' >"$work/in.dat"

failures=0
# kv EXIT TEXT ARGS...: kalvoio.exe ARGS must exit with EXIT, and its
# standard output and error together must hold TEXT.
kv() {
  want=$1
  text=$2
  shift 2
  out=$(sh "$wine_run" "$wine" "$exe" "$@" 2>&1 </dev/null)
  rc=$?
  if [ "$rc" != "$want" ]; then
    printf 'FAILED: kalvoio %s: exit %s, expected %s\n' "$*" "$rc" "$want"
    printf '%s\n' "$out" | sed 's/^/  | /'
    failures=$((failures + 1))
  elif [ -n "$text" ] && ! printf '%s' "$out" | grep -qF -- "$text"; then
    printf "FAILED: kalvoio %s: no '%s' in the output\n" "$*" "$text"
    printf '%s\n' "$out" | sed 's/^/  | /'
    failures=$((failures + 1))
  else
    printf 'ok: kalvoio %s\n' "$*"
  fi
}
# same FILE-A FILE-B: the two hold the same bytes.
same() {
  if cmp -s "$1" "$2"; then
    echo "ok: $2 is $1 byte for byte"
  else
    echo "FAILED: $2 differs from $1"
    failures=$((failures + 1))
  fi
}

kv 0 "kalvoio $version" --version
kv 0 "Subcommands:" --help
kv 0 "usage: kalvoio backup" backup --help
kv 2 "unknown subcommand" frobnicate

# Files are created only in a directory that exists on the storage (a
# server knows its directories once they are made there).
kv 0 "" mkdir "$D"
# A file made, filled, shown and written out.
kv 0 "created" create "$D\\A.DAT" --record-length 10 --key 0:4 --key 4:3:dup
kv 1 "" create "$D\\A.DAT" --record-length 10 --key 0:4
kv 0 "loaded 3 of 3 records" load "$D\\A.DAT" "$(win "$work/in.dat")"
kv 0 "records:        3" info "$D\\A.DAT"
kv 0 "key 1:         offset 4, length 3 (positions 5-7), duplicates" \
  info "$D\\A.DAT"
kv 0 "0002abdXYZ" dump "$D\\A.DAT" --from 0002 --limit 1
kv 0 "0001abcXYZ" dump "$D\\A.DAT" --key 1 --from abc --format text
kv 0 "" unload "$D\\A.DAT" "$(win "$work/out.dat")"
same "$work/in.dat" "$work/out.dat"
kv 0 "" unload "$D\\A.DAT" "$(win "$work/out.dat")" --key 1
printf '0001abcXYZ0003abcQQQ0002abdXYZ' >"$work/by-key-1.dat"
same "$work/by-key-1.dat" "$work/out.dat"
kv 0 "sound: 3 records, 2 keys" check "$D\\A.DAT"
if [ -z "$on_server" ]; then
  kv 1 "not on the local disk of Windows" rebuild "$D\\A.DAT"
  kv 0 "records:        3" info "$D\\A.DAT"
else
  kv 0 "rebuilt" rebuild "$D\\A.DAT"
  kv 0 "sound: 3 records, 2 keys" check "$D\\A.DAT"
fi
kv 0 "locked" lock "$D\\A.DAT" 0002 --seconds 0
kv 1 "no record with prime key" lock "$D\\A.DAT" 0009 --seconds 0

# The library's entries through kalvoio.dll beside the command.
kv 0 "return code:  000" call ACCTIO 15 --dir "$D"
kv 0 "return code:  000" call ACCTIO 10 --dir "$D"
kv 1 "return code:  001" call ACCTIO 99 --dir "$D"

# Backup, verify, restore: the backup is on the local disk.
kv 0 "backed up 2 files" backup "$D" "$B"
kv 0 "backed up 2 files" backup "$D" "$B"  # the next day's, over the last
kv 0 "sound (2 files)" verify "$B" --storage lmdb
kv 0 "sound (2 files)" verify "$D"
kv 0 "" call ACCTIO 15 --dir "$D"  # the account file emptied again
# Refused while a program has a file open: here a lock holder, which ends
# when its standard input closes.
mkfifo "$work/hold"
sh "$wine_run" "$wine" "$exe" lock "$D\\A.DAT" 0002 <"$work/hold" \
  >"$work/held" 2>&1 &
holder=$!
exec 3>"$work/hold"
n=0
while ! grep -q locked "$work/held" && [ $n -lt 600 ]; do
  sleep 0.1
  n=$((n + 1))
done
kv 1 "in use" restore "$B" "$D"
exec 3>&-
wait "$holder"
kv 0 "restored 2 files" restore "$B" "$D"
kv 0 "records:        3" info "$D\\A.DAT"

# Between the storages: the server's files to the local disk and back,
# and a data directory on a network share refused on the local disk.
if [ -n "$on_server" ]; then
  kv 0 "" copy "$D" "$L" --to-storage lmdb
  kv 0 "records:        3" info "$L\\A.DAT" --storage lmdb
  kv 0 "" copy "$L" "$D\\again" --from-storage lmdb
  kv 0 "0003abcQQQ" dump "$D\\again\\A.DAT"
else
  # A copy onto the local disk ended before its files are put in place
  # (the pause point ends the process there, as if it were killed) leaves
  # nothing at the practice's names: its files are in its work directory.
  KALVOIO_TEST_PAUSE=copy-place
  export KALVOIO_TEST_PAUSE
  kv 99 "" copy "$D" "$L\\killed"
  unset KALVOIO_TEST_PAUSE
  left=$(ls -A "$work/l/killed")
  made=$(ls "$work/l/killed"/.kalvoio-copy-*/A.DAT 2>/dev/null)
  if [ -z "$made" ] || printf '%s\n' "$left" | grep -qv '^\.kalvoio-copy-'; then
    echo "FAILED: a copy ended before its place step left: $left"
    failures=$((failures + 1))
  else
    echo "ok: a copy ended before its place step left only $left"
  fi
  # Copied whole, every file is in place and the work directory is gone.
  kv 0 "" copy "$D" "$L\\again"
  kv 0 "0003abcQQQ" dump "$L\\again\\A.DAT"
  kv 0 "sound: 3 records, 2 keys" check "$L\\again\\A.DAT"
  if ls -A "$work/l/again" | grep -q '^\.kalvoio-copy-'; then
    echo "FAILED: the work directory of a copy is left in $L\\again"
    failures=$((failures + 1))
  fi
  kv 1 "9/080" info '\\kv\share\A.DAT'
  kv 1 "is on a network share (UNC path)" dump '\\kv\share\A.DAT'
  kv 1 "9/080" backup '\\kv\share' "$L"
fi

# The daily backup of a scheduled task (kalvoio-backup.cmd beside the
# command), through Windows' command interpreter: done and verified, and a
# failure that says so in its log.
if [ -z "$on_server" ]; then
  daily=$(dirname "$exe")/kalvoio-backup.cmd
  for run in done failed; do
    src=$D
    [ $run = failed ] && src=$D\\missing
    sh "$wine_run" "$wine" cmd /c "$(win "$daily")" "$src" \
      "$(win "$work/daily")" >/dev/null 2>&1 </dev/null
    rc=$?
    log=$(cat "$work/daily.log" 2>/dev/null)
    case $run:$rc in
      done:0) printf '%s' "$log" | grep -q "backup made and verified" ;;
      failed:1) printf '%s' "$log" | grep -q "BACKUP FAILED" ;;
      *) false ;;
    esac
    if [ $? = 0 ]; then
      echo "ok: kalvoio-backup.cmd ($run)"
    else
      echo "FAILED: kalvoio-backup.cmd ($run): exit $rc"
      printf '%s\n' "$log" | sed 's/^/  | /'
      failures=$((failures + 1))
    fi
  done
  kv 0 "sound (2 files)" verify "$(win "$work/daily")"
fi

# Removed for good.
kv 0 "removed" remove "$D\\A.DAT" --force
kv 1 "the file does not exist (35)" info "$D\\A.DAT"

echo "$failures failed"
[ "$failures" = 0 ]
