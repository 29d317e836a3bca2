// kalvoio check / rebuild: is an indexed file sound, and rebuilding its
// alternate keys into a fresh, compact file that replaces it.
//
// The rebuild works on the storage itself (engine/file.cc tells the
// layout): it copies the definition, the counters and every record with
// its header (identity and places among duplicates, so that records with
// one alternate key value keep their order), and makes every alternate key
// entry anew from the records.
#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/env.h"
#include "engine/platform.h"
#include "tools/kalvoio_tool.h"

namespace kalvoio::tool {
namespace {

const char kCheckHelp[] =
    "usage: kalvoio check FILE\n"
    "\n"
    "Verifies the indexed file: its stored definition, that every record\n"
    "has its entry in each alternate key and that every alternate key\n"
    "entry belongs to a record. Exit status 0 when the file is sound, 1\n"
    "with a report of what is wrong. Others may use the file meanwhile; the\n"
    "check sees one instant's state.\n";

const char kRebuildHelp[] =
    "usage: kalvoio rebuild FILE\n"
    "\n"
    "Rebuilds the alternate keys of the indexed file from its records and\n"
    "compacts it: a new file is written beside FILE (FILE.rebuild-PID) and\n"
    "renamed over FILE in one step once complete, so a failure at any point\n"
    "leaves FILE as it was. Records keep their order among duplicates.\n"
    "\n"
    "The rebuild needs the file to itself: no other process may have it\n"
    "open, nor have had it open and still be running (a process keeps the\n"
    "file's storage mapped after it closes the file). It refuses, naming a\n"
    "process, when the file is in use.\n";

constexpr size_t kMaxReported = 100;

// Faults of the stored definition that the engine's open would only show
// as "39".
void definition_faults(const FileDef& d, std::vector<std::string>* out) {
  for (int k = 0; k < d.key_count; ++k) {
    const engine::KeyDef& kd = d.keys[k];
    if (kd.length == 0 || kd.length > engine::kMaxKeyLength)
      out->push_back("definition: key " + std::to_string(k) + " has length " +
                     std::to_string(kd.length));
    if (uint32_t{kd.offset} + kd.length > d.record_length)
      out->push_back("definition: key " + std::to_string(k) +
                     " reaches past the record");
  }
  if (d.keys[0].duplicates)
    out->push_back("definition: the prime key allows duplicates");
}

struct Report {
  size_t lines = 0;
};

void report_line(void* ctx, const char* line) {
  Report* r = static_cast<Report*>(ctx);
  if (r->lines++ < kMaxReported) std::printf("fault: %s\n", line);
}

}  // namespace

int cmd_check(int argc, char** argv) {
  const char* cmd = "check";
  Args args;
  int exit_code = 0;
  if (!parse_file_args(cmd, argc, argv, {}, kCheckHelp, &args, &exit_code))
    return exit_code;
  const std::string& path = args.positional()[0];
  if (int rc = check_path(cmd, path)) return rc;
  Target t;
  t.path = path;
  Status s = engine::describe(path.c_str(), &t.def);
  if (s == Status::class9(engine::kErrDamaged)) {
    std::printf("fault: definition: the stored definition is damaged\n");
    std::printf("%s: not sound\n", path.c_str());
    return kExitFailed;
  }
  if (!s.ok())
    return fail(cmd, "%s: %s", path.c_str(), open_failure(s).c_str());

  std::vector<std::string> def_faults;
  definition_faults(t.def, &def_faults);
  if (!def_faults.empty()) {
    for (const std::string& f : def_faults)
      std::printf("fault: %s\n", f.c_str());
    std::printf("%s: not sound (%zu faults in the definition)\n", path.c_str(),
                def_faults.size());
    return kExitFailed;
  }

  File f;
  s = open_target(f, t, OpenMode::kInput, LockMode::kManual);
  if (!s.ok())
    return fail(cmd, "%s: %s", path.c_str(), open_failure(s).c_str());
  uint64_t count = 0;
  f.count(&count);
  Report report;
  size_t faults = f.check(report_line, &report);
  f.close();
  if (faults == 0) {
    std::printf("%s: sound: %llu records, %u key%s\n", path.c_str(),
                static_cast<unsigned long long>(count), t.def.key_count,
                t.def.key_count > 1 ? "s" : "");
    return kExitOk;
  }
  if (report.lines > kMaxReported)
    std::printf("... and %zu more faults\n", report.lines - kMaxReported);
  std::printf(
      "%s: not sound: %zu fault%s in %llu records; 'kalvoio rebuild %s' "
      "rebuilds the alternate keys\n",
      path.c_str(), faults, faults > 1 ? "s" : "",
      static_cast<unsigned long long>(count), path.c_str());
  return kExitFailed;
}

// ------------------------------------------------------------- rebuild

namespace {

const char* const kKeyDbNames[engine::kMaxKeys] = {"k0", "k1", "k2", "k3",
                                                   "k4", "k5", "k6", "k7"};

inline uint64_t load_u64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void put_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// The copy of one file into a new one, on the storage directly.
class Rebuilder {
 public:
  Rebuilder(const Target& t, const std::string& temp) : t_(t), temp_(temp) {}
  ~Rebuilder() { close_all(); }

