// The local disk's part of a backup and a restore (backup_storage.h): its
// listing of a directory, the snapshot copy of one indexed file, the holds
// on record-sequential files and on files about to be replaced. The
// protocol around them is the engine's (engine/backup.cc).
//
// An indexed file is copied from a read snapshot of its storage, database
// by database in key order, into a new storage file that is appended to
// and so comes out compact; the snapshot is one this process chooses, which
// lets a consistent backup hold the writers only while the snapshots begin
// instead of for the whole copy. The copy has no lock file while it is
// written (nobody else knows it yet) and is synced once at the end.
#include <lmdb.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "engine/backup_storage.h"
#include "engine/lmdb/env.h"
#include "engine/lmdb/layout.h"
#include "engine/lmdb/lmdb_file.h"
#include "engine/platform.h"

namespace kalvoio::engine {
namespace {

namespace fs = std::filesystem;

// The meta database, then the key databases.
constexpr int kDbCount = kMaxKeys + 1;
const char* db_name(int d) {
  return d == 0 ? layout::kMetaDb : layout::kKeyDbNames[d - 1];
}

// Entries appended per transaction of a copy: bounds the dirty pages that a
// transaction of a storage without a writable map keeps in memory.
constexpr uint64_t kEntriesPerTxn = 50000;

std::string mdb_words(int rc) {
  // (On Windows LMDB has no text for some system error numbers.)
  const char* text = mdb_strerror(rc);
  return status_words(status_from_mdb(rc)) + " (" +
         (text ? text : "error " + std::to_string(rc)) + ")";
}

using platform::HandleCloser;

// ------------------------------------------------------------- listing

struct DirEntry {
  std::string name;
  std::string path;
  DataKind kind = DataKind::kOther;
  uint32_t record_length = 0;  // sequential
};

bool ends_with(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Files that belong to another file and are never data themselves: the
// companions NAME-lock and NAME-hint, the new file of an output open under
// way (NAME.new-PID), work files of a rebuild or restore, and hidden names
// (a backup's own work directory among them).
bool is_companion(const std::string& name, const fs::path& dir) {
  if (name.empty() || name[0] == '.') return true;
  for (const char* tail : {kLockCompanion, kHintCompanion}) {
    if (ends_with(name, tail)) {
      std::error_code ec;
      std::string base = name.substr(0, name.size() - std::strlen(tail));
      if (fs::is_regular_file(dir / base, ec)) return true;
    }
  }
  for (const char* mark : {".new-", ".rebuild-", ".restore-"}) {
    size_t p = name.rfind(mark);
    if (p != std::string::npos && p > 0) {
      std::error_code ec;
      if (fs::is_regular_file(dir / name.substr(0, p), ec)) return true;
    }
  }
  return false;
}

bool list_directory(const std::string& dir,
                    const std::vector<SequentialName>& sequential,
                    std::vector<DirEntry>* out, std::string* error) {
  std::error_code ec;
  fs::path d(dir);
  if (!fs::is_directory(d, ec)) {
    *error = dir + ": not a directory";
    return false;
  }
  fs::directory_iterator it(d, ec), end;
  if (ec) {
    *error = dir + ": " + ec.message();
    return false;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    std::string name = it->path().filename().string();
    if (is_companion(name, d)) continue;
    DirEntry e;
    e.name = name;
    e.path = (d / name).string();
    if (e.path.size() > kMaxPathLength) {
      *error = e.path + ": the path is too long";
      return false;
    }
    if (looks_like_lmdb(e.path.c_str())) {
      e.kind = DataKind::kIndexed;
    } else {
      for (const SequentialName& s : sequential) {
        if (s.name == name && s.record_length > 0) {
          e.kind = DataKind::kSequential;
          e.record_length = s.record_length;
        }
      }
    }
    out->push_back(std::move(e));
  }
  if (ec) {
    *error = dir + ": " + ec.message();
    return false;
  }
  std::sort(out->begin(), out->end(), [](const DirEntry& a, const DirEntry& b) {
    return a.name < b.name;
  });
  return true;
}

}  // namespace

Status lmdb_list(const char* dir, std::vector<DirectoryFile>* out,
                 std::string* why) {
  std::vector<DirEntry> entries;
  if (!list_directory(dir, {}, &entries, why)) return Status::class9(kErrIo);
  for (const DirEntry& e : entries) {
    DirectoryFile f;
    f.name = e.name;
    f.kind = e.kind;
    out->push_back(std::move(f));
  }
  return kOk;
}

namespace {

// ------------------------------------------------------------- snapshots

// The entries of every database of the snapshot (for progress), and the
// number of records.
void snapshot_entries(Env* e, MDB_txn* txn, uint64_t* entries,
                      uint64_t* records) {
  *entries = 0;
  *records = 0;
  MDB_stat st;
  if (mdb_stat(txn, e->meta, &st) == 0) *entries += st.ms_entries;
  for (int k = 0; k < kMaxKeys; ++k) {
    if (mdb_stat(txn, e->keys[k], &st) != 0) continue;
    *entries += st.ms_entries;
    if (k == 0) *records = st.ms_entries;
  }
}

struct MdbEnv {
  MDB_env* env = nullptr;
  ~MdbEnv() {
    if (env) mdb_env_close(env);
  }
};

// Copies the snapshot `src_txn` of the storage `e` into the new storage
// file `name` of `dir` (made where nothing has that name, as copy_handle()
// makes its file). Returns "" or why it failed.
std::string copy_indexed(Env* e, MDB_txn* src_txn,
                         const platform::Directory& dir,
                         const std::string& name, void (*step)(void*, uint64_t),
                         void* ctx) {
  const std::string dest = dir.path + name;
  platform::Err err = platform::Err::kNone;
  HandleCloser made(platform::create_new_in(dir, name.c_str(), 0664, &err));
  if (made.h == platform::kInvalidHandle)
    return dest + ": cannot be created: " +
           (err == platform::Err::kExists ? "something else has the name"
                                          : err_words(err));
  MdbEnv out;
  // The map reserves address space only: without a writable map the file
  // grows as it is written. A 32-bit process has little of it (the
  // source's map is in it too): there the map is what the compact copy
  // can need at most, twice the source's pages in use and a mebibyte.
  MDB_envinfo info;
  mdb_env_info(e->env, &info);
  uint64_t used = (static_cast<uint64_t>(info.me_last_pgno) + 2) * e->page_size;
  const uint64_t slack = sizeof(void*) == 8 ? 0 : (uint64_t{1} << 20);
  uint64_t map = sizeof(void*) == 8 ? (uint64_t{64} << 30) : 0;
  if (map < 2 * used + slack) map = 2 * used + slack;
  int rc = mdb_env_create(&out.env);
  if (rc == 0) rc = mdb_env_set_maxdbs(out.env, layout::kMaxDatabases);
  if (rc == 0) rc = mdb_env_set_mapsize(out.env, static_cast<size_t>(map));
  // LMDB opens by path: one that leads to the file just made, whatever
  // its name leads to by now; and it is checked to be that file.
  if (rc == 0)
    rc = mdb_env_open(out.env, platform::reopen_path(made.h, dest).c_str(),
                      MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOSYNC, 0664);
  if (rc != 0) return dest + ": cannot be created: " + mdb_words(rc);
  mdb_filehandle_t fd;
  uint64_t dev[2] = {}, ino[2] = {};
  if (mdb_env_get_fd(out.env, &fd) != 0 ||
      !platform::file_identity(fd, &dev[0], &ino[0]) ||
      !platform::file_identity(made.h, &dev[1], &ino[1]) || dev[0] != dev[1] ||
      ino[0] != ino[1])
    return dest + ": cannot be created: its name was taken meanwhile";

  MDB_txn* w = nullptr;
  rc = mdb_txn_begin(out.env, nullptr, 0, &w);
  if (rc != 0) return dest + ": " + mdb_words(rc);
  MDB_dbi dst[kDbCount];
  for (int d = 0; rc == 0 && d < kDbCount; ++d)
    rc = mdb_dbi_open(w, db_name(d), MDB_CREATE, &dst[d]);
  if (rc != 0) {
    mdb_txn_abort(w);
    return dest + ": " + mdb_words(rc);
  }
  uint64_t in_txn = 0;
  std::string why;
  for (int d = 0; d < kDbCount && why.empty(); ++d) {
    MDB_dbi src = d == 0 ? e->meta : e->keys[d - 1];
    MDB_cursor* c = nullptr;
    int rrc = mdb_cursor_open(src_txn, src, &c);
    if (rrc != 0) {
      why = "cannot be read: " + mdb_words(rrc);
      break;
    }
    MDB_val k, v;
    for (rrc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rrc == 0;
         rrc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      rc = mdb_put(w, dst[d], &k, &v, MDB_APPEND);
      if (rc == 0 && ++in_txn == kEntriesPerTxn) {
        in_txn = 0;
        rc = mdb_txn_commit(w);
        w = nullptr;
        if (rc == 0) rc = mdb_txn_begin(out.env, nullptr, 0, &w);
      }
      if (rc != 0) {
        why = dest + ": cannot be written: " + mdb_words(rc);
        break;
      }
      step(ctx, 1);
    }
    mdb_cursor_close(c);
    if (why.empty() && rrc != MDB_NOTFOUND)
      why = "cannot be read: " + mdb_words(rrc);
  }
  if (!why.empty()) {
    if (w) mdb_txn_abort(w);
    return why;
  }
  rc = mdb_txn_commit(w);
  if (rc == 0) rc = mdb_env_sync(out.env, 1);
  if (rc != 0) return dest + ": cannot be written: " + mdb_words(rc);
  return "";
}

class LmdbSnapshot final : public BackupSnapshot {
 public:
  explicit LmdbSnapshot(Env* env) : env_(env) {}
  ~LmdbSnapshot() override { let_go(); }

