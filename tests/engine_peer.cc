// The second (third, ...) process of the multi-process engine tests.
//
//   engine_peer                       commands on stdin, one reply line each
//   engine_peer crash PATH SEED FROM  the crash script from step FROM on
//   engine_peer crash-seq PATH GEN    replaces a record-sequential file with
//                                     generation GEN, GEN+1, ...
//   engine_peer dump PATH             consistency check and every record
//   engine_peer seqdump PATH          every record of a record-sequential file
//   engine_peer soak PATH ID SECONDS SEED
//   engine_peer pin PATH              holds a storage read transaction open
//   engine_peer readers PATH          lists the storage's reader slots
//   engine_peer hint PATH             the lock hint's count of announcements
//   engine_peer mkdir DIR             makes the data directory on the storage
//
// Commands (S is a slot 0-7 holding one open; every reply starts with the
// operation's status, "9/068" style for class 9):
//   open S PATH I|IO|O manual|none [retry]   indexed file
//   sopen S PATH I|O manual|none             record-sequential file
//   close S | retry S 0|1 | release S | commit
//   read S KEY [lock]      -> ST [KEY ALT DATA]     (by prime key)
//   readalt S ALT [lock]   -> ST [KEY ALT DATA]     (by the alternate key)
//   next S [lock] | prev S [lock] -> ST [KEY ALT DATA]
//   start S KEY | write S KEY ALT DATA | rewrite S KEY ALT DATA | delete S KEY
//   swrite S TEXT | sread S -> ST [TEXT]
//   fill S PREFIX N ALT    writes PREFIX0000000.. -> ST of the first failure
//   readall S PREFIX N ALT reads them back by key -> ST of the first failure
//   readn S KEY N          reads it N times -> ST of the first failure
//   count S -> ST N | check S -> faults N
//   fillcount S PREFIX N ALT  as fill -> ST of the first failure, WRITTEN
//   reqlock PATH | requnlock | cpu -> MS of CPU used | pid | hold MS | exit
//   mkdir DIR (the data directory on the storage, as the process names it)
//   nofile N (descriptor limit) | fds -> fds N | cycle PATH N (create, use,
//   close and remove the file N times -> ST of the first failure)
#include <lmdb.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/file.h"
#include "engine/lmdb/lock_hint.h"
#include "tests/engine_mp_common.h"

