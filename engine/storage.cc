// The storage of the process, as KALVOIO_STORAGE names it.
#include "engine/storage.h"

#include <cstdio>
#include <cstring>
#include <string>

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

// A setting that names no storage is refused, never replaced by the
// default: a workstation meant to use the practice's server must not
// quietly keep its data on its own disk. So is a name root the storage
// cannot use: its files would be named apart from the other workstations'.
Storage* refuse(const char* why, Status* failure,
                const char* setting = "KALVOIO_STORAGE") {
  static bool told = false;
  if (!told) {
    std::fprintf(stderr, "kalvoio: %s: %s\n", setting, why);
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
    const std::string& root = settings().name_root;
    if (!root.empty() && !is_absolute_path(root, kHostPathRules)) {
      // The root is shown (it holds no password, as a connection URI may).
      const std::string why =
          "\"" + root + "\" is not an absolute path" +
          (kHostPathRules == PathRules::kWindows
               ? " (a drive and a separator, as in P:\\, or \\\\server\\share)"
               : " (one that begins with /)");
      return refuse(why.c_str(), failure, "KALVOIO_NAME_ROOT");
    }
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