  // Writes the new file. False with *why set when it cannot.
  bool run(std::string* why);

  uint64_t records = 0;
  uint64_t renumbered = 0;  // places given anew (two records had one)

 private:
  bool fail_mdb(const char* what, int rc, std::string* why) {
    *why = std::string(what) + ": " + mdb_strerror(rc);
    return false;
  }
  void close_all() {
    if (wtxn_) mdb_txn_abort(wtxn_);
    if (rtxn_) mdb_txn_abort(rtxn_);
    if (dst_) mdb_env_close(dst_);
    if (src_) mdb_env_close(src_);
    wtxn_ = rtxn_ = nullptr;
    dst_ = src_ = nullptr;
  }

  const Target& t_;
  std::string temp_;
  MDB_env* src_ = nullptr;
  MDB_env* dst_ = nullptr;
  MDB_txn* rtxn_ = nullptr;
  MDB_txn* wtxn_ = nullptr;
};

bool Rebuilder::run(std::string* why) {
  const FileDef& d = t_.def;
  const uint32_t hl = 8u * d.key_count, rl = d.record_length;
  struct stat st;
  if (::stat(t_.path.c_str(), &st) != 0) {
    *why = std::strerror(errno);
    return false;
  }

  // The old file, read in one transaction. The sharing locks of this
  // process's own open keep every writer out, so it needs no lock file.
  int rc = mdb_env_create(&src_);
  if (rc == 0) rc = mdb_env_set_maxdbs(src_, engine::kMaxKeys + 2);
  if (rc == 0)
    rc = mdb_env_open(src_, t_.path.c_str(),
                      MDB_RDONLY | MDB_NOSUBDIR | MDB_NOLOCK, 0);
  if (rc == 0) rc = mdb_txn_begin(src_, nullptr, MDB_RDONLY, &rtxn_);
  if (rc != 0) return fail_mdb("reading the file", rc, why);
  MDB_dbi src_meta, src_keys[engine::kMaxKeys];
  rc = mdb_dbi_open(rtxn_, "meta", 0, &src_meta);
  for (int k = 0; rc == 0 && k < d.key_count; ++k)
    rc = mdb_dbi_open(rtxn_, kKeyDbNames[k], 0, &src_keys[k]);
  if (rc != 0) return fail_mdb("reading the file", rc, why);

  // The new file: no lock file (nobody else knows it yet), synced once at
  // the end. The map reserves address space only; the file grows as it is
  // written.
  ::unlink(temp_.c_str());
  uint64_t map =
      sizeof(void*) == 8 ? (uint64_t{64} << 30) : (uint64_t{1} << 30);
  if (map < 4 * static_cast<uint64_t>(st.st_size))
    map = 4 * static_cast<uint64_t>(st.st_size);
  rc = mdb_env_create(&dst_);
  if (rc == 0) rc = mdb_env_set_maxdbs(dst_, engine::kMaxKeys + 2);
  if (rc == 0) rc = mdb_env_set_mapsize(dst_, static_cast<size_t>(map));
  if (rc == 0)
    rc =
        mdb_env_open(dst_, temp_.c_str(),
                     MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOSYNC, st.st_mode & 0777);
  if (rc != 0) return fail_mdb(temp_.c_str(), rc, why);
  ::chmod(temp_.c_str(), st.st_mode & 07777);
  if (::chown(temp_.c_str(), st.st_uid, st.st_gid) != 0) {
    // Another owner needs privileges; the file stays the caller's.
  }

  rc = mdb_txn_begin(dst_, nullptr, 0, &wtxn_);
  if (rc != 0) return fail_mdb(temp_.c_str(), rc, why);
  MDB_dbi dst_meta, dst_keys[engine::kMaxKeys];
  rc = mdb_dbi_open(wtxn_, "meta", MDB_CREATE, &dst_meta);
  for (int k = 0; rc == 0 && k < engine::kMaxKeys; ++k)
    rc = mdb_dbi_open(wtxn_, kKeyDbNames[k], MDB_CREATE, &dst_keys[k]);
  if (rc != 0) return fail_mdb(temp_.c_str(), rc, why);

  // The meta database as it is (definition, counters).
  MDB_cursor* c = nullptr;
  MDB_val k, v;
  rc = mdb_cursor_open(rtxn_, src_meta, &c);
  if (rc != 0) return fail_mdb("reading the file", rc, why);
  for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
    int w = mdb_put(wtxn_, dst_meta, &k, &v, 0);
    if (w != 0) {
      mdb_cursor_close(c);
      return fail_mdb(temp_.c_str(), w, why);
    }
  }
  mdb_cursor_close(c);
  uint64_t seq = 1;
  MDB_val sk{sizeof engine::kMetaSeqKey - 1,
             const_cast<char*>(engine::kMetaSeqKey)};
  if (mdb_get(rtxn_, src_meta, &sk, &v) == 0 && v.mv_size == 8)
    seq = load_u64(v.mv_data);

