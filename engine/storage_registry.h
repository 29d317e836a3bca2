// The storages a process can use, each found by the form of its
// KALVOIO_STORAGE setting. The built-in ones are in storage_registry.cc; a
// program may add its own (a test's decorating storage) before it chooses
// one, at static initialisation.
#pragma once

#include <string>

#include "engine/status.h"
#include "engine/storage_options.h"

namespace kalvoio::engine {

class Storage;

struct StorageKind {
  // Does `setting` (a KALVOIO_STORAGE value, not empty) name a storage of
  // this kind?
  bool (*names)(const std::string& setting);
  // The storage that `setting` names, made once per setting for the
  // process's life with the engine's `options` (kept by reference: the
  // engine keeps them current); nullptr with *why, and *blame set to the
  // setting to blame when that is not KALVOIO_STORAGE.
  Storage* (*make)(const std::string& setting, const StorageOptions& options,
                   std::string* why, const char** blame);
  // Sets a practice up on the storage (`kalvoio setup`): true, or false
  // with *why. nullptr: this build cannot set one up there.
  bool (*set_up)(const std::string& setting, const char* practice,
                 std::string* report, std::string* why);
};

// Adds a kind, asked after the built-in ones.
void register_storage_kind(const StorageKind& kind);

// The kind that `setting` names; nullptr when none does.
const StorageKind* storage_kind_of(const std::string& setting);

// The storage that KALVOIO_STORAGE names; nullptr with *failure set (and a
// line on standard error, once) when the setting names none.
Storage* storage(Status* failure);

}  // namespace kalvoio::engine