namespace {

using namespace kalvoio::engine;
using namespace kalvoio::mp;

void say(const std::string& line) {
  std::string l = line + "\n";
  ssize_t off = 0;
  while (off < static_cast<ssize_t>(l.size())) {
    ssize_t n = ::write(1, l.data() + off, l.size() - off);
    if (n <= 0) std::_Exit(4);
    off += n;
  }
}

[[noreturn]] void fail(const std::string& why) {
  say("bad " + why);
  std::_Exit(3);
}

bool ok_or_dup(Status s) { return s == kOk || s == kDuplicateAlt; }

OpenMode parse_mode(const std::string& m) {
  if (m == "I") return OpenMode::kInput;
  if (m == "IO") return OpenMode::kInputOutput;
  if (m == "O") return OpenMode::kOutput;
  return OpenMode::kClosed;
}

struct Slot {
  std::string path;
  FileDef def;
  File file;
  char rec[kRecLen > kSeqRecLen ? kRecLen : kSeqRecLen];
};

std::string describe_record(const char* r) {
  return get_field(r, 0, kKeyLen) + " " + get_field(r, kAltOff, kAltLen) + " " +
         get_field(r, kDataOff, kDataLen);
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ------------------------------------------------------------ commands

int command_mode() {
  static Slot slots[8];
  static RequestLock request;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) continue;
    if (cmd == "exit") return 0;
    if (cmd == "pid") {
      say(std::to_string(getpid()));
      continue;
    }
    if (cmd == "hold") {
      int ms = 0;
      in >> ms;
      usleep(static_cast<useconds_t>(ms) * 1000);
      say("held");
      continue;
    }
    if (cmd == "cpu") {
      timespec ts;
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      say("cpu " + std::to_string(ts.tv_sec * 1000 + ts.tv_nsec / 1000000));
      continue;
    }
#ifndef _WIN32
    if (cmd == "nofile") {  // nofile N: at most N descriptors from now on
      rlimit rl;
      getrlimit(RLIMIT_NOFILE, &rl);
      in >> rl.rlim_cur;
      say(setrlimit(RLIMIT_NOFILE, &rl) == 0 ? "00" : "bad limit");
      continue;
    }
    if (cmd == "fds") {  // the number of descriptors the process has open
      int n = 0;
      for (const auto& e :
           std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
      }
      say("fds " + std::to_string(n));
      continue;
    }
#endif
    if (cmd == "cycle") {
      // cycle PATH N: N times create the file, write, read and close it,
      // then remove it and its companions -> ST of the first failure.
      std::string p;
      int n = 0;
      in >> p >> n;
      Status first = kOk;
      for (int i = 0; i < n && first.ok(); ++i) {
        File f;
        FileDef def = indexed_def(p);
        std::string r = make_record("K0000001", "A001", "cycle");
        char rec[kRecLen];
        first = f.open(def, OpenMode::kOutput);
        if (first.ok()) first = f.write(r.data());
        if (first.ok()) first = f.close();
        if (first.ok()) first = f.open(def, OpenMode::kInput);
        std::memcpy(rec, r.data(), kRecLen);
        if (first.ok()) first = f.read(0, rec);
        if (f.is_open()) {
          Status c = f.close();
          if (first.ok()) first = c;
        }
        for (const char* suffix : {"", "-lock", "-hint"})
          std::remove((p + suffix).c_str());
      }
      say(status_text(first));
      continue;
    }
    if (cmd == "commit") {
      say(status_text(File::commit()));
      continue;
    }
    if (cmd == "reqlock") {
      std::string p;
      in >> p;
      say(status_text(request.acquire(p.c_str(), p.size())));
      continue;
    }
    if (cmd == "requnlock") {
      request.release();
      say("00");
      continue;
    }
    if (cmd == "mkdir") {
      std::string p, why;
      in >> p;
      say(status_text(kalvoio::engine::make_directory(p.c_str(), &why)));
      continue;
    }
    int s = -1;
    in >> s;
    if (s < 0 || s >= 8) {
      say("bad slot");
      continue;
    }
    Slot& sl = slots[s];
    File& f = sl.file;
    std::string a, b, c, d;
    in >> a >> b >> c >> d;
    if (cmd == "open" || cmd == "sopen") {
      sl.path = a;
      sl.def = cmd == "open" ? indexed_def(sl.path) : seq_def(sl.path);
      sl.def.lock_mode = c == "none" ? LockMode::kNone : LockMode::kManual;
      sl.def.retry_on_lock = d == "retry";
      say(status_text(f.open(sl.def, parse_mode(b))));
    } else if (cmd == "close") {
      say(status_text(f.close()));
    } else if (cmd == "retry") {
      f.set_retry_on_lock(a == "1");
      say("00");
    } else if (cmd == "release") {
      say(status_text(f.release_locks()));
    } else if (cmd == "read" || cmd == "readalt") {
      std::string r =
          cmd == "read" ? make_record(a, "", "") : make_record("", a, "");
      std::memcpy(sl.rec, r.data(), kRecLen);
      Status st = f.read(cmd == "read" ? 0 : 1, sl.rec, b == "lock");
      say(status_text(st) + (st.ok() ? " " + describe_record(sl.rec) : ""));
    } else if (cmd == "next" || cmd == "prev") {
      Status st = cmd == "next" ? f.read_next(sl.rec, nullptr, a == "lock")
                                : f.read_previous(sl.rec, a == "lock");
      say(status_text(st) + (st.ok() ? " " + describe_record(sl.rec) : ""));
    } else if (cmd == "start") {
      std::string r = make_record(a, "", "");
      say(status_text(f.start(0, r.data())));
    } else if (cmd == "write" || cmd == "rewrite" || cmd == "delete") {
      std::string r = make_record(a, b, c);
      Status st = cmd == "write"     ? f.write(r.data())
                  : cmd == "rewrite" ? f.rewrite(r.data())
                                     : f.erase(r.data());
      say(status_text(st));
    } else if (cmd == "lrewrite") {
      // The locked rewrite in one step (the record as "rewrite" sends it).
      std::string r = make_record(a, b, c);
      std::string area = make_record(a, "", "");
      bool read_done = false;
      say(status_text(f.rewrite_locked(area.data(), r.data(), &read_done)));
    } else if (cmd == "swrite") {
      std::string r = a;
      r.resize(kSeqRecLen, ' ');
      say(status_text(f.write(r.data())));
    } else if (cmd == "sread") {
      uint32_t n = 0;
      Status st = f.read_next(sl.rec, &n);
      say(status_text(st) +
          (st.ok() ? " " + get_field(sl.rec, 0, n < kSeqRecLen ? n : kSeqRecLen)
                   : ""));
    } else if (cmd == "fillcount") {
      // fillcount S PREFIX N ALT: writes until one fails -> ST WRITTEN
      int n = std::atoi(b.c_str()), written = 0;
      Status first = kOk;
      for (int i = 0; i < n && first.ok(); ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "%s%07d", a.c_str(), i);
        std::string r = make_record(key, c, std::string(40, 'f'));
        Status st = f.write(r.data());
        if (ok_or_dup(st))
          ++written;
        else
          first = st;
      }
      say(status_text(first) + " " + std::to_string(written));
    } else if (cmd == "fill" || cmd == "readall") {
      int n = std::atoi(b.c_str());
      Status first = kOk;
      for (int i = 0; i < n && first.ok(); ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "%s%07d", a.c_str(), i);
        std::string r = make_record(key, c, std::string(40, 'f'));
        std::memcpy(sl.rec, r.data(), kRecLen);
        Status st = cmd == "fill" ? f.write(sl.rec) : f.read(0, sl.rec);
        if (!ok_or_dup(st)) first = st;
        if (cmd == "readall" && st.ok() &&
            std::memcmp(sl.rec, r.data(), kRecLen) != 0)
          first = Status::make('?', '?');
      }
      say(status_text(first));
    } else if (cmd == "readn") {
      std::string r = make_record(a, "", "");
      Status first = kOk;
      for (int i = std::atoi(b.c_str()); i > 0 && first.ok(); --i) {
        std::memcpy(sl.rec, r.data(), kRecLen);
        first = f.read(0, sl.rec);
      }
      say(status_text(first));
    } else if (cmd == "count") {
      uint64_t n = 0;
      Status st = f.count(&n);
      say(status_text(st) + " " + std::to_string(n));
    } else if (cmd == "check") {
      say("faults " + std::to_string(f.check()));
    } else {
      say("bad command");
    }
  }
  return 0;
}

