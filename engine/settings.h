// The engine's settings: read once, from the environment and a settings
// file (settings.cc). The engine reads them; it hands the storages theirs
// (storage_options.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/storage_options.h"

namespace kalvoio::engine {

// Settings read on first use, from the environment and, on Windows, from
// "kalvoio.ini" in the DLL's directory (a setting the environment gives is
// taken from there; docs/windows.md has the file's form):
//   KALVOIO_SYNC          full (default) | off | grouped | serial: full
//                         with a change's pages and meta page synced
//                         apart, the meta page's sync after the writer
//                         lock (grouped) or both under it, one change after
//                         another (serial: the commit as it was before
//                         changes shared their syncs)
//   KALVOIO_LOCK_WAIT_MS  how long a wait on a record lock lasts (default:
//                         no limit)
//   KALVOIO_MAP_SIZE      initial map size of an indexed file in bytes
//   KALVOIO_STORAGE       where the files live: lmdb (default: files on
//                         the local disk) or a PostgreSQL connection URI
//                         (postgresql://... or postgres://...)
//   KALVOIO_NAME_ROOT     a storage shared by workstations: the local
//                         directory that stands for the top of the
//                         practice's names there (storage_name.h); empty:
//                         none. Must be absolute; the local disk ignores it.
//   KALVOIO_NETWORK_SHARE refuse (default) | single-workstation: whether
//                         the local storage opens data files in a
//                         directory on a network share (remote_files.cc)
//   KALVOIO_RECONNECT_MS  a server's storage: how long a server that was
//                         reached once and is lost is tried again
//                         (default 30000)
// The storages get theirs from storage_options(), never from here.
struct Settings {
  bool sync_full = true;
  bool sync_serial = false;    // full, every sync under the writer lock
  bool sync_unsealed = false;  // full, pages and meta page synced apart
  int64_t lock_wait_ms = -1;   // -1: no limit
  uint64_t map_size = 0;       // 0: the platform's default
  std::string storage = "lmdb";
  std::string name_root;  // empty: none
  // The local storage opens files on a network share (one workstation's
  // deliberate choice; off: every open there is refused with 9/080).
  bool network_share_allowed = false;
  int64_t reconnect_ms = 30000;
  // A settings file is there but is not understood (or cannot be read),
  // and the environment names no storage: no storage is named, so storage()
  // refuses and no file opens.
  bool settings_file_refused = false;
};
const Settings& settings();
// The settings a storage acts on, handed to each storage when it is made
// (storage_registry.h): one object for the process's life, kept current.
const StorageOptions& storage_options();
void reload_settings_for_tests();
// The settings that `env` (a name's value, or nullptr when unset) and the
// text of a settings file (nullptr: none) give. A file with a line that is
// neither blank, a comment ('#' or ';'), the section header "[kalvoio]" nor
// NAME=value with one of the names above (each once) and a valid value for
// it is not used at all; *bad_line (when given) is then that line's number,
// else 0.
Settings settings_from(const char* (*env)(const char* name),
                       const char* file_text, size_t file_length,
                       int* bad_line);

// Sets the process's storage setting, for use_storage() (file.h).
void set_storage_setting(const char* name);

}  // namespace kalvoio::engine