  std::string hold_writers() override {
    int rc = env_begin_write(env_, &writer_);
    return rc == 0 ? "" : mdb_words(rc);
  }
  void release_writers() override {
    if (writer_) mdb_txn_abort(writer_);
    writer_ = nullptr;
  }
  std::string begin() override {
    if (snapshot_) return "";
    int rc = env_begin_read(env_, &snapshot_);
    return rc == 0 ? "" : mdb_words(rc);
  }
  void size(uint64_t* units, uint64_t* records) override {
    *units = *records = 0;
    MDB_txn* t = snapshot_;
    if (!t && env_begin_read(env_, &t) != 0) return;
    snapshot_entries(env_, t, units, records);
    if (t != snapshot_) mdb_txn_abort(t);
  }
  std::string copy_into(const platform::Directory& dir, const std::string& name,
                        void (*step)(void*, uint64_t), void* ctx) override {
    std::string why = begin();
    if (!why.empty()) return "cannot be read: " + why;
    why = copy_indexed(env_, snapshot_, dir, name, step, ctx);
    let_go();
    return why;
  }

 private:
  void let_go() {
    release_writers();
    if (snapshot_) mdb_txn_abort(snapshot_);
    snapshot_ = nullptr;
    if (env_) env_release(env_);
    env_ = nullptr;
  }
  Env* env_;
  MDB_txn* snapshot_ = nullptr;
  MDB_txn* writer_ = nullptr;
};

// ------------------------------------------------------------- holds

// A record-sequential file held against output opens: the backup's hold
// byte, which output opens wait for, and the shared sharing lock of an
// input open on its companion lock file, which they cannot share.
class LmdbSequentialHold final : public SequentialHold {
 public:
  LmdbSequentialHold(std::string path, const StorageOptions& options)
      : path_(std::move(path)), options_(options) {}
  ~LmdbSequentialHold() override { release(); }
  // Takes the hold without waiting for an output open under way: kBusy
  // when one is (then only the hold byte is held, and wait_for_writer()
  // waits for the open to end).
  Taken take(std::string* why) override {
    if (held_) return Taken::kHeld;
    if (h_ == platform::kInvalidHandle) {
      platform::Err err = platform::Err::kNone;
      std::string lock_path = companion_path(path_, kLockCompanion);
      h_ = platform::open_companion(lock_path.c_str(), true, &err);
      if (h_ == platform::kInvalidHandle) {
        *why = lock_path + ": cannot be opened: " + err_words(err);
        return Taken::kFailed;
      }
      // An output open holds the hold byte shared only around its own
      // sharing lock, and waits for nothing meanwhile.
      if (!platform::wait_lock(h_, kShareByteBackupHold, 1,
                               platform::LockKind::kExclusive,
                               options_.lock_wait_ms)) {
        *why = "an output open of it did not end within the lock wait";
        release();
        return Taken::kFailed;
      }
    }
    held_ = platform::try_lock(h_, kShareBytePresence, 1,
                               platform::LockKind::kShared);
    return held_ ? Taken::kHeld : Taken::kBusy;
  }
  // After kBusy: waits for the output open under way to end (its close
  // puts the new file in place); the file is then held.
  bool wait_for_writer(std::string* why) override {
    held_ =
        platform::wait_lock(h_, kShareBytePresence, 1,
                            platform::LockKind::kShared, options_.lock_wait_ms);
    if (!held_) {
      *why =
          "kept open for output by another program for longer than the "
          "lock wait";
      release();
    }
    return held_;
  }
  void release() override {
    if (h_ == platform::kInvalidHandle) return;
    // The sharing lock first: an output open that gets the hold byte must
    // find the file free.
    platform::unlock(h_, kShareBytePresence, 1);
    platform::close_file(h_);
    h_ = platform::kInvalidHandle;
    held_ = false;
  }

