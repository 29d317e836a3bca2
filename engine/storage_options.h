// What the engine hands a storage when it makes it, as LevelDB's Options:
// the process's settings that a storage acts on (engine/settings.h reads
// them). A storage keeps the reference it was made with; the engine keeps
// the object current (a test that reloads the settings), so no storage
// reads the settings itself.
#pragma once

#include <cstdint>
#include <string>

namespace kalvoio::engine {

struct StorageOptions {
  // How long a wait for a lock lasts (a record lock, a request lock, a
  // backup's hold); -1: no limit.
  int64_t lock_wait_ms = -1;
  // A change is durable when done (KALVOIO_SYNC=full), and how the local
  // disk's commit syncs: every sync under the writer lock (serial), the
  // pages and the meta page synced apart (unsealed).
  bool sync_full = true;
  bool sync_serial = false;
  bool sync_unsealed = false;
  // The initial map size of an indexed file on the local disk; 0: the
  // platform's default.
  uint64_t map_size = 0;
  // A storage shared by workstations: the local directory that stands for
  // the top of the practice's names there (storage_name.h); empty: none.
  std::string name_root;
  // A server's storage: how long a server that was reached once and is
  // lost is tried again before a call gives up.
  int64_t reconnect_ms = 30000;
  // The local disk opens files on a network share (9/080 otherwise).
  bool network_share_allowed = false;
};

}  // namespace kalvoio::engine
