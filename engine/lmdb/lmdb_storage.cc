// The local-disk storage (lmdb_storage.h): the Storage of this machine's
// own disk, a thin adapter over the files that hold its mechanisms.
//
// An indexed file is one LMDB data file with named databases, as layout.h
// lays them out (the records under their prime keys, each with its
// identity and places among duplicates, and one database per alternate
// key); its open is an LmdbFile (lmdb_file.h, its parts by their jobs
// there). Every change is one LMDB write transaction (a batch write: one
// for the whole batch), so a process killed at any instant leaves the
// records and their alternate keys in agreement. A record-sequential file
// is a plain file (engine/plain_file.h). Sharing lives in byte-range locks
// on each open's own handle (disk_sharing.h).
#include "engine/lmdb/lmdb_storage.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "engine/backup_storage.h"
#include "engine/lmdb/lmdb_file.h"
#include "engine/plain_file.h"

namespace kalvoio::engine {
namespace {

class LmdbStorage final : public Storage {
 public:
  explicit LmdbStorage(const StorageOptions& options)
      : options_(options), backup_(lmdb_file_backup(options)) {}
  bool made_with(const StorageOptions& o) const { return &o == &options_; }
  const char* name() const override { return "lmdb"; }
  StorageCapabilities capabilities() const override {
    StorageCapabilities c;
    c.files_on_this_disk = true;
    c.companion_files = true;
    c.rebuild_renames_open_file = true;
    return c;
  }
  std::string place() const override { return "the local disk"; }
  Status open(const char* path, const FileDef& def, OpenMode mode,
              const Sharing& sharing, StoredFacts* facts,
              std::unique_ptr<StorageFile>* out) override;
  Status describe(const char* path, FileDef* def) override;
  Status rebuild(const char* path, RebuildReport* report,
                 std::string* why) override {
    return lmdb_rebuild(this, path, report, why);
  }
  Status request_lock(const char* path, intptr_t* handle) override {
    return lmdb_request_lock(path, options_, handle);
  }
  void request_unlock(intptr_t handle) override { lmdb_request_unlock(handle); }
  Status list(const char* dir, std::vector<DirectoryFile>* out,
              std::string* why) override {
    out->clear();
    return lmdb_list(dir, out, why);
  }
  Status remove(const char* path) override;
  FileBackup* file_backup() override { return backup_.get(); }
  Status make_directory(const char* dir, std::string* why) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
      *why = std::string(dir) + ": " +
             (ec ? ec.message() : std::string("not a directory"));
      return kPermanentError;
    }
    return kOk;
  }
  bool other_word_size(const char* path) override;
  bool users(const char* path, std::vector<FileUser>* out,
             std::string* why) override {
    return lmdb_users(path, options_, out, why);
  }

 private:
  const StorageOptions& options_;       // the engine's (storage_options.h)
  std::unique_ptr<FileBackup> backup_;  // its backup mechanisms
  // One attempt of open(); *moved when the file's name moved meanwhile.
  Status open_once(const char* path, const FileDef& def, OpenMode mode,
                   const Sharing& sharing, StoredFacts* facts,
                   std::unique_ptr<StorageFile>* out, bool* moved);
};

Status LmdbStorage::open(const char* path, const FileDef& def, OpenMode mode,
                         const Sharing& sharing, StoredFacts* facts,
                         std::unique_ptr<StorageFile>* out) {
  // An open whose file lost its name meanwhile begins again by the name:
  // it then finds no file (a remove), or the new one (a replacement). A
  // name that keeps moving is taken for a file in use.
  Status remote = refuse_remote_file(path, options_);
  if (!remote.ok()) return remote;
  for (int attempt = 0; attempt < 8; ++attempt) {
    bool moved = false;
    Status s = open_once(path, def, mode, sharing, facts, out, &moved);
    if (!moved) return s;
  }
  return kFileShared;
}

Status LmdbStorage::open_once(const char* path, const FileDef& def,
                              OpenMode mode, const Sharing& sharing,
                              StoredFacts* facts,
                              std::unique_ptr<StorageFile>* out, bool* moved) {
  uint64_t size = 0;
  platform::PathKind kind = platform::probe(path, &size);
  switch (kind) {
    case platform::PathKind::kDirectory:
    case platform::PathKind::kOther:
      return kPermanentError;
    case platform::PathKind::kNoAccess:
      return kOpenModeRefused;
    case platform::PathKind::kMissing:
      if (mode != OpenMode::kOutput) return kFileNotFound;
      break;
    case platform::PathKind::kFile:
      break;
  }
  bool exists = kind == platform::PathKind::kFile;
  Status unreadable = kOk;
  bool lmdb = exists && looks_like_lmdb(path, &unreadable);
  if (!unreadable.ok()) return unreadable;

  if (def.organisation == Organisation::kRecordSequential && !lmdb) {
    auto f = std::make_unique<PlainFile>(def, path, mode, options_);
    Status s = f->open(sharing, moved);
    if (!s.ok()) return s;
    facts->indexed = false;
    facts->stored = def;
    *out = std::move(f);
    return kOk;
  }
  if (def.organisation == Organisation::kRecordSequential &&
      mode != OpenMode::kInput) {
    // A record-sequential view of an indexed file only reads it.
    return kAttributeConflict;
  }
  if (exists && !lmdb && (mode != OpenMode::kOutput || size > 0))
    return Status::class9(kErrNotEngineFile);
  auto f = std::make_unique<LmdbFile>(def, path, mode, options_);
  Status s = f->open(sharing, exists, facts);
  *moved = f->name_moved;
  if (!s.ok()) return s;
  *out = std::move(f);
  return kOk;
}

