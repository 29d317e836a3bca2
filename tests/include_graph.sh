#!/bin/sh
# The layers of the sources, as their includes show them:
#  - io/, files/, tools/, cobol/ and bench/ reach the engine only through
#    its public headers (the bare-LMDB floors of bench/ excepted: they lay
#    out the storage's records themselves, to measure against);
#  - the engine's own sources above the storages include no storage's
#    header, but for the registry (storage_registry.cc), which finds them;
#  - nothing outside engine/lmdb/ includes LMDB, but tests that build
#    foreign or damaged files, and those floors.
# Prints each include that breaks a rule; exits 1 when there is one.
top=${1:-.}
cd "$top" || exit 2
public='engine/(file|status|maintenance|backup|copy|capabilities)\.h'
bad=0
report() { echo "$1"; bad=1; }

for f in $(find io files tools cobol bench -name '*.cc' -o -name '*.h' -o -name '*.c' 2>/dev/null); do
  grep -n '#include "engine/' "$f" | grep -Ev "\"$public\"" | while read -r line; do
    case "$f:$line" in
      bench/engine_bench.cc:*'"engine/lmdb/layout.h"'*) ;;
      *) echo "$f:$line" ;;
    esac
  done
done > /tmp/include_graph.$$
[ -s /tmp/include_graph.$$ ] && report "private engine headers included from outside the engine:
$(cat /tmp/include_graph.$$)"

for f in engine/*.cc engine/*.h; do
  [ "$f" = engine/storage_registry.cc ] && continue
  grep -Hn '#include "engine/\(lmdb\|pg\)/' "$f"
done > /tmp/include_graph.$$
[ -s /tmp/include_graph.$$ ] && report "the engine above its storages includes a storage:
$(cat /tmp/include_graph.$$)"

grep -rn --include='*.cc' --include='*.h' --include='*.c' '#include <lmdb.h>' \
  engine io files tools cobol bench 2>/dev/null |
  grep -v '^engine/lmdb/' | grep -Ev '^bench/(engine_bench.cc|compare/bare_lmdb.h):' > /tmp/include_graph.$$
[ -s /tmp/include_graph.$$ ] && report "LMDB included outside its storage:
$(cat /tmp/include_graph.$$)"

rm -f /tmp/include_graph.$$
[ $bad = 0 ] && echo "include graph: engine above its storages; tools, io and bench on the public headers"
exit $bad
