// kalvoio copy: a whole data directory moved from one storage to another
// (the local disk to the practice's server when the practice grows, and
// back): every indexed file with its definition and every record, every
// record-sequential file in file order, each copy compared with its source
// before the next file begins.
//
// Records with one value of an alternate key with duplicates come in the
// order they were given, which the storage keeps as each record's place
// among them. Where both storages move whole files, each record goes with
// its identity and places as they are, so every key's order is the
// source's; elsewhere the records are written in prime-key order, which
// gives duplicates the prime key's order, and the comparison of every
// key's order that follows refuses a copy where that is not the source's.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "engine/backup.h"
#include "tools/kalvoio_tool.h"

namespace kalvoio::tool {
namespace {

namespace fs = std::filesystem;
using engine::DataKind;
using engine::DirectoryFile;
using engine::Storage;

const char kHelp[] =
    "usage: kalvoio copy SRC-DIR DEST-DIR [--from-storage S] [--to-storage "
    "S]\n"
    "                    [--sequential NAME:LENGTH]...\n"
    "\n"
    "Copies every data file of the data directory SRC-DIR into DEST-DIR on\n"
    "another storage (or the same): every indexed file with its definition\n"
    "and every record, records with one value of an alternate key with\n"
    "duplicates in their order; every record-sequential file in file order.\n"
    "Each copy is then read back and compared with its source, record by\n"
    "record in the order of every key. On a terminal, standard error shows\n"
    "progress.\n"
    "\n"
    "The source files are held for the whole copy: no program may have one\n"
    "open for writing when it begins (the copy then refuses, naming the\n"
    "file, and copies nothing), and none can open one for writing until it\n"
    "ends; readers go on. DEST-DIR must not hold a file of the same name as\n"
    "one being copied (on the local disk it is made when missing). A copy\n"
    "that fails part-way, or is stopped by Ctrl-C or kill, removes every\n"
    "file it made in DEST-DIR and says so.\n"
    "\n"
    "  --from-storage S  the storage of SRC-DIR\n"
    "  --to-storage S    the storage of DEST-DIR\n"
    "                    S is lmdb (the local disk) or a PostgreSQL\n"
    "                    connection URI; without the option, the storage of\n"
    "                    the run (--storage or KALVOIO_STORAGE)\n";

// A termination signal (Ctrl-C, the end of a terminal session, kill) ends
// the copy as a failure does, so that what it made is removed again.
volatile sig_atomic_t g_signal = 0;
void on_signal(int sig) { g_signal = sig; }

// What the copy of one file found, for the report at the end.
struct Copied {
  std::string name;
  DataKind kind = DataKind::kOther;
  uint64_t records = 0;
  int keys = 0;
  bool whole = false;  // moved whole, with identities and places
};

class DirectoryCopy {
 public:
  DirectoryCopy(const char* cmd, CopyPurpose purpose, Storage* from,
                Storage* to, std::string src, std::string dest)
      : cmd_(cmd),
        purpose_(purpose),
        from_(from),
        to_(to),
        src_(std::move(src)),
        dest_(std::move(dest)),
        bar_(0, ::isatty(STDERR_FILENO) == 1) {}

  int run(const std::vector<engine::SequentialName>& names,
          std::vector<DirectoryFile>* copied);

 private:
  // One source file, held against writers until the copy ends (a backup's
  // indexed source: its snapshot held instead).
  struct Source {
    DirectoryFile entry;
    std::string path, dest_path;
    FileDef def;
    File file;
    uint64_t records = 0;
    File target;  // a restore: the destination's file, held alone
  };

  bool hold(Source& s);
  bool hold_target(Source& s, std::vector<std::string>* in_use);
  bool copy_indexed(Source& s, Copied* c);
  bool copy_whole(Source& s, File& dest);
  bool copy_by_records(Source& s, File& dest);
  friend struct BulkPass;
  bool copy_sequential(Source& s, Copied* c);
  bool create_destination(Source& s, File& dest);
  bool compare_in_key_order(Source& s, File& dest, int key);
  // Was the copy told to stop? Then it fails.
  bool stopped() {
    if (g_signal == 0) return false;
    failed("stopped by signal " + std::to_string(g_signal));
    return true;
  }
  // Records the failure (the first one counts) and returns false.
  bool failed(const std::string& why) {
    if (error_.empty()) error_ = why;
    return false;
  }
  void progress(uint64_t n, const std::string& label) {
    done_ += n;
    bar_.update(done_, false, label.c_str());
  }
  void give_up();