Status LmdbStorage::describe(const char* path, FileDef* def) {
  Status remote = refuse_remote_file(path, options_);
  if (!remote.ok()) return remote;
  switch (platform::probe(path)) {
    case platform::PathKind::kMissing:
      return kFileNotFound;
    case platform::PathKind::kDirectory:
    case platform::PathKind::kOther:
      return kPermanentError;
    case platform::PathKind::kNoAccess:
      return kOpenModeRefused;
    case platform::PathKind::kFile:
      break;
  }
  Status unreadable = kOk;
  if (!looks_like_lmdb(path, &unreadable))
    return unreadable.ok() ? Status::class9(kErrNotEngineFile) : unreadable;
  Env* e = nullptr;
  Status s = env_acquire(path, false, options_, &e);
  if (!s.ok()) return s;
  layout::StoredDef stored;
  s = read_stored_def(e, &stored);
  env_release(e);
  if (!s.ok()) return s;
  stored_to_def(stored, def);
  return kOk;
}

bool LmdbStorage::other_word_size(const char* path) {
  // The first meta page's magic follows the page header, whose length is
  // the word size's: at 16 in a 64-bit build's file, at 12 in a 32-bit
  // one's.
  constexpr int kOtherAt = sizeof(size_t) == 8 ? 12 : 16;
  platform::Err err;
  platform::Handle h = platform::open_file(path, false, false, &err);
  if (h == platform::kInvalidHandle) return false;
  unsigned char head[32];
  int64_t n = platform::read_at(h, head, sizeof head, 0);
  platform::close_file(h);
  uint32_t magic = 0;
  if (n < kOtherAt + 4) return false;
  std::memcpy(&magic, head + kOtherAt, 4);
  return magic == 0xBEEFC0DE;
}

Status LmdbStorage::remove(const char* path) {
  // An exclusive open first: while another open has the file it stays.
  FileDef def;
  def.organisation = Organisation::kRecordSequential;
  def.record_length = 1;
  if (looks_like_lmdb(path)) {
    Status s = describe(path, &def);
    if (!s.ok()) return s;
    def.organisation = Organisation::kIndexed;
  }
  Sharing alone;
  alone.exclusive = true;
  StoredFacts facts;
  std::unique_ptr<StorageFile> f;
  Status s = open(path, def, OpenMode::kInput, alone, &facts, &f);
  if (!s.ok()) return s;
  char lock[kMaxPathLength + 8], hint[kMaxPathLength + 8];
  companion_path(lock, sizeof lock, path, kLockCompanion);
  companion_path(hint, sizeof hint, path, kHintCompanion);
  if (platform::kOpenFilesRemovable) {
    // The names go while the open still holds the file alone: an open
    // after it finds no file, and one that came by the file (or its lock
    // file) before gets its sharing only after the close below, finds the
    // name gone and begins again (open()), so nobody writes into a file
    // that has no name any more. The lock file goes last, so that an open
    // that finds the data file still finds the lock file of the opens
    // before it.
    bool removed = platform::remove_file(path);
    if (removed) {
      platform::remove_file(hint);
      platform::remove_file(lock);
    }
    f->close();
    return removed ? kOk : Status::class9(kErrIo);
  }
  // Windows does not remove a file while a handle has it open, this
  // open's own included: the open is closed first and the names go after.
  // An open of another process that comes in between is the one case this
  // order leaves; that open looks at the name again once it has its
  // sharing (open()).
  f->close();
  f.reset();
  if (!platform::remove_file(path)) return Status::class9(kErrIo);
  platform::remove_file(hint);
  platform::remove_file(lock);
  return kOk;
}

}  // namespace

Storage* lmdb_storage(const StorageOptions& options) {
  // One per options object, for the process's life: the engine's, and any
  // that a program makes for a storage of its own.
  static std::mutex made_mutex;
  static std::vector<LmdbStorage*>* made = new std::vector<LmdbStorage*>;
  std::lock_guard<std::mutex> hold(made_mutex);
  for (LmdbStorage* s : *made)
    if (s->made_with(options)) return s;
  made->push_back(new LmdbStorage(options));
  return made->back();
}

}  // namespace kalvoio::engine
