// The storage of the process, as KALVOIO_STORAGE names it, and storages
// named explicitly.
#include "engine/storage.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/lmdb/lmdb_storage.h"
#include "engine/storage_name.h"
#ifdef KALVOIO_WITH_PG
#include "engine/pg/pg_storage.h"
#endif

namespace kalvoio::engine {
namespace {

bool begins_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Why a storage cannot be used, and the setting to blame.
struct Refusal {
  const char* setting = "KALVOIO_STORAGE";
  std::string why;
};

// The storage a setting's value names; nullptr with *refusal set when it
// names none, or when the name root is one the storage cannot use (its
// files would be named apart from the other workstations').
Storage* resolve(const std::string& name, Refusal* refusal, Status* failure) {
  *failure = kOk;
  if (name == "lmdb") return lmdb_storage();
  if (name.empty()) {
    // Set but empty is most often a variable that was not set where the
    // setting was made (KALVOIO_STORAGE="$URI"): not the local disk.
    refusal->why =
        "set but empty (unset it for the local disk, or name a storage: "
        "lmdb, or a postgresql:// connection URI)";
    *failure = Status::class9(kErrStorageSetting);
    return nullptr;
  }
  if (begins_with(name, "postgresql://") || begins_with(name, "postgres://")) {
#ifdef KALVOIO_WITH_PG
    const std::string& root = settings().name_root;
    if (!root.empty() && !is_absolute_path(root, kHostPathRules)) {
      // The root is shown (it holds no password, as a connection URI may).
      refusal->setting = "KALVOIO_NAME_ROOT";
      refusal->why =
          "\"" + root + "\" is not an absolute path" +
          (kHostPathRules == PathRules::kWindows
               ? " (a drive and a separator, as in P:\\, or \\\\server\\share)"
               : " (one that begins with /)");
    } else if (Storage* st = pg_storage(name.c_str(), failure)) {
      return st;
    } else {
      refusal->why = "not a PostgreSQL connection URI";
    }
#else
    refusal->why = "this build has no PostgreSQL storage";
#endif
  } else {
    refusal->why =
        "unknown storage (expected lmdb, or a postgresql:// connection URI)";
  }
  *failure = Status::class9(kErrStorageSetting);
  return nullptr;
}

// A setting that names no storage is refused, never replaced by the
// default: a workstation meant to use the practice's server must not
// quietly keep its data on its own disk. The refusal is told once.
Storage* refuse(const Refusal& refusal, Status* failure) {
  static bool told = false;
  if (!told) {
    std::fprintf(stderr, "kalvoio: %s: %s\n", refusal.setting,
                 refusal.why.c_str());
    told = true;
  }
  *failure = Status::class9(kErrStorageSetting);
  return nullptr;
}

}  // namespace

Storage* storage(Status* failure) {
  if (settings().settings_file_refused)
    return refuse({"KALVOIO_STORAGE",
                   "kalvoio.ini is not understood: no storage is named"},
                  failure);
  Refusal refusal;
  Storage* st = resolve(settings().storage, &refusal, failure);
  return st ? st : refuse(refusal, failure);
}

Storage* storage_named(const char* name, Status* failure) {
  if (name == nullptr) return storage(failure);
  Refusal refusal;
  return resolve(name, &refusal, failure);
}

const char* storage_kind(Storage* on) {
  Status failure = kOk;
  if (on == nullptr) on = storage(&failure);
  return on ? on->name() : "none";
}

std::string storage_place(Storage* on) {
  Status failure = kOk;
  if (on == nullptr) on = storage(&failure);
  return on ? on->place() : std::string("no storage");
}

Status use_storage(const char* name) {
  Status failure = kOk;
  Refusal refusal;
  if (name == nullptr || resolve(name, &refusal, &failure) == nullptr)
    return Status::class9(kErrStorageSetting);
  set_storage_setting(name);
  return kOk;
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

bool set_up_practice(const char* name, const char* practice,
                     std::string* report, std::string* why) {
  report->clear();
  why->clear();
  const std::string n = name ? name : "";
  if (n.empty() || n == "lmdb") {
    *report = "the local disk needs no set-up\n";
    return true;
  }
#if defined(KALVOIO_WITH_PG) && !defined(_WIN32)
  if (begins_with(n, "postgresql://") || begins_with(n, "postgres://"))
    return pg_set_up_practice(n.c_str(), practice, report, why);
#endif
  *why =
      "not a storage this build can set up (expected lmdb, or a "
      "postgresql:// connection URI)";
  return false;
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
