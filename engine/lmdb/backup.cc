// Backup, verification and restore of a data directory (backup.h).
//
// An indexed file is copied from a read snapshot of its storage, database
// by database in key order, into a new storage file that is appended to
// and so comes out compact; the snapshot is one this process chooses, which
// lets a consistent backup hold the writers only while the snapshots begin
// instead of for the whole copy. The copy has no lock file while it is
// written (nobody else knows it yet) and is synced once at the end.
#include "engine/backup.h"

#include <lmdb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "engine/file.h"
#include "engine/fresh_name.h"
#include "engine/lmdb/env.h"
#include "engine/lmdb/layout.h"
#include "engine/lmdb/lmdb_file.h"
#include "engine/maintenance.h"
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
// Units of progress between two reports.
constexpr uint64_t kReportEvery = 4096;
constexpr size_t kCopyChunk = size_t{1} << 20;

// "status 35, the file does not exist": the words of status.h.
std::string status_words(Status s) {
  return "status " + to_string(s) + ", " + meaning(s);
}

std::string mdb_words(int rc) {
  // (On Windows LMDB has no text for some system error numbers.)
  const char* text = mdb_strerror(rc);
  return status_words(status_from_mdb(rc)) + " (" +
         (text ? text : "error " + std::to_string(rc)) + ")";
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

// ------------------------------------------------------------- progress

class Tracker {
 public:
  explicit Tracker(const Progress& p) : p_(p) {}
  void set_total(uint64_t total) { total_ = total; }
  void begin(const std::string& name) {
    name_ = name;
    show();
  }
  void add(uint64_t units) {
    done_ += units;
    pending_ += units;
    if (pending_ >= kReportEvery) show();
  }
  void finish() {
    if (done_ < total_) done_ = total_;
    show();
  }

 private:
  void show() {
    pending_ = 0;
    if (p_.report)
      p_.report(p_.ctx, name_.c_str(), std::min(done_, total_), total_);
  }
  Progress p_;
  std::string name_;
  uint64_t done_ = 0, total_ = 0, pending_ = 0;
};

uint64_t kib(uint64_t bytes) { return bytes / 1024 + 1; }

// ------------------------------------------------------------- plain copies

struct HandleCloser {
  platform::Handle h = platform::kInvalidHandle;
  explicit HandleCloser(platform::Handle x) : h(x) {}
  ~HandleCloser() {
    if (h != platform::kInvalidHandle) platform::close_file(h);
  }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
};

const char* err_words(platform::Err e) {
  switch (e) {
    case platform::Err::kNotFound:
      return "it does not exist";
    case platform::Err::kNoAccess:
      return "no permission";
    case platform::Err::kIsDirectory:
      return "it is a directory";
    case platform::Err::kNoSpace:
      return "no room left on the disk";
    default:
      return "an I/O error";
  }
}

// Copies the file open on `src` into the new file `name` of `dir`, synced:
// made where nothing has that name (a fresh name of its form when `fresh`
// and it is taken, none when not), never through anything planted there.
// *made is the name made. Returns "" or why it failed (the new file is
// then removed).
std::string copy_handle(platform::Handle src, const platform::Directory& dir,
                        const std::string& name, bool fresh, std::string* made,
                        Tracker* progress, uint64_t* bytes) {
  platform::Err err = platform::Err::kNone;
  const std::string dest = dir.path + name;
  HandleCloser out(
      fresh ? create_fresh_in(dir, name, 0666, made, &err)
            : platform::create_new_in(dir, name.c_str(), 0666, &err));
  if (!fresh) *made = name;
  if (out.h == platform::kInvalidHandle)
    return dest + ": cannot be created: " +
           (err == platform::Err::kExists ? "something else has the name"
                                          : err_words(err));
  auto removed = [&](std::string why) {
    platform::remove_in(dir, made->c_str());
    return why;
  };
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  uint64_t off = 0;
  for (;;) {
    int64_t n = platform::read_at(src, buf.get(), kCopyChunk, off);
    if (n < 0) return removed("cannot be read: an I/O error");
    if (n == 0) break;
    if (!platform::write_at(out.h, buf.get(), static_cast<size_t>(n), off,
                            &err))
      return removed(dest + ": cannot be written: " + err_words(err));
    off += static_cast<uint64_t>(n);
    if (progress) progress->add(static_cast<uint64_t>(n) / 1024);
  }
  if (!platform::sync_file(out.h))
    return removed(dest + ": cannot be synced: an I/O error");
  *bytes = off;
  return "";
}

std::string copy_path(const std::string& src, const platform::Directory& dir,
                      const std::string& name, bool fresh, std::string* made,
                      Tracker* progress, uint64_t* bytes) {
  platform::Err err = platform::Err::kNone;
  HandleCloser in(platform::open_file(src.c_str(), false, false, &err));
  if (in.h == platform::kInvalidHandle)
    return "cannot be opened: " + std::string(err_words(err));
  return copy_handle(in.h, dir, name, fresh, made, progress, bytes);
}

uint64_t size_of(const std::string& path) {
  uint64_t size = 0;
  platform::probe(path.c_str(), &size);
  return size;
}

// ------------------------------------------------------------- indexed copies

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
                         const std::string& name, Tracker* progress) {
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
      progress->add(1);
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

// ------------------------------------------------------------- verification

constexpr size_t kMaxFaultsKept = 20;

void keep_fault(void* ctx, const char* line) {
  auto* df = static_cast<DirectoryFile*>(ctx);
  if (df->faults.size() < kMaxFaultsKept) df->faults.push_back(line);
}

bool on_local_disk(Storage* on) {
  return storage_capabilities(on).files_on_this_disk;
}

// Opens the indexed file at `path` on `on` with the engine (its stored
// definition) and checks it; fills df. On a server, `bytes` are those of
// its records.
void verify_indexed(const std::string& path, Storage* on, DirectoryFile* df) {
  const bool local = on_local_disk(on);
  if (local) df->bytes = size_of(path);
  FileDef def;
  Status s = describe(path.c_str(), &def, on);
  if (!s.ok()) {
    df->faults.push_back("definition: cannot be read: " + status_words(s));
    return;
  }
  df->record_length = def.record_length;
  df->key_count = def.key_count;
  definition_faults(def, &df->faults);
  if (!df->faults.empty()) return;
  def.path_area = path.c_str();
  def.path_area_length = path.size();
  def.lock_mode = LockMode::kManual;
  File f;
  s = f.open(def, OpenMode::kInput, on);
  if (!s.ok()) {
    df->faults.push_back("cannot be opened: " + status_words(s));
    return;
  }
  s = f.count(&df->records);
  if (!s.ok()) df->faults.push_back("record count: " + status_words(s));
  if (!local) df->bytes = df->records * def.record_length;
  size_t faults = f.check(keep_fault, df);
  if (faults > kMaxFaultsKept)
    df->faults.push_back("... " + std::to_string(faults - kMaxFaultsKept) +
                         " more faults");
  f.close();
}

void verify_sequential(const std::string& path, uint32_t record_length,
                       DirectoryFile* df) {
  df->record_length = record_length;
  df->bytes = size_of(path);
  df->records = df->bytes / record_length;
  if (df->bytes % record_length != 0)
    df->faults.push_back(
        "length " + std::to_string(df->bytes) + " is not a whole number of " +
        std::to_string(record_length) + "-byte records (" +
        std::to_string(df->bytes % record_length) + " bytes over)");
}

// A record-sequential file of a server, which keeps its records whole:
// read through to count them.
void verify_stored_sequential(const std::string& path, Storage* on,
                              uint32_t record_length, DirectoryFile* df) {
  df->record_length = record_length;
  FileDef def;
  def.organisation = Organisation::kRecordSequential;
  def.record_length = record_length;
  def.lock_mode = LockMode::kNone;
  def.path_area = path.c_str();
  def.path_area_length = path.size();
  File f;
  Status s = f.open(def, OpenMode::kInput, on);
  if (!s.ok()) {
    df->faults.push_back("cannot be opened: " + status_words(s));
    return;
  }
  std::vector<char> record(record_length);
  for (;;) {
    uint32_t length = 0;
    s = f.read_next(record.data(), &length);
    if (s == kAtEnd) break;
    if (!s.is_class0()) {
      df->faults.push_back("record " + std::to_string(df->records + 1) +
                           ": cannot be read: " + status_words(s));
      break;
    }
    if (s == kLengthMismatch || length != record_length) {
      df->faults.push_back("record " + std::to_string(df->records + 1) +
                           " is " + std::to_string(length) + " bytes, not " +
                           std::to_string(record_length));
      break;
    }
    ++df->records;
  }
  df->bytes = df->records * record_length;
  f.close();
}

void verify_entry(const DirEntry& e, DirectoryFile* df,
                  Storage* on = local_disk()) {
  df->name = e.name;
  df->kind = e.kind;
  switch (e.kind) {
    case DataKind::kIndexed:
      verify_indexed(e.path, on, df);
      // Its length once checked: the check's open gives the file its
      // first map, which is what it then takes on the disk.
      if (on_local_disk(on)) df->bytes = size_of(e.path);
      break;
    case DataKind::kSequential:
      if (on_local_disk(on))
        verify_sequential(e.path, e.record_length, df);
      else
        verify_stored_sequential(e.path, on, e.record_length, df);
      break;
    case DataKind::kOther:
      df->bytes = size_of(e.path);
      break;
  }
}

// ------------------------------------------------------------- holds

// A record-sequential file held against output opens: the backup's hold
// byte, which output opens wait for, and the shared sharing lock of an
// input open on its companion lock file, which they cannot share.
class SequentialHold {
 public:
  enum class Taken { kHeld, kBusy, kFailed };
  ~SequentialHold() { release(); }
  // Takes the hold without waiting for an output open under way: kBusy
  // when one is (then only the hold byte is held, and wait_for_writer()
  // waits for the open to end).
  Taken take(const std::string& path, std::string* why) {
    if (held_) return Taken::kHeld;
    if (h_ == platform::kInvalidHandle) {
      platform::Err err = platform::Err::kNone;
      std::string lock_path = companion_path(path, kLockCompanion);
      h_ = platform::open_companion(lock_path.c_str(), true, &err);
      if (h_ == platform::kInvalidHandle) {
        *why = lock_path + ": cannot be opened: " + err_words(err);
        return Taken::kFailed;
      }
      // An output open holds the hold byte shared only around its own
      // sharing lock, and waits for nothing meanwhile.
      if (!platform::wait_lock(h_, kShareByteBackupHold, 1,
                               platform::LockKind::kExclusive,
                               settings().lock_wait_ms)) {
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
  bool wait_for_writer(std::string* why) {
    held_ = platform::wait_lock(h_, kShareBytePresence, 1,
                                platform::LockKind::kShared,
                                settings().lock_wait_ms);
    if (!held_) {
      *why =
          "kept open for output by another program for longer than the "
          "lock wait";
      release();
    }
    return held_;
  }
  void release() {
    if (h_ == platform::kInvalidHandle) return;
    // The sharing lock first: an output open that gets the hold byte must
    // find the file free.
    platform::unlock(h_, kShareBytePresence, 1);
    platform::close_file(h_);
    h_ = platform::kInvalidHandle;
    held_ = false;
  }

 private:
  platform::Handle h_ = platform::kInvalidHandle;
  bool held_ = false;
};

// One file of the target held for its replacement: every open of it
// refused meanwhile, and no process keeping its storage.
struct TargetHold {
  platform::Handle data = platform::kInvalidHandle;
  platform::Handle lock = platform::kInvalidHandle;
  TargetHold() = default;
  TargetHold(const TargetHold&) = delete;
  TargetHold& operator=(const TargetHold&) = delete;
  ~TargetHold() { release(); }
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
  void before_replace() {
    if (platform::kOpenFilesRemovable || data == platform::kInvalidHandle)
      return;
    platform::close_file(data);
    data = platform::kInvalidHandle;
  }

  // "" when held, else why the file is in use.
  std::string take(const std::string& path, DataKind kind_in_backup) {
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
  bool clear_storage_lock() {
    if (lock == platform::kInvalidHandle) return true;
    static const char zeros[4096] = {};
    platform::Err err;
    return platform::write_at(lock, zeros, sizeof zeros, 0, &err) &&
           platform::sync_file(lock);
  }
};

// Every copy of `work`, made and sound, into place in `dest`, one by one
// (each replacing its older copy in one step). An older copy that a
// program has open (a verify of yesterday's backup) is not replaced under
// it. "" or why not (the older copies then stay as they were, save those
// put in place before the failing one).
std::string put_in_place(const fs::path& work, const std::string& dest_dir,
                         const std::vector<DirEntry>& entries) {
  const fs::path dest(dest_dir);
  std::vector<std::unique_ptr<TargetHold>> older;
  for (const DirEntry& e : entries) {
    older.push_back(std::make_unique<TargetHold>());
    std::string why = older.back()->take((dest / e.name).string(), e.kind);
    if (!why.empty())
      return e.name + ": the older copy in " + dest_dir + " " + why;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string from = (work / entries[i].name).string();
    std::string to = (dest / entries[i].name).string();
    older[i]->before_replace();
    if (!platform::atomic_replace(from.c_str(), to.c_str()))
      return entries[i].name + ": cannot be put in place in " + dest_dir;
    if (entries[i].kind == DataKind::kIndexed) older[i]->clear_storage_lock();
  }
  return "";
}

}  // namespace

// ------------------------------------------------------------------ backup

std::string begin_backup(const std::string& dest_dir, std::string* error) {
  std::error_code ec;
  fs::path dest(dest_dir);
  if (!fs::is_directory(dest, ec)) {
    // With the directories above it (a first backup into /backup/...).
    fs::create_directories(dest, ec);
    if (ec) {
      *error = dest_dir + ": cannot be created: " + ec.message();
      return "";
    }
  }
  // The copies are made and checked in a work directory of the
  // destination, then moved into place together. It is made new, for this
  // user alone, where nothing has its name (a fresh name when something
  // does).
  platform::Directory dir;
  platform::Err err = platform::Err::kNone;
  std::string made;
  if (!platform::open_directory(dest_dir.c_str(), &dir, &err) ||
      !make_fresh_directory_in(
          dir, ".kalvoio-backup-" + std::to_string(platform::process_id()),
          &made, &err)) {
    *error =
        dest_dir + ": no work directory can be made there: " + err_words(err);
    platform::close_directory(&dir);
    return "";
  }
  std::string work = dir.path + made;
  platform::close_directory(&dir);
  return work;
}

bool finish_backup(const std::string& work_dir, const std::string& dest_dir,
                   const std::vector<SequentialName>& sequential,
                   BackupResult* result) {
  std::vector<DirEntry> entries;
  std::string& error = result->error;
  result->files.clear();
  bool ok = list_directory(work_dir, sequential, &entries, &error);
  if (ok) {
    result->files.resize(entries.size());
    for (size_t i = 0; i < entries.size() && ok; ++i) {
      verify_entry(entries[i], &result->files[i]);
      const DirectoryFile& df = result->files[i];
      if (!df.faults.empty()) {
        error = df.name + ": the copy is not sound: " + df.faults[0];
        ok = false;
      }
    }
  }
  if (ok) {
    error = put_in_place(fs::path(work_dir), dest_dir, entries);
    ok = error.empty();
  }
  std::error_code ec;
  fs::remove_all(work_dir, ec);
  return ok;
}

bool backup_directory(const std::string& data_dir, const std::string& dest_dir,
                      const BackupOptions& options, BackupResult* result) {
  const int64_t t0 = now_us();
  *result = BackupResult{};
  std::string& error = result->error;
  // Neither the data files nor their copies on a network share.
  for (const std::string* d : {&data_dir, &dest_dir}) {
    Status remote = refuse_remote_directory(*d, storage_options());
    if (!remote.ok()) {
      error = *d + ": " + status_words(remote);
      return false;
    }
  }
  std::vector<DirEntry> entries;
  if (!list_directory(data_dir, options.sequential, &entries, &error))
    return false;
  if (std::none_of(entries.begin(), entries.end(), [](const DirEntry& e) {
        return e.kind != DataKind::kOther;
      })) {
    error = data_dir + ": holds no data files";
    return false;
  }

  std::error_code ec;
  fs::path dest(dest_dir);
  if (fs::equivalent(fs::path(data_dir), dest, ec)) {
    error = "the destination is the data directory itself";
    return false;
  }
  const std::string work_dir = begin_backup(dest_dir, &error);
  if (work_dir.empty()) return false;
  const fs::path work(work_dir);
  struct DirectoryCloser {
    platform::Directory d;
    ~DirectoryCloser() { platform::close_directory(&d); }
  } work_handle;
  platform::Err werr = platform::Err::kNone;
  if (!platform::open_directory(work_dir.c_str(), &work_handle.d, &werr)) {
    error = work_dir + ": cannot be opened: " + err_words(werr);
    std::error_code rec;
    fs::remove_all(work, rec);
    return false;
  }
  struct Source {
    Env* env = nullptr;
    MDB_txn* snapshot = nullptr;
    uint64_t records = 0;
    SequentialHold hold;
  };
  std::vector<Source> sources(entries.size());
  auto cleanup = [&]() {
    for (Source& s : sources) {
      if (s.snapshot) mdb_txn_abort(s.snapshot);
      s.snapshot = nullptr;
      if (s.env) env_release(s.env);
      s.env = nullptr;
      s.hold.release();
    }
    std::error_code rec;
    fs::remove_all(work, rec);
  };
  auto failed = [&](const DirEntry& e, const std::string& why) {
    error = e.name + ": " + why;
    cleanup();
    return false;
  };

  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind != DataKind::kIndexed) continue;
    Status s = env_acquire(entries[i].path.c_str(), false, storage_options(),
                           &sources[i].env);
    if (!s.ok())
      return failed(entries[i], "cannot be opened: " + status_words(s));
  }

  Tracker progress(options.progress);
  int64_t seq_held_from = 0;
  if (options.consistent) {
    // Record-sequential files first: once all are held no output open can
    // change them (those that come meanwhile wait), and they stay held
    // until copied. An output open under way is let finish first, with no
    // other file held meanwhile: its program may be about to open one of
    // them, and would wait for that hold for ever.
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].kind != DataKind::kSequential) continue;
      std::string why;
      SequentialHold::Taken t = sources[i].hold.take(entries[i].path, &why);
      if (t == SequentialHold::Taken::kFailed) return failed(entries[i], why);
      if (t == SequentialHold::Taken::kBusy) {
        for (size_t k = 0; k < entries.size(); ++k)
          if (k != i) sources[k].hold.release();
        if (!sources[i].hold.wait_for_writer(&why))
          return failed(entries[i], why);
        i = static_cast<size_t>(-1);  // the others again, from the first
        seq_held_from = 0;
        continue;
      }
      if (!seq_held_from) seq_held_from = now_us();
    }
    // Every indexed file's writers held at once, in name order (as every
    // backup takes them), while the snapshots begin; then let go.
    std::vector<MDB_txn*> writers(entries.size(), nullptr);
    const int64_t held_from = now_us();
    int rc = 0;
    size_t failing = 0;
    for (size_t i = 0; i < entries.size() && rc == 0; ++i) {
      failing = i;
      if (sources[i].env) rc = env_begin_write(sources[i].env, &writers[i]);
    }
    for (size_t i = 0; i < entries.size() && rc == 0; ++i) {
      failing = i;
      if (sources[i].env)
        rc = env_begin_read(sources[i].env, &sources[i].snapshot);
    }
    for (MDB_txn* w : writers)
      if (w) mdb_txn_abort(w);
    result->writers_held_us = now_us() - held_from;
    if (rc != 0)
      return failed(entries[failing], "cannot be held: " + mdb_words(rc));
  }

  uint64_t total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    Source& s = sources[i];
    if (s.env) {
      MDB_txn* t = s.snapshot;
      if (!t && env_begin_read(s.env, &t) != 0) continue;
      uint64_t n = 0;
      snapshot_entries(s.env, t, &n, &s.records);
      total += n;
      if (t != s.snapshot) mdb_txn_abort(t);
    } else {
      total += kib(size_of(entries[i].path));
    }
  }
  progress.set_total(total);

  result->files.resize(entries.size());
  // Record-sequential and other files, then the indexed ones.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const DirEntry& e = entries[i];
      Source& s = sources[i];
      if ((pass == 0) != (e.kind != DataKind::kIndexed)) continue;
      const std::string copy = (work / e.name).string();
      DirectoryFile& df = result->files[i];
      df.name = e.name;
      df.kind = e.kind;
      progress.begin(e.name);
      std::string why;
      if (e.kind != DataKind::kIndexed) {
        uint64_t bytes = 0;
        std::string made;
        why = copy_path(e.path, work_handle.d, e.name, false, &made, &progress,
                        &bytes);
        s.hold.release();
        if (!why.empty()) return failed(e, why);
        verify_entry(DirEntry{e.name, copy, e.kind, e.record_length}, &df);
        if (df.bytes != bytes)
          df.faults.push_back("the copy is not as long as the file read");
      } else {
        if (!s.snapshot) {
          int rc = env_begin_read(s.env, &s.snapshot);
          if (rc != 0) return failed(e, "cannot be read: " + mdb_words(rc));
          uint64_t n = 0;
          snapshot_entries(s.env, s.snapshot, &n, &s.records);
        }
        why = copy_indexed(s.env, s.snapshot, work_handle.d, e.name, &progress);
        mdb_txn_abort(s.snapshot);
        s.snapshot = nullptr;
        env_release(s.env);
        s.env = nullptr;
        if (!why.empty()) return failed(e, why);
        verify_entry(DirEntry{e.name, copy, e.kind, 0}, &df);
        if (df.faults.empty() && df.records != s.records)
          df.faults.push_back("the copy holds " + std::to_string(df.records) +
                              " records, the file read " +
                              std::to_string(s.records));
      }
      if (!df.faults.empty())
        return failed(e, "the copy is not sound: " + df.faults[0]);
    }
    if (pass == 0 && seq_held_from)
      result->sequential_held_us = now_us() - seq_held_from;
  }
  progress.finish();

  // Every copy made and sound: into place.
  error = put_in_place(work, dest_dir, entries);
  if (!error.empty()) {
    cleanup();
    return false;
  }
  cleanup();
  result->elapsed_us = now_us() - t0;
  return true;
}

