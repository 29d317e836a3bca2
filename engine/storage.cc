// What the engine asks of a storage for its callers: its kind, place and
// capabilities, its directories, the first step of its rebuild. The
// storages themselves are found in storage_registry.cc.
#include "engine/storage.h"

#include <string>
#include <vector>

#include "engine/maintenance.h"
#include "engine/storage_registry.h"

namespace kalvoio::engine {

const char* storage_kind(Storage* on) {
  Status failure = kOk;
  if (on == nullptr) on = storage(&failure);
  return on ? on->name() : "none";
}

StorageCapabilities storage_capabilities(Storage* on) {
  Status failure = kOk;
  if (on == nullptr) on = storage(&failure);
  return on ? on->capabilities() : StorageCapabilities{};
}

std::string storage_place(Storage* on) {
  Status failure = kOk;
  if (on == nullptr) on = storage(&failure);
  return on ? on->place() : std::string("no storage");
}

Status make_directory(const char* dir, std::string* why, Storage* on) {
  Status failure = kOk;
  if (on == nullptr) on = storage(&failure);
  if (on == nullptr) {
    *why = "no storage is named";
    return failure;
  }
  return on->make_directory(dir, why);
}

Status rebuild_definition(Storage* on, const char* path, FileDef* def,
                          RebuildReport* report, std::string* why) {
  *report = RebuildReport{};
  why->clear();
  Status s = on->describe(path, def);
  if (!s.ok()) {
    report->stop = RebuildStop::kOpen;
    return s;
  }
  report->key_count = def->key_count;
  std::vector<std::string> faults;
  definition_faults(*def, &faults);
  if (!faults.empty()) {
    report->stop = RebuildStop::kDefinition;
    *why = faults[0];
    return kAttributeConflict;
  }
  return kOk;
}

}  // namespace kalvoio::engine