// ------------------------------------------------------- crash children

int crash_mode(const std::string& path, uint64_t seed, uint64_t from) {
  FileDef def = indexed_def(path);
  File f;
  Status st = f.open(def, OpenMode::kInputOutput);
  if (!st.ok()) fail("open " + status_text(st));
  CrashModel m;
  char rec[kRecLen];
  for (;;) {
    st = f.read_next(rec);
    if (st == kAtEnd) break;
    if (!ok_or_dup(st)) fail("load " + status_text(st));
    m.records[std::string(rec, kKeyLen)] = std::string(rec, kRecLen);
  }
  say("ready");
  char line[32];
  for (uint64_t i = from;; ++i) {
    CrashStep step = crash_step(seed, i, m);
    switch (step.op) {
      case CrashOp::kWrite:
        st = f.write(step.record.data());
        break;
      case CrashOp::kRewrite:
        st = f.rewrite(step.record.data());
        break;
      case CrashOp::kDelete:
        st = f.erase(step.record.data());
        break;
      case CrashOp::kReopenOutput:
      case CrashOp::kReopenIO:
        st = f.close();
        if (st.ok())
          st = f.open(def, step.op == CrashOp::kReopenOutput
                               ? OpenMode::kOutput
                               : OpenMode::kInputOutput);
        break;
    }
    if (!ok_or_dup(st))
      fail("step " + std::to_string(i) + " " + status_text(st));
    crash_apply(m, step);
    std::snprintf(line, sizeof line, "done %llu",
                  static_cast<unsigned long long>(i));
    say(line);
  }
}

int crash_seq_mode(const std::string& path, uint64_t gen) {
  FileDef def = seq_def(path);
  File f;
  for (uint64_t g = gen;; ++g) {
    Status st = f.open(def, OpenMode::kOutput);
    if (!st.ok()) fail("open " + status_text(st));
    for (int j = 0; j < kSeqRecordsPerGeneration; ++j) {
      std::string r = seq_record(g, j);
      st = f.write(r.data());
      if (!st.ok()) fail("write " + status_text(st));
    }
    st = f.close();
    if (!st.ok()) fail("close " + status_text(st));
    say("done " + std::to_string(g));
  }
}

int dump_mode(const std::string& path) {
  FileDef def = indexed_def(path);
  File f;
  Status st = f.open(def, OpenMode::kInput);
  if (!st.ok()) fail("open " + status_text(st));
  say("faults " + std::to_string(f.check()));
  uint64_t n = 0;
  st = f.count(&n);
  say("count " + std::to_string(n));
  char rec[kRecLen];
  for (;;) {
    st = f.read_next(rec);
    if (st == kAtEnd) break;
    if (!ok_or_dup(st)) fail("read " + status_text(st));
    say("rec " + std::string(rec, kRecLen));
  }
  // Every record once more in the order of the alternate key.
  std::memset(rec, 0, kRecLen);
  st = f.start(1, rec);
  uint64_t alt = 0;
  if (st.ok()) {
    for (;;) {
      st = f.read_next(rec);
      if (st == kAtEnd) break;
      if (!ok_or_dup(st)) fail("read alt " + status_text(st));
      ++alt;
    }
  } else if (st != kNotFound) {
    fail("start " + status_text(st));
  }
  say("altcount " + std::to_string(alt));
  say("end");
  return 0;
}

