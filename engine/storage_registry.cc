// The registry of storages (storage_registry.h): the built-in ones, those a
// program adds, and the process's choice among them, made once per setting.
#include "engine/storage_registry.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/lmdb/lmdb_storage.h"
#include "engine/settings.h"
#include "engine/storage.h"
#include "engine/storage_name.h"
#ifdef KALVOIO_WITH_PG
#include "engine/pg/pg_storage.h"
#endif

namespace kalvoio::engine {
namespace {

bool begins_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// ------------------------------------------------------------ the local disk

bool names_local_disk(const std::string& setting) { return setting == "lmdb"; }

Storage* make_local_disk(const std::string&, const StorageOptions& options,
                         std::string*, const char**) {
  return lmdb_storage(options);
}

bool set_up_local_disk(const std::string&, const char*, std::string* report,
                       std::string*) {
  *report = "the local disk needs no set-up\n";
  return true;
}

// ------------------------------------------------------------ the server

bool names_server(const std::string& setting) {
  return begins_with(setting, "postgresql://") ||
         begins_with(setting, "postgres://");
}

// The server's storage; refused when the name root is one it cannot use
// (its files would be named apart from the other workstations').
Storage* make_server(const std::string& setting, const StorageOptions& options,
                     std::string* why, const char** blame) {
#ifdef KALVOIO_WITH_PG
  const std::string& root = options.name_root;
  if (!root.empty() && !is_absolute_path(root, kHostPathRules)) {
    // The root is shown (it holds no password, as a connection URI may).
    *blame = "KALVOIO_NAME_ROOT";
    *why = "\"" + root + "\" is not an absolute path" +
           (kHostPathRules == PathRules::kWindows
                ? " (a drive and a separator, as in P:\\, or \\\\server\\share)"
                : " (one that begins with /)");
    return nullptr;
  }
  Status failure = kOk;
  if (Storage* st = pg_storage(setting.c_str(), options, &failure)) return st;
  *why = "not a PostgreSQL connection URI";
#else
  (void)setting;
  (void)options;
  (void)blame;
  *why = "this build has no PostgreSQL storage";
#endif
  return nullptr;
}

#if defined(KALVOIO_WITH_PG) && !defined(_WIN32)
bool set_up_server(const std::string& setting, const char* practice,
                   std::string* report, std::string* why) {
  return pg_set_up_practice(setting.c_str(), practice, report, why);
}
#else
constexpr bool (*set_up_server)(const std::string&, const char*, std::string*,
                                std::string*) = nullptr;
#endif

// ------------------------------------------------------------ the registry

std::vector<StorageKind>& kinds() {
  static std::vector<StorageKind>* all = new std::vector<StorageKind>{
      {names_local_disk, make_local_disk, set_up_local_disk},
      {names_server, make_server, set_up_server},
  };
  return *all;
}

// Why a storage cannot be used, and the setting to blame.
struct Refusal {
  const char* setting = "KALVOIO_STORAGE";
  std::string why;
};

// A storage once made for a setting (and the name root it was made under),
// kept for the process's life: the setting is not looked at again.
struct Chosen {
  std::string setting;
  std::string root;
  Storage* storage;
};

std::mutex chosen_mutex;
std::vector<Chosen>& chosen() {
  static std::vector<Chosen>* all = new std::vector<Chosen>;
  return *all;
}

// The storage a setting's value names; nullptr with *refusal set when it
// names none.
Storage* resolve(const std::string& name, Refusal* refusal, Status* failure) {
  *failure = kOk;
  const std::string& root = settings().name_root;
  {
    std::lock_guard<std::mutex> hold(chosen_mutex);
    // The last one made is looked at first: the process's own, at every
    // open.
    for (auto c = chosen().rbegin(); c != chosen().rend(); ++c)
      if (c->setting == name && c->root == root) return c->storage;
  }
  if (name.empty()) {
    // Set but empty is most often a variable that was not set where the
    // setting was made (KALVOIO_STORAGE="$URI"): not the local disk.
    refusal->why =
        "set but empty (unset it for the local disk, or name a storage: "
        "lmdb, or a postgresql:// connection URI)";
    *failure = Status::class9(kErrStorageSetting);
    return nullptr;
  }
  const StorageKind* kind = storage_kind_of(name);
  if (kind == nullptr) {
    refusal->why =
        "unknown storage (expected lmdb, or a postgresql:// connection URI)";
    *failure = Status::class9(kErrStorageSetting);
    return nullptr;
  }
  Storage* st =
      kind->make(name, storage_options(), &refusal->why, &refusal->setting);
  if (st == nullptr) {
    *failure = Status::class9(kErrStorageSetting);
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(chosen_mutex);
  chosen().push_back(Chosen{name, root, st});
  return st;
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

void register_storage_kind(const StorageKind& kind) { kinds().push_back(kind); }

const StorageKind* storage_kind_of(const std::string& setting) {
  for (const StorageKind& k : kinds())
    if (k.names(setting)) return &k;
  return nullptr;
}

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

Storage* local_disk() { return lmdb_storage(storage_options()); }

Status use_storage(const char* name) {
  Status failure = kOk;
  Refusal refusal;
  if (name == nullptr || resolve(name, &refusal, &failure) == nullptr)
    return Status::class9(kErrStorageSetting);
  set_storage_setting(name);
  return kOk;
}

bool set_up_practice(const char* name, const char* practice,
                     std::string* report, std::string* why) {
  report->clear();
  why->clear();
  const std::string n = name && *name ? name : "lmdb";
  const StorageKind* kind = storage_kind_of(n);
  if (kind == nullptr || kind->set_up == nullptr) {
    *why =
        "not a storage this build can set up (expected lmdb, or a "
        "postgresql:// connection URI)";
    return false;
  }
  return kind->set_up(n, practice, report, why);
}

// The round trips to a server of this process's opens, for benchmarks:
// the only storage that makes them is the server's.
uint64_t storage_round_trips() {
#ifdef KALVOIO_WITH_PG
  return pg_round_trips();
#else
  return 0;
#endif
}

}  // namespace kalvoio::engine