// ------------------------------------------------------------------ verify

bool VerifyResult::sound() const {
  if (!error.empty()) return false;
  for (const DirectoryFile& f : files)
    if (!f.faults.empty()) return false;
  return true;
}

bool verify_directory(const std::string& dir,
                      const std::vector<SequentialName>& sequential,
                      VerifyResult* result, Storage* on) {
  *result = VerifyResult{};
  std::vector<DirEntry> entries;
  if (on_local_disk(on)) {
    if (!list_directory(dir, sequential, &entries, &result->error))
      return false;
    on = local_disk();
  } else {
    // A server's files of the directory, by their composed paths.
    std::vector<DirectoryFile> listed;
    if (!list_data_files(dir, on, sequential, &listed, &result->error))
      return false;
    std::string base = dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    for (const DirectoryFile& f : listed)
      entries.push_back(DirEntry{f.name, (fs::path(base) / f.name).string(),
                                 f.kind, f.record_length});
  }
  result->files.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    verify_entry(entries[i], &result->files[i], on);
  return result->sound();
}

// ------------------------------------------------------------------ restore

bool restore_directory(const std::string& backup_dir,
                       const std::string& data_dir,
                       const std::vector<SequentialName>& sequential,
                       const Progress& progress_to, RestoreResult* result) {
  *result = RestoreResult{};
  std::string& error = result->error;
  std::error_code ec;
  fs::path target(data_dir);
  if (!fs::is_directory(target, ec)) {
    error = data_dir + ": not a directory";
    return false;
  }
  Status remote = refuse_remote_directory(data_dir, storage_options());
  if (!remote.ok()) {
    error = data_dir + ": " + status_words(remote);
    return false;
  }
  if (fs::equivalent(fs::path(backup_dir), target, ec)) {
    error = "the backup is the data directory itself";
    return false;
  }
  VerifyResult verified;
  if (!verify_directory(backup_dir, sequential, &verified, local_disk())) {
    result->files = verified.files;
    if (!verified.error.empty()) {
      error = verified.error;
    } else {
      for (const DirectoryFile& f : verified.files)
        if (!f.faults.empty()) {
          error = "the backup is not sound: " + f.name + ": " + f.faults[0];
          break;
        }
    }
    return false;
  }
  result->files = verified.files;
  const std::vector<DirectoryFile>& files = result->files;
  if (std::none_of(files.begin(), files.end(), [](const DirectoryFile& f) {
        return f.kind != DataKind::kOther;
      })) {
    error = backup_dir + ": holds no data files";
    return false;
  }

  // Every file of the target held before any is changed.
  std::vector<std::unique_ptr<TargetHold>> holds;
  for (const DirectoryFile& f : files) {
    std::string path = (target / f.name).string();
    holds.push_back(std::make_unique<TargetHold>());
    std::string why = holds.back()->take(path, f.kind);
    if (!why.empty()) result->in_use.push_back(f.name + " " + why);
  }
  if (!result->in_use.empty()) {
    error = "files of " + data_dir + " are in use";
    return false;
  }

  Tracker progress(progress_to);
  uint64_t total = 0;
  for (const DirectoryFile& f : files)
    total += kib(size_of((fs::path(backup_dir) / f.name).string()));
  progress.set_total(total);
  // Each file is copied into a new file of the target's directory, made
  // where nothing has its name (a fresh one of the form .NAME.restore-PID
  // when something does), then put in place.
  struct DirectoryCloser {
    platform::Directory d;
    ~DirectoryCloser() { platform::close_directory(&d); }
  } target_handle;
  platform::Err derr = platform::Err::kNone;
  if (!platform::open_directory(data_dir.c_str(), &target_handle.d, &derr)) {
    error = data_dir + ": cannot be opened: " + err_words(derr);
    return false;
  }
  const platform::Directory& tdir = target_handle.d;
  const std::string suffix =
      ".restore-" + std::to_string(platform::process_id());
  std::vector<std::string> temps;
  auto remove_temps = [&]() {
    for (const std::string& t : temps)
      if (!t.empty()) platform::remove_in(tdir, t.c_str());
  };
  for (const DirectoryFile& f : files) {
    progress.begin(f.name);
    uint64_t bytes = 0;
    std::string made;
    std::string why =
        copy_path((fs::path(backup_dir) / f.name).string(), tdir,
                  "." + f.name + suffix, true, &made, &progress, &bytes);
    if (!why.empty()) {
      remove_temps();
      error = f.name + ": " + why;
      return false;
    }
    temps.push_back(made);
  }
  progress.finish();
  for (size_t i = 0; i < files.size(); ++i) {
    std::string path = (target / files[i].name).string();
    holds[i]->before_replace();
    if (!platform::replace_in(tdir, temps[i].c_str(), tdir,
                              files[i].name.c_str())) {
      remove_temps();
      error = files[i].name + ": cannot be put in place";
      if (i > 0)
        error += " (" + std::to_string(i) +
                 " files before it in name order are restored)";
      return false;
    }
    temps[i].clear();
    if (files[i].kind == DataKind::kIndexed &&
        !holds[i]->clear_storage_lock()) {
      error = files[i].name +
              ": restored, but its lock file could not be cleared; remove " +
              path + "-lock before the file is used";
      return false;
    }
  }
  return true;
}

}  // namespace kalvoio::engine