 private:
  std::string path_;
  const StorageOptions& options_;
  platform::Handle h_ = platform::kInvalidHandle;
  bool held_ = false;
};

// One file of the target held for its replacement: every open of it
// refused meanwhile, and no process keeping its storage.
class LmdbReplaceHold final : public ReplaceHold {
 public:
  LmdbReplaceHold() = default;
  LmdbReplaceHold(const LmdbReplaceHold&) = delete;
  LmdbReplaceHold& operator=(const LmdbReplaceHold&) = delete;
  ~LmdbReplaceHold() override { release(); }
  void release() {
    if (data != platform::kInvalidHandle) platform::close_file(data);
    if (lock != platform::kInvalidHandle) platform::close_file(lock);
    data = lock = platform::kInvalidHandle;
  }
  // Right before the file is replaced, where the system renames nothing
  // over a file that a handle has open (Windows), this hold's own
  // included: the hold lets go of the data file and keeps its lock file. A
  // program that opens the file in between keeps it open, so the rename
  // fails and the file stays as it was.
  void before_replace() override {
    if (platform::kOpenFilesRemovable || data == platform::kInvalidHandle)
      return;
    platform::close_file(data);
    data = platform::kInvalidHandle;
  }

  // "" when held, else why the file is in use.
  std::string take(const std::string& path, DataKind kind_in_backup) override {
    platform::Err err = platform::Err::kNone;
    const platform::PathKind kind = platform::probe(path.c_str());
    if (kind != platform::PathKind::kFile &&
        kind != platform::PathKind::kMissing)
      return "is not a plain file";
    const bool exists = kind == platform::PathKind::kFile;
    const bool indexed = exists && looks_like_lmdb(path.c_str());
    const std::string lock_path = companion_path(path, kLockCompanion);
    if (indexed) {
      // An indexed file's sharing lives on the data file itself.
      data = platform::open_file(path.c_str(), true, false, &err);
      if (data == platform::kInvalidHandle)
        return std::string("cannot be opened: ") + err_words(err);
      if (!platform::try_lock(data, kShareBytePresence, 1,
                              platform::LockKind::kExclusive))
        return "is open (another program has it open)";
    }
    const bool lock_exists =
        platform::probe(lock_path.c_str()) == platform::PathKind::kFile;
    // A record-sequential file's sharing lives on its companion; other
    // files are no files of the engine and have no sharing.
    const bool sequential =
        exists && !indexed && kind_in_backup == DataKind::kSequential;
    if (lock_exists || sequential) {
      // Never through a link: the hold writes to it (clear_storage_lock).
      lock = platform::open_companion(lock_path.c_str(), sequential, &err);
      if (lock == platform::kInvalidHandle)
        return lock_path + ": cannot be opened: " + err_words(err);
      if (sequential && !platform::try_lock(lock, kShareBytePresence, 1,
                                            platform::LockKind::kExclusive))
        return "is open (another program has it open)";
      // Every process that keeps an indexed file's storage (also after
      // its last close, until it ends) holds the first byte of the
      // storage's lock file.
      if (!platform::try_lock(lock, 0, 1, platform::LockKind::kExclusive))
        return "is kept by a program that has had it open and still runs";
    }
    return "";
  }