  // The records in prime-key order, each with its alternate key entries.
  // A place that two records share (a damaged file) gets a fresh one.
  rc = mdb_cursor_open(rtxn_, src_keys[0], &c);
  if (rc != 0) return fail_mdb("reading the file", rc, why);
  std::vector<uint8_t> value(hl + rl);
  uint8_t store[engine::kMaxKeyLength + 8];
  uint64_t highest = 0;  // the highest identity or place in use
  const uint64_t kPerTxn = 100000;
  for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
    const char* body = static_cast<const char*>(v.mv_data) + hl;
    if (v.mv_size != hl + rl) {
      *why = "the record under prime key " +
             quoted(static_cast<const char*>(k.mv_data), k.mv_size) +
             " has the wrong length; nothing rebuilt";
      mdb_cursor_close(c);
      return false;
    }
    if (k.mv_size != d.keys[0].length ||
        std::memcmp(k.mv_data, body + d.keys[0].offset, k.mv_size) != 0) {
      *why = "a record is stored under a prime key it does not hold (" +
             quoted(static_cast<const char*>(k.mv_data), k.mv_size) +
             "); nothing rebuilt";
      mdb_cursor_close(c);
      return false;
    }
    std::memcpy(value.data(), v.mv_data, hl + rl);
    if (load_u64(value.data()) > highest) highest = load_u64(value.data());
    for (int n = 1; n < d.key_count; ++n) {
      const engine::KeyDef& kd = d.keys[n];
      std::memcpy(store, body + kd.offset, kd.length);
      size_t len = kd.length;
      uint64_t place = load_u64(value.data() + 8 * n);
      for (;;) {
        if (kd.duplicates) {
          put_be64(store + kd.length, place);
          len = kd.length + 8u;
        }
        MDB_val ak{len, store};
        int w = mdb_put(wtxn_, dst_keys[n], &ak, &k, MDB_NOOVERWRITE);
        if (w == 0) break;
        if (w != MDB_KEYEXIST) {
          mdb_cursor_close(c);
          return fail_mdb(temp_.c_str(), w, why);
        }
        if (!kd.duplicates) {
          *why = "two records hold the value " +
                 quoted(body + kd.offset, kd.length) + " of key " +
                 std::to_string(n) +
                 ", which allows no duplicates (one is under prime key " +
                 quoted(static_cast<const char*>(k.mv_data), k.mv_size) +
                 "); nothing rebuilt";
          mdb_cursor_close(c);
          return false;
        }
        place = (seq > highest ? seq : highest + 1);
        seq = place + 1;
        std::memcpy(value.data() + 8 * n, &place, 8);
        ++renumbered;
      }
      if (place > highest) highest = place;
    }
    MDB_val rv{value.size(), value.data()};
    int w = mdb_put(wtxn_, dst_keys[0], &k, &rv, MDB_APPEND);
    if (w != 0) {
      mdb_cursor_close(c);
      return fail_mdb(temp_.c_str(), w, why);
    }
    if (++records % kPerTxn == 0) {
      // Commit as it goes, to keep the dirty pages bounded.
      w = mdb_txn_commit(wtxn_);
      wtxn_ = nullptr;
      if (w == 0) w = mdb_txn_begin(dst_, nullptr, 0, &wtxn_);
      if (w != 0) {
        mdb_cursor_close(c);
        return fail_mdb(temp_.c_str(), w, why);
      }
    }
  }
  mdb_cursor_close(c);
  if (rc != MDB_NOTFOUND) return fail_mdb("reading the file", rc, why);

