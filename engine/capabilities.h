// What a storage can do, as the storage itself declares it
// (Storage::capabilities()). The engine and the tools ask these, never a
// storage's name, so that a storage added later is taken for what it says
// it is.
#pragma once

namespace kalvoio::engine {

struct StorageCapabilities {
  // Each file is a file of this machine's file system at its path: a tool
  // may make it, size it and make its directory itself, and a backup of
  // the directory is made from the files themselves.
  bool files_on_this_disk = false;
  // Beside each data file the storage keeps its companion files (the lock
  // and hint files).
  bool companion_files = false;
  // A rebuild puts the rebuilt file in place by a rename over the old one
  // while the old one is open (which Windows refuses).
  bool rebuild_renames_open_file = false;
  // A change applies the record-lock test itself, inside its own statement
  // (StorageFile::change_at_once): a locked rewrite or a delete is then one
  // exchange with the storage rather than a look, a lock and a change.
  bool changes_at_once = false;
  // The last entry below a key is one seek (StorageFile::seek_below): a
  // read previous is then one exchange rather than a look from the key on
  // and a step back.
  bool seeks_below = false;
};

}  // namespace kalvoio::engine