  // After the storage file was replaced: the lock file still describes the
  // old one (its transaction counter above all, from which the next writer
  // would build on the wrong state). Its header is cleared while no
  // process has it, so the first process to open the new file starts it
  // afresh, and one that comes in between refuses it instead of trusting
  // it.
  bool after_replace() override {
    if (lock == platform::kInvalidHandle) return true;
    static const char zeros[4096] = {};
    platform::Err err;
    return platform::write_at(lock, zeros, sizeof zeros, 0, &err) &&
           platform::sync_file(lock);
  }

 private:
  platform::Handle data = platform::kInvalidHandle;
  platform::Handle lock = platform::kInvalidHandle;
};

class LmdbFileBackup final : public FileBackup {
 public:
  explicit LmdbFileBackup(const StorageOptions& options) : options_(options) {}
  Status refuse_directory(const std::string& dir) override {
    return refuse_remote_directory(dir, options_);
  }
  std::string open_snapshot(const std::string& path,
                            std::unique_ptr<BackupSnapshot>* out) override {
    Env* env = nullptr;
    Status s = env_acquire(path.c_str(), false, options_, &env);
    if (!s.ok()) return "cannot be opened: " + status_words(s);
    *out = std::make_unique<LmdbSnapshot>(env);
    return "";
  }
  std::unique_ptr<SequentialHold> hold_sequential(
      const std::string& path) override {
    return std::make_unique<LmdbSequentialHold>(path, options_);
  }
  std::unique_ptr<ReplaceHold> hold_for_replace() override {
    return std::make_unique<LmdbReplaceHold>();
  }

 private:
  const StorageOptions& options_;  // the storage's, handed down
};

}  // namespace

std::unique_ptr<FileBackup> lmdb_file_backup(const StorageOptions& options) {
  return std::make_unique<LmdbFileBackup>(options);
}

}  // namespace kalvoio::engine