int seqdump_mode(const std::string& path) {
  FileDef def = seq_def(path);
  File f;
  Status st = f.open(def, OpenMode::kInput);
  if (!st.ok()) fail("open " + status_text(st));
  char rec[kSeqRecLen];
  for (;;) {
    uint32_t n = 0;
    st = f.read_next(rec, &n);
    if (st == kAtEnd) break;
    if (st != kOk) fail("read " + status_text(st));
    say("rec " + std::string(rec, n));
  }
  say("end");
  return 0;
}

// ----------------------------------------------------------------- soak

struct Rng {
  uint64_t s;
  uint64_t next() { return s = mix64(s); }
};

bool shared_consistent(const char* rec) {
  long sum = 0;
  for (int p = 0; p < kSoakProcesses; ++p)
    sum += std::atol(std::string(rec + kDataOff + 6 * p, 6).c_str());
  return std::atol(std::string(rec + kAltOff, kAltLen).c_str()) == sum % 10000;
}

int soak_mode(const std::string& path, int id, int seconds, uint64_t seed) {
  FileDef def = indexed_def(path);
  File f;
  Status st = f.open(def, OpenMode::kInputOutput);
  if (!st.ok()) fail("open " + status_text(st));
  Rng rng{seed};
  std::map<std::string, bool> own;  // own records on file
  uint64_t next_own = 0, ops = 0;
  char rec[kRecLen];
  const int64_t end = now_ms() + seconds * 1000;
  auto check_read = [&](Status s, bool may_be_locked) {
    if (ok_or_dup(s)) {
      if (rec[0] == 'S' && !shared_consistent(rec))
        fail("torn " + std::string(rec, kRecLen));
    } else if (!(may_be_locked && s == kRecordLocked) && s != kAtEnd) {
      fail("read " + status_text(s));
    }
  };
  while (now_ms() < end) {
    ++ops;
    uint64_t r = rng.next();
    int pick = static_cast<int>(r % 1000);
    int shared = static_cast<int>((r >> 10) % kSoakShared);
    std::string skey = soak_shared_key(shared);
    if (pick < 400) {
      // Locked increment of this process's column of a shared record.
      f.set_retry_on_lock(true);
      std::string k = make_record(skey, "", "");
      std::memcpy(rec, k.data(), kRecLen);
      st = f.read(0, rec, true);
      if (!ok_or_dup(st)) fail("locked read " + status_text(st));
      if (!shared_consistent(rec)) fail("torn " + std::string(rec, kRecLen));
      char col[24];
      long v = std::atol(std::string(rec + kDataOff + 6 * id, 6).c_str()) + 1;
      std::snprintf(col, sizeof col, "%06ld", v);
      std::memcpy(rec + kDataOff + 6 * id, col, 6);
      long sum = 0;
      for (int p = 0; p < kSoakProcesses; ++p)
        sum += std::atol(std::string(rec + kDataOff + 6 * p, 6).c_str());
      std::snprintf(col, sizeof col, "%04ld", sum % 10000);
      std::memcpy(rec + kAltOff, col, 4);
      st = f.rewrite(rec);
      if (!ok_or_dup(st)) fail("locked rewrite " + status_text(st));
      st = (r >> 20) % 2 ? f.release_locks() : File::commit();
      if (!st.ok()) fail("release " + status_text(st));
      say("inc " + std::to_string(shared));
    } else if (pick < 550 || own.empty()) {
      char key[16];
      std::snprintf(key, sizeof key, "P%d%06llu", id,
                    static_cast<unsigned long long>(next_own++));
      std::string alt = "B00" + std::to_string((r >> 30) % 3);
      std::string data = "w" + std::to_string(ops);
      std::string w = make_record(key, alt, data);
      st = f.write(w.data());
      if (!ok_or_dup(st)) fail("write " + status_text(st));
      own[key] = true;
      say("w " + std::string(key) + " " + alt + " " + data);
    } else if (pick < 650) {
      auto it = own.begin();
      std::advance(it, static_cast<long>((r >> 30) % own.size()));
      std::string d = make_record(it->first, "", "");
      st = f.erase(d.data());
      if (!st.ok()) fail("delete " + status_text(st));
      say("d " + it->first);
      own.erase(it);
    } else if (pick < 750) {
      auto it = own.begin();
      std::advance(it, static_cast<long>((r >> 30) % own.size()));
      std::string alt = "B00" + std::to_string((r >> 40) % 3);
      std::string data = "r" + std::to_string(ops);
      std::string w = make_record(it->first, alt, data);
      st = f.rewrite(w.data());
      if (!ok_or_dup(st)) fail("rewrite " + status_text(st));
      say("r " + it->first + " " + alt + " " + data);
    } else if (pick < 900) {
      f.set_retry_on_lock(false);
      std::string k = make_record(skey, "", "");
      std::memcpy(rec, k.data(), kRecLen);
      check_read(f.read(0, rec), true);
    } else if (pick < 950) {
      f.set_retry_on_lock(true);
      std::string k = make_record(skey, "", "");
      std::memcpy(rec, k.data(), kRecLen);
      check_read(f.read(0, rec), false);
    } else if (pick < 995) {
      // A run of reads next in the order of the alternate key.
      f.set_retry_on_lock(true);
      std::memset(rec, 0, kRecLen);
      std::string alt = std::to_string((r >> 30) % 10);
      std::memcpy(rec + kAltOff, alt.data(), 1);
      st = f.start(1, rec, 1);
      if (st.ok()) {
        for (int i = 0; i < 10; ++i) {
          st = f.read_next(rec);
          check_read(st, false);
          if (st == kAtEnd) break;
        }
      } else if (st != kNotFound) {
        fail("start " + status_text(st));
      }
    } else {
      st = f.close();
      if (st.ok()) st = f.open(def, OpenMode::kInputOutput);
      if (!st.ok()) fail("reopen " + status_text(st));
    }
  }
  say("end " + std::to_string(ops));
  return 0;
}

