#!/bin/sh
# The layers of the sources, as their includes show them:
#  - io/, files/, tools/, cobol/ and bench/ reach the engine only through
#    its public headers (the bare-LMDB floors of bench/ excepted: they lay
#    out the storage's records themselves, to measure against);
#  - the engine's own sources above the storages include no storage's
#    header, but for the registry (storage_registry.cc), which finds them;
#  - nothing outside engine/lmdb/ includes LMDB, but tests that build
#    foreign or damaged files, and those floors;
#  - the headers run one way: the storage interface (storage.h), the
#    headers below it and the storages themselves (engine/lmdb/, engine/pg/,
#    the plain files and the sharing of this disk) include none of the
#    headers above them (file.h, maintenance.h, backup.h, file_impl.h,
#    settings.h, storage_registry.h), and no storage reads the settings: the
#    engine hands them down (storage_options.h);
#  - the registry's calls are not declared in the interface's file.
# Prints each include that breaks a rule; exits 1 when there is one.
top=${1:-.}
cd "$top" || exit 2
public='engine/(file|file_types|settings|storage_options|status|maintenance|backup|copy|capabilities|quoted)\.h'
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

# Below the engine's own files: the interface, the headers it rests on, and
# the storages.
upper='engine/(file|maintenance|backup|file_impl|settings|storage_registry)\.h'
lower="engine/storage.h engine/storage_options.h engine/file_types.h
  engine/status.h engine/capabilities.h engine/platform.h
  engine/platform_status.h engine/store_key.h engine/fresh_name.h
  engine/storage_name.h engine/test_pause.h engine/disk_sharing.h engine/disk_sharing.cc
  engine/plain_file.h engine/plain_file.cc"
for f in $lower $(find engine/lmdb engine/pg -name '*.cc' -o -name '*.h'); do
  grep -HnE "#include \"$upper\"" "$f"
  grep -Hn 'settings()' "$f" | grep -v '^[^:]*:[0-9]*: *//'
done > /tmp/include_graph.$$
grep -HnE '^(Storage\* storage\(|void set_storage_setting|Storage\* storage_named)' \
  engine/storage.h >> /tmp/include_graph.$$
[ -s /tmp/include_graph.$$ ] && report "the storage interface or a storage reaches above it:
$(cat /tmp/include_graph.$$)"

rm -f /tmp/include_graph.$$
[ $bad = 0 ] && echo "include graph: engine above its storages, the storages below their interface with their settings handed down; tools, io and bench on the public headers"
exit $bad