  // The next identity or place is beyond every one in use.
  if (seq <= highest) seq = highest + 1;
  MDB_val sv{8, &seq};
  rc = mdb_put(wtxn_, dst_meta, &sk, &sv, 0);
  if (rc == 0) rc = mdb_txn_commit(wtxn_);
  wtxn_ = nullptr;
  if (rc == 0) rc = mdb_env_sync(dst_, 1);
  if (rc != 0) return fail_mdb(temp_.c_str(), rc, why);

  // Every key holds one entry per record.
  MDB_txn* check = nullptr;
  rc = mdb_txn_begin(dst_, nullptr, MDB_RDONLY, &check);
  for (int n = 0; rc == 0 && n < d.key_count; ++n) {
    MDB_stat s;
    rc = mdb_stat(check, dst_keys[n], &s);
    if (rc == 0 && s.ms_entries != records) {
      mdb_txn_abort(check);
      *why = "the new file's key " + std::to_string(n) +
             " does not hold one entry per record; nothing replaced";
      return false;
    }
  }
  if (check) mdb_txn_abort(check);
  if (rc != 0) return fail_mdb(temp_.c_str(), rc, why);
  close_all();
  return true;
}

// A write lock on the first byte of the LMDB lock file FILE-lock. Every
// process that has the file's storage open holds a read lock there, for
// as long as it keeps the storage (after a close too); while this lock is
// held nobody can open the storage. The lock is a classic per-process
// POSIX lock, as LMDB's own: this process's read lock is simply upgraded.
class StorageHold {
 public:
  explicit StorageHold(const std::string& lock_path) {
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  }
  // Never closed: closing any descriptor of the lock file would drop every
  // lock this process holds on it, LMDB's own included.

  // True once held; otherwise *holder names a process that has the
  // storage (0 if unknown).
  bool take(pid_t* holder) {
    *holder = 0;
    if (fd_ < 0) return false;
    struct flock fl = lock(F_WRLCK);
    if (::fcntl(fd_, F_SETLK, &fl) == 0) {
      held_ = true;
      return true;
    }
    fl = lock(F_WRLCK);
    if (::fcntl(fd_, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
      *holder = fl.l_pid;
    return false;
  }
  // Empties the lock file, while the lock is held: whoever opens the
  // storage next finds no old state in it. LMDB starts an empty lock file
  // afresh when it is the only user, and refuses to use it otherwise.
  bool empty() { return held_ && ::ftruncate(fd_, 0) == 0; }
  // Back to the read lock that this process's open storage holds.
  void give_back() {
    if (!held_) return;
    struct flock fl = lock(F_RDLCK);
    ::fcntl(fd_, F_SETLK, &fl);
    held_ = false;
  }

 private:
  static struct flock lock(short type) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return fl;
  }
  int fd_ = -1;
  bool held_ = false;
};

// After the rename, LMDB's lock file still describes the old file (its
// transaction counter above all, which would make the next writer build on
// the wrong state). Opening the new file while no other process has it
// makes LMDB start the lock file afresh from the new file.
bool restart_lock_file(const std::string& path, std::string* why) {
  MDB_env* e = nullptr;
  int rc = mdb_env_create(&e);
  if (rc == 0) rc = mdb_env_set_maxdbs(e, engine::kMaxKeys + 2);
  if (rc == 0) rc = mdb_env_open(e, path.c_str(), MDB_RDONLY | MDB_NOSUBDIR, 0);
  if (e) mdb_env_close(e);
  if (rc != 0) *why = mdb_strerror(rc);
  return rc == 0;
}

}  // namespace

