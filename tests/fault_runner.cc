// Helper of the injected-fault tests: runs one operation of the engine on a
// file in DIR with one kind of operating-system call failing (fault_inject),
// and looks at the file afterwards in a process of its own.
//
//   fault_runner DIR CASE setup
//   fault_runner DIR CASE run CALLS GLOB NTH once|from ERR
//   fault_runner DIR CASE verify
//
// setup writes the file the case starts from, without faults. run does the
// case's steps, with the fault armed from the step the case says (CALLS,
// GLOB, NTH and ERR as in fault_inject.h; "from": every matching call from
// the NTH on; NTH 0 only counts the calls). verify opens the file again,
// checks it, lists its records and makes one more change to show that it
// can still be used.
//
// Output, one item a line:
//   st LABEL STATUS        the status of a step ("00", "9/073")
//   done KEY VERSION STATUS    a change reported done (write, rewrite)
//   fail KEY VERSION STATUS    a change reported failed
//   done-del ..., fail-del ...                    the same for a delete
//   done-all, fail-all     a whole-file change (open for output, a
//                          replacement) reported done or failed
//   got KEY VERSION        a record a read delivered
//   calls MATCHED INJECTED the fault's calls (run)
//   vopen STATUS, check FAULTS, count N, rec KEY VERSION, torn,
//   usable STATUS, leftover NAME                  (verify)
//   end
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/file.h"
#include "tests/fault_inject.h"

using namespace kalvoio::engine;

