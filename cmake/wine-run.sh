#!/bin/sh
# Runs one Windows program under wine: wine-run.sh WINE PROGRAM [ARGS...]
#
# A Windows program that faults ends with its exception code (an access
# violation exits 5 here), never by a signal. A signal ends wine's own
# loader, which on a loaded machine very rarely dies by SIGSEGV before or
# around the program it was to run. Such a run says nothing about the
# program, so it is run once more, and the first death is told on standard
# error; a second death by a signal, or any other failure, stands.
wine=$1
shift
"$wine" "$@"
rc=$?
if [ "$rc" -gt 128 ] && [ "$rc" -lt 160 ]; then
  echo "wine-run: wine died by signal $((rc - 128)); running once more: $*" >&2
  "$wine" "$@"
  rc=$?
fi
exit "$rc"