int cmd_rebuild(int argc, char** argv) {
  const char* cmd = "rebuild";
  Args args;
  int exit_code = 0;
  if (!parse_file_args(cmd, argc, argv, {}, kRebuildHelp, &args, &exit_code))
    return exit_code;
  Target t;
  if (int rc = describe_target(cmd, args.positional()[0], &t)) return rc;
  std::vector<std::string> def_faults;
  definition_faults(t.def, &def_faults);
  if (!def_faults.empty())
    return fail(cmd,
                "%s: the stored definition is damaged (%s); cannot "
                "rebuild",
                t.path.c_str(), def_faults[0].c_str());

  // Hold the file: an input-output open without record locks admits no
  // other open anywhere.
  File f;
  Status s = open_target(f, t, OpenMode::kInputOutput, LockMode::kNone);
  if (s == engine::kFileShared)
    return fail(cmd,
                "%s is in use: another open has it; close it "
                "everywhere first",
                t.path.c_str());
  if (!s.ok())
    return fail(cmd, "%s: %s", t.path.c_str(), open_failure(s).c_str());
  StorageHold hold(t.path + "-lock");
  pid_t holder = 0;
  if (!hold.take(&holder)) {
    f.close();
    if (holder)
      return fail(cmd,
                  "%s is in use: process %d has had it open and "
                  "still keeps its storage; end that process first",
                  t.path.c_str(), static_cast<int>(holder));
    return fail(cmd, "%s is in use: its lock file cannot be locked",
                t.path.c_str());
  }

  struct stat before;
  ::stat(t.path.c_str(), &before);
  std::string temp = t.path + ".rebuild-" + std::to_string(::getpid());
  Rebuilder r(t, temp);
  std::string why;
  if (!r.run(&why)) {
    ::unlink(temp.c_str());
    hold.give_back();
    f.close();
    return fail(cmd, "%s: %s", t.path.c_str(), why.c_str());
  }
  if (!engine::platform::atomic_replace(temp.c_str(), t.path.c_str())) {
    int e = errno;
    ::unlink(temp.c_str());
    hold.give_back();
    f.close();
    return fail(cmd, "%s: cannot put the new file in place: %s", t.path.c_str(),
                std::strerror(e));
  }
  // The old file's storage stays mapped in this process but is not used
  // again once this open is closed.
  f.close();
  bool emptied = hold.empty();
  if (!restart_lock_file(t.path, &why)) {
    std::fprintf(stderr,
                 "kalvoio rebuild: warning: %s-lock could not be started "
                 "afresh (%s)%s\n",
                 t.path.c_str(), why.c_str(),
                 emptied ? "; it is empty, so the next first open of the "
                           "file does it"
                         : "; end every process that uses the file before "
                           "it is used again");
  }
  struct stat after;
  ::stat(t.path.c_str(), &after);
  std::printf(
      "rebuilt %s: %llu records, %d alternate key%s; %lld bytes "
      "before, %lld after\n",
      t.path.c_str(), static_cast<unsigned long long>(r.records),
      t.def.key_count - 1, t.def.key_count == 2 ? "" : "s",
      static_cast<long long>(before.st_size),
      static_cast<long long>(after.st_size));
  if (r.renumbered)
    std::printf(
        "%llu alternate key entries got a new place among their "
        "duplicates (two records had the same)\n",
        static_cast<unsigned long long>(r.renumbered));
  return kExitOk;
}

}  // namespace kalvoio::tool