  const char* cmd_;
  CopyPurpose purpose_;
  Storage* from_;
  Storage* to_;
  std::string src_, dest_;
  ProgressBar bar_;
  uint64_t done_ = 0, total_ = 0;
  std::vector<std::unique_ptr<Source>> sources_;
  std::vector<std::string> made_;  // destination files made by this run
  size_t finished_ = 0;            // of those, copied and compared
  bool made_dir_ = false;
  std::string error_;
};

std::string in_dir(const std::string& dir, const std::string& name) {
  return ends_in_separator(dir) ? dir + name : dir + "/" + name;
}

// Is a status one that delivered a record?
bool delivered(Status s) { return s.is_class0(); }

bool DirectoryCopy::hold(Source& s) {
  const std::string& p = s.path;
  FileDef& d = s.def;
  if (s.entry.kind == DataKind::kIndexed) {
    Status st = engine::describe(p.c_str(), &d, from_);
    if (!st.is_class0()) return failed(p + ": " + open_failure(st));
  } else {
    d = FileDef{};
    d.organisation = engine::Organisation::kRecordSequential;
    d.record_length = s.entry.record_length;
  }
  // No record locks: the open allows no writers beside it. A backup lets
  // them go on and reads one snapshot of the file instead.
  const bool snapshot =
      purpose_ == CopyPurpose::kBackup && s.entry.kind == DataKind::kIndexed;
  d.lock_mode = snapshot ? LockMode::kManual : LockMode::kNone;
  d.path_area = p.c_str();
  d.path_area_length = p.size();
  Status st = s.file.open(d, OpenMode::kInput, from_);
  if (st.is_class0() && snapshot) {
    st = s.file.hold_snapshot();
    if (!st.is_class0())
      return failed(p + ": no read snapshot: " + open_failure(st));
  }
  if (st == engine::kFileShared)
    return failed(p +
                  " is open for writing in another program (9/065): close "
                  "it everywhere (end the application on every workstation) "
                  "and " +
                  cmd_ + " again");
  if (!st.is_class0()) return failed(p + ": " + open_failure(st));
  if (s.entry.kind == DataKind::kIndexed) {
    st = s.file.count(&s.records);
    if (!st.is_class0())
      return failed(p + ": record count: " + open_failure(st));
  }
  return true;
}

// A restore's destination file, if it is there, opened alone: the open
// that every other open refuses and that is refused while any other is
// there. Kept until its output open replaces it.
bool DirectoryCopy::hold_target(Source& s, std::vector<std::string>* in_use) {
  const std::string& p = s.dest_path;
  FileDef d = s.def;
  if (s.entry.kind == DataKind::kIndexed) {
    Status st = engine::describe(p.c_str(), &d, to_);
    if (st == engine::kFileNotFound) return true;
    // A record-sequential file of that name, or something the storage
    // cannot read as a file: the output open decides.
    if (!st.is_class0()) d = s.def;
  }
  d.path_area = p.c_str();
  d.path_area_length = p.size();
  d.lock_mode = LockMode::kNone;
  // A record-sequential file has no input-output open: an input open
  // without record locks, refused while a program writes it, holds it
  // against writers (one that reads it makes the output open below fail).
  Status st = s.target.open(d,
                            d.organisation == engine::Organisation::kIndexed
                                ? OpenMode::kInputOutput
                                : OpenMode::kInput,
                            to_);
  if (st.is_class0() || st == engine::kFileNotFound) return true;
  if (st == engine::kFileShared)
    in_use->push_back(p + " is open in another program (9/065)");
  else if (st != engine::kAttributeConflict)
    in_use->push_back(p + ": " + open_failure(st));
  return true;
}

bool DirectoryCopy::create_destination(Source& s, File& dest) {
  const std::string& p = s.dest_path;
  FileDef probe;
  Status st = engine::kFileNotFound;
  if (purpose_ == CopyPurpose::kRestore)
    s.target.close();  // the output open below replaces it
  else
    st = engine::describe(p.c_str(), &probe, to_);
  if (st != engine::kFileNotFound)
    return failed(
        p + " is there already" +
        (st.is_class0() ? std::string() : " (" + open_failure(st) + ")"));
  FileDef d = s.def;
  d.path_area = p.c_str();
  d.path_area_length = p.size();
  d.lock_mode = LockMode::kNone;
  st = dest.open(d, OpenMode::kOutput, to_);
  if (!st.is_class0()) return failed(p + ": " + open_failure(st));
  made_.push_back(p);
  if (s.entry.kind == DataKind::kSequential) return true;
  // Made with its definition; from here on held alone (an input-output
  // open without record locks is exclusive) until it is checked.
  st = dest.close();
  if (st.is_class0()) st = dest.open(d, OpenMode::kInputOutput, to_);
  if (!st.is_class0()) return failed(p + ": " + open_failure(st));
  return true;
}

bool DirectoryCopy::compare_in_key_order(Source& s, File& dest, int key) {
  const uint32_t rl = s.def.record_length;
  std::vector<char> a(rl, '\0'), b(rl, '\0');
  Status sa = s.file.start(key, a.data());
  Status sb = dest.start(key, b.data());
  std::string where =
      s.dest_path + ": in the order of key " + std::to_string(key);
  if (sa != sb)
    return failed(where + ": the copy starts with " + status_text(sb) +
                  ", the source with " + status_text(sa));
  if (sa == engine::kNotFound) return true;  // both empty
  if (!sa.is_class0()) return failed(where + ": start: " + open_failure(sa));
  uint64_t n = 0;
  for (;;) {
    if (stopped()) return false;
    sa = s.file.read_next(a.data());
    sb = dest.read_next(b.data());
    if (sa == engine::kAtEnd && sb == engine::kAtEnd) break;
    if (sa == engine::kAtEnd && delivered(sb))
      return failed(where + ": more records than the source's " +
                    std::to_string(n));
    if (!delivered(sa)) return failed(s.path + ": read: " + open_failure(sa));
    if (!delivered(sb))
      return failed(
          where + ": record " + std::to_string(n + 1) + ": " +
          (sb == engine::kAtEnd ? std::string("missing") : open_failure(sb)));
    if (std::memcmp(a.data(), b.data(), rl) != 0)
      return failed(
          where + ": record " + std::to_string(n + 1) +
          " differs from the source's (prime key " +
          quoted(a.data() + s.def.keys[0].offset, s.def.keys[0].length) + ")");
    if (++n % 4096 == 0) progress(4096, s.entry.name);
  }
  progress(n % 4096, s.entry.name);
  if (n != s.records)
    return failed(where + ": " + std::to_string(n) +
                  " records, the count says " + std::to_string(s.records));
  return true;
}

// A running digest (FNV-1a, 64 bits) of what a copy wrote, against what
// it reads back once the copy is complete.
struct Digest {
  uint64_t h = 14695981039346656037ull;
  uint64_t records = 0;
  void bytes(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 1099511628211ull;
    }
  }
  void add(const char* p, size_t n) {
    bytes(p, n);
    ++records;
  }
  // A record with its identity and its places among duplicates.
  void add(const FileDef& d, const engine::BulkRecord& r) {
    bytes(&r.identity, sizeof r.identity);
    for (int k = 1; k < d.key_count; ++k)
      if (d.keys[k].duplicates) bytes(&r.places[k], sizeof r.places[k]);
    add(r.record, d.record_length);
  }
  bool operator==(const Digest& o) const {
    return h == o.h && records == o.records;
  }
};

// What the export of a source hands to the import of its copy.
struct BulkPass {
  DirectoryCopy* copy;
  const FileDef* def;
  File* dest;  // nullptr: read back, digest only
  const std::string* name;
  Digest digest;
  Status import_failure = engine::kOk;
  bool stopped = false;
};

bool DirectoryCopy::copy_indexed(Source& s, Copied* c) {
  File dest;
  if (!create_destination(s, dest)) return false;
  c->whole = s.file.bulk() && dest.bulk();
  if (!(c->whole ? copy_whole(s, dest) : copy_by_records(s, dest)))
    return false;
  Status st = dest.close();
  if (!st.is_class0())
    return failed(s.dest_path + ": close: " + open_failure(st));
  c->records = s.records;
  c->keys = s.def.key_count;
  return true;
}

// Both storages move whole files: every record goes with its identity and
// its places among duplicates, so the copy has every key's order as the
// source has it, and nothing is rewritten. The copy is then read back
// whole and compared with what was written (records, identities, places),
// counted and checked (every alternate key entry agrees with its record:
// with the places compared, the order of every key is the source's).
bool DirectoryCopy::copy_whole(Source& s, File& dest) {
  const FileDef& d = s.def;
  Status st = dest.import_begin(s.records);
  if (!st.is_class0())
    return failed(s.dest_path + ": write: " + open_failure(st));
  BulkPass pass{this, &d, &dest, &s.entry.name, {}, engine::kOk, false};
  auto each = [](void* ctx, const engine::BulkRecord& r) -> Status {
    auto* p = static_cast<BulkPass*>(ctx);
    if (p->digest.records % 4096 == 0 && p->digest.records > 0) {
      p->copy->progress(4096, *p->name);
      if (p->copy->stopped()) {
        p->stopped = true;
        return engine::kPermanentError;
      }
    }
    p->digest.add(*p->def, r);
    if (p->dest) {
      Status w = p->dest->import_add(&r, 1);
      if (!w.is_class0()) {
        p->import_failure = w;
        return w;
      }
    }
    return engine::kOk;
  };
  st = s.file.export_records(each, &pass);
  if (!st.is_class0() || pass.stopped) {
    dest.import_end(false);
    if (pass.stopped) return false;
    if (pass.import_failure == engine::kDuplicateKey)
      return failed(s.path +
                    ": two records hold one prime key, or one value of a key "
                    "without duplicates, or one place among duplicates: the "
                    "source is not sound (kalvoio check)");
    if (pass.import_failure == Status::class9(engine::kErrDiskFull))
      return failed(s.dest_path +
                    ": write: " + open_failure(pass.import_failure) +
                    " (or an identity or place of the source is beyond what "
                    "that storage numbers)");
    if (!pass.import_failure.is_class0())
      return failed(s.dest_path +
                    ": write: " + open_failure(pass.import_failure));
    if (st == Status::class9(engine::kErrDamaged))
      return failed(s.path +
                    ": a record does not agree with its key entries (9/072): "
                    "the source is not sound (kalvoio verify names the "
                    "fault)");
    return failed(s.path + ": read: " + open_failure(st));
  }
  progress(pass.digest.records % 4096, s.entry.name);
  st = dest.import_end(true);
  if (!st.is_class0())
    return failed(s.dest_path + ": write: " + open_failure(st));
  if (pass.digest.records != s.records)
    return failed(s.path + ": " + std::to_string(pass.digest.records) +
                  " records read, the count says " + std::to_string(s.records));

  // The copy read back, counted and checked.
  BulkPass back{this, &d, nullptr, &s.entry.name, {}, engine::kOk, false};
  st = dest.export_records(each, &back);
  if (back.stopped) return false;
  if (!st.is_class0())
    return failed(s.dest_path + ": read back: " + open_failure(st));
  progress(back.digest.records % 4096, s.entry.name);
  if (!(back.digest == pass.digest))
    return failed(s.dest_path + ": the copy read back (" +
                  std::to_string(back.digest.records) +
                  " records) differs from the source (" +
                  std::to_string(pass.digest.records) + " records)");
  uint64_t count = 0;
  st = dest.count(&count);
  if (!st.is_class0())
    return failed(s.dest_path + ": count: " + open_failure(st));
  if (count != s.records)
    return failed(s.dest_path + ": " + std::to_string(count) +
                  " records, the source has " + std::to_string(s.records));
  std::string first;
  size_t faults = dest.check(
      [](void* ctx, const char* line) {
        auto* f = static_cast<std::string*>(ctx);
        if (f->empty()) *f = line;
      },
      &first);
  if (faults > 0)
    return failed(s.dest_path + ": the copy is not sound: " + first);
  return true;
}

// A storage that does not move whole files: every record written in
// prime-key order, then the copy compared with its source in the order of
// every key. That gives duplicates their order wherever it is the prime
// key's; where it is not, the comparison finds it and the copy fails.
bool DirectoryCopy::copy_by_records(Source& s, File& dest) {
  const FileDef& d = s.def;
  const uint32_t rl = d.record_length;
  // Every record in prime-key order, in batches of about 4 MiB.
  const size_t per_batch = (size_t{4} << 20) / rl + 1;
  std::vector<char> batch(per_batch * rl);
  std::vector<Status> statuses(per_batch);
  size_t filled = 0;
  uint64_t written_total = 0;
  auto flush = [&]() {
    if (filled == 0) return true;
    size_t written = 0;
    Status st =
        dest.write_batch(batch.data(), filled, &written, statuses.data());
    if (!st.is_class0())
      return failed(s.dest_path + ": write: " + open_failure(st));
    if (written != filled) {
      for (size_t i = 0; i < filled; ++i) {
        if (statuses[i] == engine::kDuplicateKey)
          return failed(s.path + ": the record with prime key " +
                        quoted(batch.data() + i * rl + d.keys[0].offset,
                               d.keys[0].length) +
                        " holds a value of a key without duplicates that "
                        "another record holds too: the source is not sound "
                        "(kalvoio check)");
      }
      return failed(s.dest_path + ": not every record was written");
    }
    written_total += written;
    progress(filled, s.entry.name);
    filled = 0;
    return true;
  };
  std::vector<char> low(rl, '\0');
  Status st = s.file.start(0, low.data());
  while (st.is_class0()) {
    if (stopped()) return false;
    char* r = batch.data() + filled * rl;
    st = s.file.read_next(r);
    if (!delivered(st)) break;
    if (++filled == per_batch && !flush()) return false;
  }
  if (st != engine::kAtEnd && st != engine::kNotFound)
    return failed(s.path + ": read: " + open_failure(st));
  if (!flush()) return false;
  if (written_total != s.records)
    return failed(s.path + ": " + std::to_string(written_total) +
                  " records read, the count says " + std::to_string(s.records));

  // The copy against its source: the count, then every record in the
  // order of every key (which is where an order among duplicates shows).
  uint64_t count = 0;
  st = dest.count(&count);
  if (!st.is_class0())
    return failed(s.dest_path + ": count: " + open_failure(st));
  if (count != s.records)
    return failed(s.dest_path + ": " + std::to_string(count) +
                  " records, the source has " + std::to_string(s.records));
  for (int k = 0; k < d.key_count; ++k)
    if (!compare_in_key_order(s, dest, k)) return false;
  return true;
}

bool DirectoryCopy::copy_sequential(Source& s, Copied* c) {
  const uint32_t rl = s.def.record_length;
  std::vector<char> record(rl, '\0');
  File dest;
  if (!create_destination(s, dest)) return false;
  Digest source;
  for (;;) {
    if (stopped()) return false;
    uint32_t length = 0;
    Status st = s.file.read_next(record.data(), &length);
    if (st == engine::kAtEnd) break;
    if (st == engine::kLengthMismatch || (st.is_class0() && length != rl))
      return failed(s.path + ": its length is not a whole number of " +
                    std::to_string(rl) + "-byte records (record " +
                    std::to_string(source.records + 1) +
                    " is short); --sequential names its record length");
    if (!st.is_class0()) return failed(s.path + ": read: " + open_failure(st));
    source.add(record.data(), rl);
    st = dest.write(record.data());
    if (!st.is_class0())
      return failed(s.dest_path + ": write: " + open_failure(st));
    progress(1, s.entry.name);
  }
  // A record-sequential file is put in place whole at the close.
  Status st = dest.close();
  if (!st.is_class0())
    return failed(s.dest_path + ": close: " + open_failure(st));
  FileDef d = s.def;
  d.path_area = s.dest_path.c_str();
  d.path_area_length = s.dest_path.size();
  st = dest.open(d, OpenMode::kInput, to_);
  if (!st.is_class0()) return failed(s.dest_path + ": " + open_failure(st));
  Digest copy;
  for (;;) {
    uint32_t length = 0;
    st = dest.read_next(record.data(), &length);
    if (st == engine::kAtEnd) break;
    if (!st.is_class0() || st == engine::kLengthMismatch || length != rl)
      return failed(s.dest_path + ": read back: " + open_failure(st));
    copy.add(record.data(), rl);
  }
  dest.close();
  if (!(copy == source))
    return failed(s.dest_path + ": the copy read back (" +
                  std::to_string(copy.records) +
                  " records) differs from the source (" +
                  std::to_string(source.records) + " records)");
  s.records = source.records;
  c->records = source.records;
  return true;
}

void DirectoryCopy::give_up() {
  bar_.update(done_, true, "");
  for (auto& s : sources_) {
    s->file.close();
    s->target.close();
  }
  if (purpose_ == CopyPurpose::kRestore) {
    // Nothing is removed: the files replaced before the failing one hold
    // the backup's state, the failing one is emptied or part-written.
    if (made_.empty()) {
      fail(cmd_, "%s; nothing was changed", error_.c_str());
      return;
    }
    const bool part = made_.size() > finished_;
    fail(cmd_,
         "%s; %zu file%s restored%s%s, the others as they were: restore "
         "again",
         error_.c_str(), finished_, finished_ == 1 ? "" : "s", part ? ", " : "",
         part ? (made_.back() + " left empty or part-written").c_str() : "");
    return;
  }
  std::vector<std::string> kept;
  for (const std::string& p : made_) {
    Status st = engine::remove_data_file(p.c_str(), to_);
    if (!st.is_class0()) kept.push_back(p + " (" + open_failure(st) + ")");
  }
  if (made_dir_) {
    std::error_code ec;
    fs::remove(dest_, ec);  // only when empty
  }
  if (made_.empty()) {
    fail(cmd_, "%s; nothing was copied", error_.c_str());
  } else if (kept.empty()) {
    fail(cmd_, "%s; what this %s made in %s (%zu file%s) is removed again",
         error_.c_str(), cmd_, dest_.c_str(), made_.size(),
         made_.size() > 1 ? "s" : "");
  } else {
    fail(cmd_, "%s; the copy is incomplete", error_.c_str());
    for (const std::string& k : kept)
      std::fprintf(stderr,
                   "kalvoio %s: %s is incomplete and could not be removed: "
                   "do not use it\n",
                   cmd_, k.c_str());
  }
}

int DirectoryCopy::run(const std::vector<engine::SequentialName>& names,
                       std::vector<DirectoryFile>* copied) {
  std::vector<DirectoryFile> files, there;
  std::string error;
  if (!engine::list_data_files(src_, from_, names, &files, &error))
    return fail(cmd_, "%s; nothing was copied", error.c_str());
  std::vector<DirectoryFile> skipped;
  for (const DirectoryFile& f : files) {
    if (f.kind == DataKind::kOther) {
      skipped.push_back(f);
      continue;
    }
    auto s = std::make_unique<Source>();
    s->entry = f;
    s->path = in_dir(src_, f.name);
    s->dest_path = in_dir(dest_, f.name);
    for (const std::string* p : {&s->path, &s->dest_path}) {
      if (p->size() > engine::kMaxPathLength)
        return fail(cmd_, "%s: the path is longer than %zu characters",
                    p->c_str(), engine::kMaxPathLength);
    }
    sources_.push_back(std::move(s));
  }
  if (sources_.empty())
    return fail(cmd_, "%s holds no data files (%s); nothing was copied",
                src_.c_str(), engine::storage_kind(from_));

  // The destination: made when it is a missing directory, and holding no
  // file of a name to be copied.
  if (engine::storage_capabilities(to_).files_on_this_disk) {
    std::error_code ec;
    if (!fs::exists(dest_, ec)) {
      made_dir_ = fs::create_directories(dest_, ec);
      if (ec) return fail(cmd_, "%s: %s", dest_.c_str(), ec.message().c_str());
    } else if (!fs::is_directory(dest_, ec)) {
      return fail(cmd_, "%s is not a directory", dest_.c_str());
    }
  } else {
    // A server creates files only in a directory it knows: made there
    // (and kept, as `kalvoio mkdir` would, when the copy fails).
    std::string why;
    Status s = engine::make_directory(dest_.c_str(), &why, to_);
    if (!s.ok())
      return fail(cmd_, "%s (%s); nothing was copied", why.c_str(),
                  status_text(s).c_str());
  }
  if (!engine::list_data_files(dest_, to_, names, &there, &error))
    return fail(cmd_, "%s; nothing was copied", error.c_str());
  std::vector<std::string> clashes;
  for (const auto& s : sources_) {
    for (const DirectoryFile& t : there)
      if (t.name == s->entry.name && purpose_ != CopyPurpose::kRestore)
        clashes.push_back(s->dest_path);
  }
  if (!clashes.empty()) {
    for (const std::string& c : clashes)
      std::fprintf(stderr, "kalvoio %s: %s is there already\n", cmd_,
                   c.c_str());
    if (made_dir_) fs::remove(dest_);
    return fail(cmd_,
                "DEST-DIR holds %zu of the files to be copied; nothing was "
                "copied (copy into an empty directory)",
                clashes.size());
  }

  // Every source held before anything is written: one that a program has
  // open for writing stops the copy here.
  for (auto& s : sources_) {
    if (stopped() || !hold(*s)) {
      give_up();
      return kExitFailed;
    }
    // Indexed: the records written, then read back (moved whole) or
    // compared in the order of every key.
    const uint64_t passes =
        s->file.bulk() ? 2 : 1 + static_cast<uint64_t>(s->def.key_count);
    total_ += s->entry.kind == DataKind::kIndexed ? s->records * passes : 0;
  }
  bar_.set_total(total_);

  // A restore: every file it replaces held alone before the first is
  // changed; one that a program has open stops it here.
  if (purpose_ == CopyPurpose::kRestore) {
    std::vector<std::string> in_use;
    for (auto& s : sources_) hold_target(*s, &in_use);
    if (!in_use.empty()) {
      for (const std::string& u : in_use)
        std::fprintf(stderr, "kalvoio %s: %s\n", cmd_, u.c_str());
      failed(std::to_string(in_use.size()) + " file" +
             (in_use.size() > 1 ? "s" : "") + " of " + dest_ +
             " in use (close them everywhere first)");
      give_up();
      return kExitFailed;
    }
  }

  std::vector<Copied> done;
  for (auto& s : sources_) {
    Copied c;
    c.name = s->entry.name;
    c.kind = s->entry.kind;
    bool ok = s->entry.kind == DataKind::kIndexed ? copy_indexed(*s, &c)
                                                  : copy_sequential(*s, &c);
    if (!ok) {
      give_up();
      return kExitFailed;
    }
    ++finished_;
    done.push_back(c);
  }
  bar_.update(total_, true, "");
  for (auto& s : sources_) s->file.close();
  if (copied) {
    for (auto& s : sources_) {
      DirectoryFile f = s->entry;
      f.records = s->records;
      f.record_length = s->def.record_length;
      f.key_count = s->entry.kind == DataKind::kIndexed ? s->def.key_count : 0;
      f.bytes = f.records * f.record_length;
      copied->push_back(std::move(f));
    }
  }
  auto print_skipped = [&] {
    for (const DirectoryFile& f : skipped)
      std::printf(
          "  %-16s not copied: not a data file of the engine (--sequential "
          "NAME:LENGTH names a record-sequential one)\n",
          f.name.c_str());
  };
  if (purpose_ != CopyPurpose::kCopy) {
    print_skipped();
    return kExitOk;
  }

  uint64_t records = 0;
  for (const Copied& c : done) {
    std::printf("  %-16s %-10s %10llu records", c.name.c_str(),
                c.kind == DataKind::kIndexed ? "indexed" : "sequential",
                static_cast<unsigned long long>(c.records));
    if (c.kind == DataKind::kIndexed && c.whole)
      std::printf(
          " with their identities and places, read back and checked (%d "
          "key%s)",
          c.keys, c.keys > 1 ? "s" : "");
    else if (c.kind == DataKind::kIndexed)
      std::printf(", compared in the order of %d key%s", c.keys,
                  c.keys > 1 ? "s" : "");
    std::printf("\n");
    records += c.records;
  }
  print_skipped();
  std::printf("copied %zu files (%llu records) from %s (%s) to %s (%s)\n",
              done.size(), static_cast<unsigned long long>(records),
              src_.c_str(), engine::storage_kind(from_), dest_.c_str(),
              engine::storage_kind(to_));
  return kExitOk;
}

// The storage an option names (nullptr: the run's own). False after a
// usage message that never shows the value (a URI may hold a password).
bool storage_option(const Args& args, const char* option, Storage** out,
                    int* exit_code) {
  const std::string* v = args.value(option);
  Status failure = engine::kOk;
  *out = engine::storage_named(v ? v->c_str() : nullptr, &failure);
  if (*out != nullptr) return true;
  if (v)
    *exit_code = usage_error("copy",
                             "--%s names no storage this build has (9/078): "
                             "it takes lmdb or a postgresql:// connection URI",
                             option);
  else
    *exit_code =
        fail("copy", "the run's storage: %s", open_failure(failure).c_str());
  return false;
}

// The directory's name as a storage of `kind` knows it: absolute, without
// "." and "..".
std::string normal(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec);
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && ends_in_separator(s)) s.pop_back();
  return s;
}

}  // namespace

