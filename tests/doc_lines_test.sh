#!/bin/sh
# The shell lines of the documents that are marked runnable, run as an
# operator would, so that the documents cannot drift from the programs:
#
#   doc_lines_test.sh SOURCE-DIR BUILD-DIR [URI]
#
# A fenced block that opens with ```sh runnable is run; one that opens with
# ```sh runnable server is run only when URI (a throwaway server's) is
# given. The blocks of README.md, docs/tool.md and docs/deploying.md run in
# that order, each with `sh -e`, in one scratch directory that stands for
# the operator's: `build`, `docs` and `cobol` there are the checkout's,
# `kalvoio` is on the PATH, prog.c and PROG.cob are small callers of the
# library, d/ is an empty data directory. The places the documents name
# are the scratch's own: /opt/kalvoio (an installation prefix),
# /srv/practice (a practice's data directory, kept by the practice program
# beforehand), /backup, and the server of the examples (URI). KEEP=1
# keeps the scratch directories for a look afterwards. (docs/deploying.md's
# lines for the server's own backups are run as its superuser would by
# PgStorageTest.TheDocumentedDumpAndRestoreBringBackEveryFile.)
set -eu
export LC_ALL=C.UTF-8
unset LD_LIBRARY_PATH PKG_CONFIG_PATH KALVOIO_STORAGE KALVOIO_NAME_ROOT || true

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
uri=${3:-}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kvdoc.XXXXXX")
# The practice's directory as long as /srv/practice, the name it stands
# for: the entries' path areas hold names of that length.
practice=$(mktemp -d /tmp/kdXXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$scratch" "$practice" "$practice"-*' EXIT
work=$scratch/work
mkdir -p "$work/d"
ln -s "$build" "$work/build"
ln -s "$src/docs" "$work/docs"
ln -s "$src/cobol" "$work/cobol"
cp "$src/tests/install_caller/caller.c" "$work/prog.c"
cp "$src/cobol/PRACTICE.cob" "$work/PROG.cob"
export PATH="$build/tools:$PATH"
export KALVOIO_SYNC=off
"$build/cobol/practice" "$practice/" >"$scratch/practice.log" 2>&1 || {
  echo "FAIL: the practice program could not fill the data directory" >&2
  cat "$scratch/practice.log" >&2
  exit 1
}

# blocks FILE: each runnable block of FILE as "KIND LINE" on a line of its
# own, then its lines, then a line "." (kinds: runnable, server).
blocks() {
  awk '
    /^ *```sh runnable( server)?$/ && !inside {
      inside = 1
      kind = ($0 ~ /server$/) ? "server" : "runnable"
      print kind, NR
      next
    }
    /^ *```$/ && inside { inside = 0; print "."; next }
    inside { sub(/^   /, ""); print }
  ' "$1"
}

# The document's places, made the scratch's (the URI as sed's replacement
# text takes it).
uri_text=$(printf '%s' "$uri" | sed 's/[&|\\]/\\&/g')
places() {
  sed -e "s|/opt/kalvoio|$scratch/prefix|g" \
    -e "s|/srv/practice|$practice|g" \
    -e "s|/backup/|$scratch/backup/|g" \
    -e "s|'postgresql://kalvoio_app@dbserver/kalvoio?sslmode=verify-full'|'$uri_text'|g" \
    -e "s|'postgresql://kalvoio_app@dbserver/kalvoio'|'$uri_text'|g"
}

failures=0 ran=0 skipped=0
for doc in README.md docs/tool.md docs/deploying.md; do
  blocks "$src/$doc" >"$scratch/blocks"
  n=0
  while IFS= read -r head; do
    kind=${head%% *}
    line=${head#* }
    script=$scratch/block.sh
    : >"$script"
    while IFS= read -r l && [ "$l" != . ]; do
      printf '%s\n' "$l" >>"$script"
    done
    n=$((n + 1))
    if [ "$kind" = server ] && [ -z "$uri" ]; then
      skipped=$((skipped + 1))
      continue
    fi
    places <"$script" >"$script.run"
    if (cd "$work" && sh -e "$script.run") </dev/null >"$scratch/out" 2>&1; then
      ran=$((ran + 1))
    else
      failures=$((failures + 1))
      echo "FAIL: $doc, the block at line $line:" >&2
      sed 's/^/    /' "$script" >&2
      echo "  gave:" >&2
      sed 's/^/    /' "$scratch/out" >&2
    fi
  done <"$scratch/blocks"
  [ "$n" -gt 0 ] || [ "$doc" = docs/deploying.md ] || {
    echo "FAIL: $doc has no runnable block" >&2
    failures=$((failures + 1))
  }
done

echo "$ran blocks ran, $skipped skipped (no server), $failures failed"
[ "$failures" -eq 0 ]