namespace {

// 32-byte records: the prime key, an alternate key with duplicates, a
// unique alternate key and a version; every field follows from the record's
// number and version, so a record that is neither its old nor its new self
// shows.
constexpr uint32_t kLen = 32;
constexpr int kBaseRecords = 20;
constexpr int kSeqRecords = 10;

struct Rec {
  char b[kLen + 1];
  Rec() { std::memset(b, ' ', sizeof b); }
  Rec(int i, int v) {
    std::snprintf(b, sizeof b, "K%07dG%07dU%07dV%07d", i, (i + v) % 3,
                  i * 10 + v, v);
  }
  // Number and version of a well-formed record; false for any other bytes.
  bool parse(int* i, int* v) const {
    if (std::sscanf(b, "K%7dG", i) != 1) return false;
    if (std::sscanf(b + 24, "V%7d", v) != 1) return false;
    Rec expect(*i, *v);
    return std::memcmp(expect.b, b, kLen) == 0;
  }
};

std::string dir;
std::string area_indexed, area_seq;

FileDef indexed_def() {
  FileDef d;
  d.organisation = Organisation::kIndexed;
  d.record_length = kLen;
  d.key_count = 3;
  d.keys[0] = {0, 8, false};
  d.keys[1] = {8, 8, true};
  d.keys[2] = {16, 8, false};
  d.path_area = area_indexed.data();
  d.path_area_length = area_indexed.size();
  return d;
}

FileDef seq_def() {
  FileDef d;
  d.organisation = Organisation::kRecordSequential;
  d.record_length = kLen;
  d.path_area = area_seq.data();
  d.path_area_length = area_seq.size();
  return d;
}

std::string text(Status s) { return kalvoio::engine::to_string(s); }

void st(const char* label, Status s) {
  std::printf("st %s %s\n", label, text(s).c_str());
}

void change(const char* what, Status s, int i, int v) {
  std::printf("%s%s %d %d %s\n", s.ok() ? "done" : "fail", what, i, v,
              text(s).c_str());
}

void got(const Rec& r) {
  int i, v;
  if (r.parse(&i, &v))
    std::printf("got %d %d\n", i, v);
  else
    std::printf("torn\n");
}

// Reads next until the end or a failure, at most `limit` records.
void browse(File& f, int limit) {
  Rec r;
  for (int n = 0; n < limit; ++n) {
    Status rs = f.read_next(r.b);
    st("read_next", rs);
    if (!rs.ok()) break;
    got(r);
  }
}

bool is_seq_case(const std::string& c) { return c.rfind("seq_", 0) == 0; }

// ------------------------------------------------------------------ setup

int setup(const std::string& c) {
  File f;
  if (c == "create" || c == "seq_create") return 0;
  if (is_seq_case(c)) {
    if (!f.open(seq_def(), OpenMode::kOutput).ok()) return 1;
    for (int i = 0; i < kSeqRecords; ++i)
      if (!f.write(Rec(i, 0).b).ok()) return 1;
    return f.close().ok() ? 0 : 1;
  }
  if (!f.open(indexed_def(), OpenMode::kOutput).ok()) return 1;
  for (int i = 0; i < kBaseRecords; ++i)
    if (!f.write(Rec(i, 0).b).ok()) return 1;
  return f.close().ok() ? 0 : 1;
}

// -------------------------------------------------------------------- run

int run(const std::string& c, const fault_rule& rule) {
  File f;
  auto arm = [&] { fault_arm(&rule); };
  if (c == "create" || c == "recreate") {
    arm();
    Status s = f.open(indexed_def(), OpenMode::kOutput);
    st("open", s);
    if (s.ok()) {
      Status cs = f.close();
      st("close", cs);
    }
    std::printf("%s\n", s.ok() ? "done-all" : "fail-all");
  } else if (c == "open_io" || c == "open_input") {
    arm();
    bool io = c == "open_io";
    Status s =
        f.open(indexed_def(), io ? OpenMode::kInputOutput : OpenMode::kInput);
    st("open", s);
    if (s.ok()) {
      Rec r;
      Status rs = f.read_next(r.b);
      st("read_next", rs);
      if (rs.ok()) got(r);
      st("close", f.close());
    }
  } else if (c == "write" || c == "rewrite" || c == "delete" ||
             c == "write_batch" || c == "close") {
    Status s = f.open(indexed_def(), OpenMode::kInputOutput);
    st("open", s);
    if (!s.ok()) return 1;
    if (c == "close") change("", f.write(Rec(300, 0).b), 300, 0);
    arm();
    if (c == "write") {
      for (int i = 100; i < 105; ++i) change("", f.write(Rec(i, 0).b), i, 0);
    } else if (c == "rewrite") {
      for (int i = 0; i < 5; ++i) change("", f.rewrite(Rec(i, 1).b), i, 1);
    } else if (c == "delete") {
      for (int i = 5; i < 10; ++i) change("-del", f.erase(Rec(i, 0).b), i, 0);
    } else if (c == "write_batch") {
      char batch[10 * kLen];
      for (int i = 0; i < 10; ++i)
        std::memcpy(batch + i * kLen, Rec(200 + i, 0).b, kLen);
      size_t written = 0;
      Status bs = f.write_batch(batch, 10, &written);
      st("write_batch", bs);
      for (int i = 0; i < 10; ++i) change("", bs, 200 + i, 0);
    }
    st("close", f.close());
  } else if (c == "read" || c == "read_next" || c == "start") {
    Status s = f.open(indexed_def(), OpenMode::kInput);
    st("open", s);
    if (!s.ok()) return 1;
    arm();
    if (c == "read") {
      for (int i = 0; i < 5; ++i) {
        Rec k(i, 0);
        Status rs = f.read(i % 2 == 0 ? 0 : 2, k.b);
        st("read", rs);
        if (rs.ok()) got(k);
      }
    } else {
      if (c == "start") {
        Rec k(1, 0);  // alternate key 1 at "G0000001"
        st("start", f.start(1, k.b));
      }
      browse(f, kBaseRecords + 2);
    }
    st("close", f.close());
  } else if (c == "seq_replace" || c == "seq_create" || c == "seq_batch") {
    arm();
    Status s = f.open(seq_def(), OpenMode::kOutput);
    st("open", s);
    bool all = s.ok();
    if (s.ok()) {
      if (c == "seq_batch") {
        char batch[kSeqRecords * kLen];
        for (int i = 0; i < kSeqRecords; ++i)
          std::memcpy(batch + i * kLen, Rec(i, 1).b, kLen);
        size_t written = 0;
        Status bs = f.write_batch(batch, kSeqRecords, &written);
        st("write_batch", bs);
        all = all && bs.ok();
      } else {
        for (int i = 0; i < kSeqRecords; ++i) {
          Status ws = f.write(Rec(i, 1).b);
          st("write", ws);
          all = all && ws.ok();
        }
      }
      Status cs = f.close();
      st("close", cs);
      all = all && cs.ok();
    }
    std::printf("%s\n", all ? "done-all" : "fail-all");
  } else if (c == "view_read" || c == "view_replace") {
    // The record-sequential view of the indexed file, which reads its
    // records in prime-key order and may never replace it.
    FileDef view = seq_def();
    view.path_area = area_indexed.data();
    view.path_area_length = area_indexed.size();
    arm();
    bool replace = c == "view_replace";
    Status s = f.open(view, replace ? OpenMode::kOutput : OpenMode::kInput);
    st("open", s);
    if (s.ok() && replace) {
      st("write", f.write(Rec(0, 9).b));
      st("close", f.close());
    } else if (s.ok()) {
      browse(f, kBaseRecords + 2);
      st("close", f.close());
    }
  } else if (c == "seq_read") {
    arm();
    Status s = f.open(seq_def(), OpenMode::kInput);
    st("open", s);
    if (s.ok()) {
      browse(f, kSeqRecords + 2);
      st("close", f.close());
    }
  } else {
    std::fprintf(stderr, "unknown case %s\n", c.c_str());
    return 2;
  }
  long matched = fault_matched(), injected = fault_injected();
  fault_disarm();
  std::printf("calls %ld %ld\n", matched, injected);
  return 0;
}

// ----------------------------------------------------------------- verify

void list_records(File& f) {
  Rec r;
  for (int n = 0; n < 1000; ++n) {
    Status s = f.read_next(r.b);
    if (!s.ok()) {
      if (s != kAtEnd) st("read_next", s);
      return;
    }
    int i, v;
    if (r.parse(&i, &v))
      std::printf("rec %d %d\n", i, v);
    else
      std::printf("torn\n");
  }
}

int verify(const std::string& c) {
  if (is_seq_case(c)) {
    File f;
    Status s = f.open(seq_def(), OpenMode::kInput);
    std::printf("vopen %s\n", text(s).c_str());
    if (s.ok()) {
      list_records(f);
      f.close();
    }
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (std::strstr(e->d_name, ".new-"))
          std::printf("leftover %s\n", e->d_name);
      closedir(d);
    }
    return 0;
  }
  {
    File f;
    Status s = f.open(indexed_def(), OpenMode::kInput);
    std::printf("vopen %s\n", text(s).c_str());
    if (s.ok()) {
      std::printf("check %zu\n", f.check());
      uint64_t n = 0;
      Status cs = f.count(&n);
      if (cs.ok())
        std::printf("count %llu\n", static_cast<unsigned long long>(n));
      else
        st("count", cs);
      list_records(f);
      f.close();
    }
  }
  // Still usable: one more record, in this process. After a failed
  // creation the caller creates the file again.
  File w;
  Status s = w.open(indexed_def(), OpenMode::kInputOutput);
  if (!s.ok() && c == "create") {
    st("vopen_io", s);
    s = w.open(indexed_def(), OpenMode::kOutput);
  }
  st("vopen_io", s);
  Rec k(999, 7);
  if (s.ok()) {
    st("vwrite", w.write(k.b));
    st("vclose", w.close());
  }
  File r;
  s = r.open(indexed_def(), OpenMode::kInput);
  if (s.ok()) s = r.read(0, k.b);
  std::printf("usable %s\n", text(s).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s DIR CASE setup|verify\n"
                 "       %s DIR CASE run CALLS GLOB NTH once|from ERR\n",
                 argv[0], argv[0]);
    return 2;
  }
  dir = argv[1];
  area_indexed = dir + "/T.DAT" + std::string(12, ' ');
  area_seq = dir + "/S.DAT" + std::string(12, ' ');
  std::string c = argv[2], phase = argv[3];
  int rc = 2;
  if (phase == "setup") {
    rc = setup(c);
  } else if (phase == "verify") {
    rc = verify(c);
  } else if (phase == "run" && argc == 9) {
    fault_rule rule{};
    rule.calls = fault_calls_from_names(argv[4]);
    std::snprintf(rule.path, sizeof rule.path, "%s", argv[5]);
    rule.nth = std::strtol(argv[6], nullptr, 10);
    rule.persistent = std::strcmp(argv[7], "from") == 0;
    rule.err = fault_err_from_name(argv[8]);
    if (rule.calls == 0 || rule.err == 0) {
      std::fprintf(stderr, "bad fault %s %s\n", argv[4], argv[8]);
      return 2;
    }
    rc = run(c, rule);
  }
  std::printf("end\n");
  return rc;
}