int cmd_copy(int argc, char** argv) {
  const char* cmd = "copy";
  Args args;
  std::string error;
  if (!args.parse(
          argc, argv,
          {{"from-storage", true}, {"to-storage", true}, {"sequential", true}},
          &error))
    return usage_error(cmd, "%s", error.c_str());
  if (args.help())
    return show_help(std::string(kHelp).append(kSequentialOption).c_str());
  if (args.positional().size() != 2)
    return usage_error(cmd, "expects SRC-DIR and DEST-DIR");
  for (const std::string& p : args.positional()) {
    if (int rc = check_path(cmd, p)) return rc;
  }
  int exit_code = 0;
  std::vector<engine::SequentialName> names;
  if (!sequential_names(cmd, args, &names, &exit_code)) return exit_code;
  Storage* from = nullptr;
  Storage* to = nullptr;
  if (!storage_option(args, "from-storage", &from, &exit_code) ||
      !storage_option(args, "to-storage", &to, &exit_code))
    return exit_code;
  const std::string& src = args.positional()[0];
  const std::string& dest = args.positional()[1];
  if (from == to && normal(src) == normal(dest))
    return usage_error(cmd, "SRC-DIR and DEST-DIR are one directory");
  return copy_directory(cmd, CopyPurpose::kCopy, from, to, src, dest, names,
                        nullptr);
}

int copy_directory(const char* cmd, CopyPurpose purpose, Storage* from,
                   Storage* to, const std::string& src, const std::string& dest,
                   const std::vector<engine::SequentialName>& names,
                   std::vector<DirectoryFile>* copied) {
#ifdef _WIN32
  // Ctrl-C and Ctrl-Break in the console.
  for (int sig : {SIGINT, SIGBREAK, SIGTERM}) ::signal(sig, on_signal);
#else
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
#endif
  DirectoryCopy copy(cmd, purpose, from, to, src, dest);
  return copy.run(names, copied);
}

}  // namespace kalvoio::tool
