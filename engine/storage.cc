// The storage of the process, as KALVOIO_STORAGE names it.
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
  const std::string& name = settings().storage;
  if (settings().settings_file_refused)
    return refuse("kalvoio.ini is not understood: no storage is named",
                  failure);
  if (name.empty() || name == "lmdb") return lmdb_storage();
  if (begins_with(name, "postgresql://") || begins_with(name, "postgres://")) {
#ifdef KALVOIO_WITH_PG
    return pg_storage(name.c_str(), failure);
#else
    return refuse("this build has no PostgreSQL storage", failure);
#endif
  }
  return refuse(
      "unknown storage (expected lmdb, or a postgresql:// connection URI)",
      failure);
}

}  // namespace kalvoio::engine