// ------------------------------------------------------ raw storage views

MDB_env* raw_env(const std::string& path) {
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != 0) fail("env create");
  mdb_env_set_maxdbs(env, 16);
  int rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0664);
  if (rc != 0) fail(std::string("env open ") + mdb_strerror(rc));
  return env;
}

// A process that is inside a read when it dies.
int pin_mode(const std::string& path) {
  MDB_env* env = raw_env(path);
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) fail(std::string("txn ") + mdb_strerror(rc));
  say("ready " + std::to_string(getpid()));
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return 0;
}

int readers_mode(const std::string& path) {
  MDB_env* env = raw_env(path);
  mdb_reader_list(
      env,
      [](const char* msg, void*) -> int {
        std::string m(msg);
        while (!m.empty() && m.back() == '\n') m.pop_back();
        say("r " + m);
        return 0;
      },
      nullptr);
  say("end");
  mdb_env_close(env);
  return 0;
}

int hint_mode(const std::string& path) {
  std::string hint = path + "-hint";
  FILE* fp = std::fopen(hint.c_str(), "rb");
  if (!fp) fail("no hint file");
  char page[kHintPageSize];
  size_t n = std::fread(page, 1, sizeof page, fp);
  std::fclose(fp);
  if (n != sizeof page) fail("short hint file");
  int32_t holders;
  std::memcpy(&holders, page + kHintHoldersOffset, 4);
  say("holders " + std::to_string(holders));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return command_mode();
  if (a[0] == "crash" && a.size() == 4)
    return crash_mode(a[1], std::stoull(a[2]), std::stoull(a[3]));
  if (a[0] == "crash-seq" && a.size() == 3)
    return crash_seq_mode(a[1], std::stoull(a[2]));
  if (a[0] == "dump" && a.size() == 2) return dump_mode(a[1]);
  if (a[0] == "seqdump" && a.size() == 2) return seqdump_mode(a[1]);
  if (a[0] == "soak" && a.size() == 5)
    return soak_mode(a[1], std::stoi(a[2]), std::stoi(a[3]), std::stoull(a[4]));
  if (a[0] == "pin" && a.size() == 2) return pin_mode(a[1]);
  if (a[0] == "readers" && a.size() == 2) return readers_mode(a[1]);
  if (a[0] == "hint" && a.size() == 2) return hint_mode(a[1]);
  if (a[0] == "mkdir" && a.size() == 2) {
    std::string why;
    Status s = kalvoio::engine::make_directory(a[1].c_str(), &why);
    if (!s.ok()) std::fprintf(stderr, "engine_peer: %s\n", why.c_str());
    return s.ok() ? 0 : 1;
  }
  std::fprintf(stderr, "engine_peer: unknown arguments\n");
  return 2;
}
