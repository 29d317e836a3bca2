// The storage of the process, as KALVOIO_STORAGE names it, and storages
// named explicitly.
#include "engine/storage.h"

#include <cstdio>
#include <cstring>

#include "engine/lmdb/lmdb_storage.h"
#ifdef KALVOIO_WITH_PG
#include "engine/pg/pg_storage.h"
#endif

namespace kalvoio::engine {
namespace {

bool begins_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The storage a setting's value names; nullptr with *why set when it names
// none.
Storage* resolve(const std::string& name, const char** why, Status* failure) {
  *failure = kOk;
  if (name.empty() || name == "lmdb") return lmdb_storage();
  if (begins_with(name, "postgresql://") || begins_with(name, "postgres://")) {
#ifdef KALVOIO_WITH_PG
    if (Storage* st = pg_storage(name.c_str(), failure)) return st;
    *why = "not a PostgreSQL connection URI";
#else
    *why = "this build has no PostgreSQL storage";
#endif
  } else {
    *why = "unknown storage (expected lmdb, or a postgresql:// connection URI)";
  }
  *failure = Status::class9(kErrStorageSetting);
  return nullptr;
}

// A setting that names no storage is refused, never replaced by the
// default: a workstation meant to use the practice's server must not
// quietly keep its data on its own disk.
Storage* refuse(const char* why, Status* failure) {
  static bool told = false;
  if (!told) {
    std::fprintf(stderr, "kalvoio: KALVOIO_STORAGE: %s\n", why);
    told = true;
  }
  *failure = Status::class9(kErrStorageSetting);
  return nullptr;
}

}  // namespace

Storage* storage(Status* failure) {
  if (settings().settings_file_refused)
    return refuse("kalvoio.ini is not understood: no storage is named",
                  failure);
  const char* why = nullptr;
  Storage* st = resolve(settings().storage, &why, failure);
  return st ? st : refuse(why, failure);
}

Storage* storage_named(const char* name, Status* failure) {
  if (name == nullptr) return storage(failure);
  const char* why = nullptr;
  return resolve(name, &why, failure);
}

const char* storage_kind(Storage* on) {
  Status failure = kOk;
  if (on == nullptr) on = storage(&failure);
  return on ? on->name() : "none";
}

Status use_storage(const char* name) {
  Status failure = kOk;
  const char* why = nullptr;
  if (name == nullptr || resolve(name, &why, &failure) == nullptr)
    return Status::class9(kErrStorageSetting);
  set_storage_setting(name);
  return kOk;
}

}  // namespace kalvoio::engine
