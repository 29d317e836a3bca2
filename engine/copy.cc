// A whole data directory copied from one storage to another (copy.h).
//
// Its divisions, in order:
//   words        the messages' words (a failed step, a key's bytes)
//   DirectoryCopy one run: its sources and what it made
//   holds        every source held against writers (a backup's indexed
//                source: its snapshot); a restore's targets held alone
//   destination  each file made (marked incomplete where the storage
//                keeps the mark), the comparison in the order of a key
//   indexed      moved whole (identities and places) and read back, or
//                written by records and compared in every key's order
//   sequential   in file order, read back and compared
//   giving up    what the run made removed (a restore's kept), the lines
//                that say so
//   run          listing, clashes, holds, the files, then every file made
//                the practice's: marks cleared, the work directory of a
//                copy onto this disk's files put in place
#include "engine/copy.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "engine/backup_storage.h"
#include "engine/file.h"
#include "engine/fresh_name.h"
#include "engine/platform.h"
#include "engine/quoted.h"
#include "engine/storage.h"
#include "engine/test_pause.h"

namespace kalvoio::engine {
namespace {

namespace fs = std::filesystem;

// ------------------------------------------------------------------- words

// The name of what the copy is for, in its messages.
const char* purpose_word(CopyPurpose p) {
  switch (p) {
    case CopyPurpose::kCopy:
      return "copy";
    case CopyPurpose::kBackup:
      return "backup";
    case CopyPurpose::kRestore:
      return "restore";
  }
  return "copy";
}

// "the file does not exist (35)", for messages about a failed step.
std::string open_failure(Status s) {
  return std::string(meaning(s)) + " (" + to_string(s) + ")";
}

bool ends_in_separator(const std::string& path) {
  if (path.empty()) return false;
#ifdef _WIN32
  if (path.back() == '\\') return true;
#endif
  return path.back() == '/';
}

// ----------------------------------------------------------- DirectoryCopy

class DirectoryCopy {
 public:
  DirectoryCopy(const CopyOptions& options, Storage* from, Storage* to,
                std::string src, std::string dest, CopyResult* result)
      : cmd_(purpose_word(options.purpose)),
        purpose_(options.purpose),
        options_(options),
        from_(from),
        to_(to),
        src_(std::move(src)),
        dest_(std::move(dest)),
        result_(result) {}

  bool run();

 private:
  // One source file, held against writers until the copy ends (a backup's
  // indexed source: its snapshot held instead).
  struct Source {
    DirectoryFile entry;
    std::string path, dest_path;
    // Where the copy is made: dest_path, or the same name in the work
    // directory of a copy onto this disk's files (put in place at the end).
    std::string made_path;
    FileDef def;
    File file;
    uint64_t records = 0;
    File target;  // a restore: the destination's file, held alone
  };

  bool hold(Source& s);
  bool hold_target(Source& s, std::vector<std::string>* in_use);
  bool copy_indexed(Source& s, CopiedFile* c);
  bool copy_whole(Source& s, File& dest);
  bool copy_by_records(Source& s, File& dest);
  friend struct BulkPass;
  bool copy_sequential(Source& s, CopiedFile* c);
  bool create_destination(Source& s, File& dest);
  bool compare_in_key_order(Source& s, File& dest, int key);
  bool count_matches(Source& s, File& dest);
  // Was the copy told to stop? Then it fails.
  bool stopped() {
    int sig = options_.stop.asked ? options_.stop.asked(options_.stop.ctx) : 0;
    if (sig == 0) return false;
    failed("stopped by signal " + std::to_string(sig));
    return true;
  }
  // Records the failure (the first one counts) and returns false.
  bool failed(const std::string& why) {
    if (error_.empty()) error_ = why;
    return false;
  }
  void progress(uint64_t n, const std::string& label) {
    done_ += n;
    if (options_.progress.report)
      options_.progress.report(options_.progress.ctx, label.c_str(), done_,
                               total_);
  }
  // Says what went wrong and gives up: returns false.
  bool give_up();
  // One line of what went wrong.
  bool say(std::string line) {
    result_->messages.push_back(std::move(line));
    return false;
  }

  const char* cmd_;
  CopyPurpose purpose_;
  const CopyOptions& options_;
  Storage* from_;
  Storage* to_;
  std::string src_, dest_;
  CopyResult* result_;
  uint64_t done_ = 0, total_ = 0;
  std::vector<std::unique_ptr<Source>> sources_;
  // The work directory of a copy onto this disk's files ("" when there is
  // none): every file is made in it and put in place, under its name in
  // the destination, only once all are copied and checked.
  bool begin_work();
  bool mark_complete();
  bool put_in_place();
  std::string work_;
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

// ------------------------------------------------------------------- holds

bool DirectoryCopy::hold(Source& s) {
  const std::string& p = s.path;
  FileDef& d = s.def;
  if (s.entry.kind == DataKind::kIndexed) {
    Status st = describe(p.c_str(), &d, from_);
    if (!st.is_class0()) return failed(p + ": " + open_failure(st));
  } else {
    d = FileDef{};
    d.organisation = Organisation::kRecordSequential;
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
  if (st == kFileShared)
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
    Status st = describe(p.c_str(), &d, to_);
    if (st == kFileNotFound) return true;
    // A record-sequential file of that name, or something the storage
    // cannot read as a file: the output open decides.
    if (!st.is_class0()) d = s.def;
  }
  d.path_area = p.c_str();
  d.path_area_length = p.size();
  d.lock_mode = LockMode::kNone;
  // An incomplete file (a restore that was stopped) is held and replaced
  // as any other.
  s.target.set_for_copy(true);
  // A record-sequential file has no input-output open: an input open
  // without record locks, refused while a program writes it, holds it
  // against writers (one that reads it makes the output open below fail).
  Status st = s.target.open(d,
                            d.organisation == Organisation::kIndexed
                                ? OpenMode::kInputOutput
                                : OpenMode::kInput,
                            to_);
  if (st.is_class0() || st == kFileNotFound) return true;
  if (st == kFileShared)
    in_use->push_back(p + " is open in another program (9/065)");
  else if (st != kAttributeConflict)
    in_use->push_back(p + ": " + open_failure(st));
  return true;
}

// ------------------------------------------------------------- destination

bool DirectoryCopy::create_destination(Source& s, File& dest) {
  const std::string& p = s.dest_path;
  FileDef probe;
  Status st = kFileNotFound;
  if (purpose_ == CopyPurpose::kRestore)
    s.target.close();  // the output open below replaces it
  else
    st = describe(p.c_str(), &probe, to_);
  if (st != kFileNotFound)
    return failed(
        p + " is there already" +
        (st.is_class0() ? std::string() : " (" + open_failure(st) + ")"));
  FileDef d = s.def;
  d.path_area = s.made_path.c_str();
  d.path_area_length = s.made_path.size();
  d.lock_mode = LockMode::kNone;
  // Made marked incomplete where the storage keeps such a mark, and not a
  // file of the practice until the mark is cleared after the last check.
  dest.set_for_copy(true);
  test_pause("copy-file");
  st = dest.open(d, OpenMode::kOutput, to_);
  if (!st.is_class0()) return failed(p + ": " + open_failure(st));
  made_.push_back(s.made_path);
  if (s.entry.kind == DataKind::kSequential) return true;
  // Made with its definition; from here on held alone (an input-output
  // open without record locks is exclusive) until it is checked.
  st = dest.close();
  if (st.is_class0()) st = dest.open(d, OpenMode::kInputOutput, to_);
  if (!st.is_class0()) return failed(p + ": " + open_failure(st));
  return true;
}

// The copy holds as many records as its source.
bool DirectoryCopy::count_matches(Source& s, File& dest) {
  uint64_t count = 0;
  const Status st = dest.count(&count);
  if (!st.is_class0())
    return failed(s.dest_path + ": count: " + open_failure(st));
  if (count != s.records)
    return failed(s.dest_path + ": " + std::to_string(count) +
                  " records, the source has " + std::to_string(s.records));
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
    return failed(where + ": the copy starts with " + to_string(sb) +
                  ", the source with " + to_string(sa));
  if (sa == kNotFound) return true;  // both empty
  if (!sa.is_class0()) return failed(where + ": start: " + open_failure(sa));
  uint64_t n = 0;
  for (;;) {
    if (stopped()) return false;
    sa = s.file.read_next(a.data());
    sb = dest.read_next(b.data());
    if (sa == kAtEnd && sb == kAtEnd) break;
    if (sa == kAtEnd && delivered(sb))
      return failed(where + ": more records than the source's " +
                    std::to_string(n));
    if (!delivered(sa)) return failed(s.path + ": read: " + open_failure(sa));
    if (!delivered(sb))
      return failed(where + ": record " + std::to_string(n + 1) + ": " +
                    (sb == kAtEnd ? std::string("missing") : open_failure(sb)));
    if (std::memcmp(a.data(), b.data(), rl) != 0)
      return failed(
          where + ": record " + std::to_string(n + 1) +
          " differs from the source's (prime key " +
          quoted_bytes(a.data() + s.def.keys[0].offset, s.def.keys[0].length) +
          ")");
    if (++n % 4096 == 0) progress(4096, s.entry.name);
  }
  progress(n % 4096, s.entry.name);
  if (n != s.records)
    return failed(where + ": " + std::to_string(n) +
                  " records, the count says " + std::to_string(s.records));
  return true;
}

// ----------------------------------------------------------------- indexed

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
  void add(const FileDef& d, const BulkRecord& r) {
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
  Status import_failure = kOk;
  bool stopped = false;
};

bool DirectoryCopy::copy_indexed(Source& s, CopiedFile* c) {
  File dest;
  if (!create_destination(s, dest)) return false;
  c->whole = s.file.bulk() && dest.bulk();
  if (!(c->whole ? copy_whole(s, dest) : copy_by_records(s, dest)))
    return false;
  test_pause("copy-check");
  Status st = kOk;
  if (purpose_ == CopyPurpose::kRestore) st = dest.mark_complete();
  if (!st.is_class0())
    return failed(s.dest_path + ": complete: " + open_failure(st));
  st = dest.close();
  if (!st.is_class0())
    return failed(s.dest_path + ": close: " + open_failure(st));
  c->records = s.records;
  c->key_count = s.def.key_count;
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
  BulkPass pass{this, &d, &dest, &s.entry.name, {}, kOk, false};
  auto each = [](void* ctx, const BulkRecord& r) -> Status {
    auto* p = static_cast<BulkPass*>(ctx);
    if (p->digest.records % 4096 == 0 && p->digest.records > 0) {
      test_pause(p->dest ? "copy-records" : "copy-order");
      p->copy->progress(4096, *p->name);
      if (p->copy->stopped()) {
        p->stopped = true;
        return kPermanentError;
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
    return kOk;
  };
  st = s.file.export_records(each, &pass);
  if (!st.is_class0() || pass.stopped) {
    dest.import_end(false);
    if (pass.stopped) return false;
    if (pass.import_failure == kDuplicateKey)
      return failed(s.path +
                    ": two records hold one prime key, or one value of a key "
                    "without duplicates, or one place among duplicates: the "
                    "source is not sound (kalvoio check)");
    if (pass.import_failure == Status::class9(kErrDiskFull))
      return failed(s.dest_path +
                    ": write: " + open_failure(pass.import_failure) +
                    " (or an identity or place of the source is beyond what "
                    "that storage numbers)");
    if (!pass.import_failure.is_class0())
      return failed(s.dest_path +
                    ": write: " + open_failure(pass.import_failure));
    if (st == Status::class9(kErrDamaged))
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
  test_pause("copy-order");
  BulkPass back{this, &d, nullptr, &s.entry.name, {}, kOk, false};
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
  if (!count_matches(s, dest)) return false;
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
        if (statuses[i] == kDuplicateKey)
          return failed(s.path + ": the record with prime key " +
                        quoted_bytes(batch.data() + i * rl + d.keys[0].offset,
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
    test_pause("copy-records");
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
  if (st != kAtEnd && st != kNotFound)
    return failed(s.path + ": read: " + open_failure(st));
  if (!flush()) return false;
  if (written_total != s.records)
    return failed(s.path + ": " + std::to_string(written_total) +
                  " records read, the count says " + std::to_string(s.records));

  // The copy against its source: the count, then every record in the
  // order of every key (which is where an order among duplicates shows).
  if (!count_matches(s, dest)) return false;
  test_pause("copy-order");
  for (int k = 0; k < d.key_count; ++k)
    if (!compare_in_key_order(s, dest, k)) return false;
  return true;
}

// -------------------------------------------------------------- sequential

bool DirectoryCopy::copy_sequential(Source& s, CopiedFile* c) {
  const uint32_t rl = s.def.record_length;
  std::vector<char> record(rl, '\0');
  File dest;
  if (!create_destination(s, dest)) return false;
  Digest source;
  for (;;) {
    if (stopped()) return false;
    uint32_t length = 0;
    Status st = s.file.read_next(record.data(), &length);
    if (st == kAtEnd) break;
    if (st == kLengthMismatch || (st.is_class0() && length != rl))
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
    if (source.records % 4096 == 0) test_pause("copy-records");
  }
  // A record-sequential file is put in place whole at the close.
  Status st = dest.close();
  if (!st.is_class0())
    return failed(s.dest_path + ": close: " + open_failure(st));
  test_pause("copy-order");
  FileDef d = s.def;
  d.path_area = s.made_path.c_str();
  d.path_area_length = s.made_path.size();
  st = dest.open(d, OpenMode::kInput, to_);
  if (!st.is_class0()) return failed(s.dest_path + ": " + open_failure(st));
  Digest copy;
  for (;;) {
    uint32_t length = 0;
    st = dest.read_next(record.data(), &length);
    if (st == kAtEnd) break;
    if (!st.is_class0() || st == kLengthMismatch || length != rl)
      return failed(s.dest_path + ": read back: " + open_failure(st));
    copy.add(record.data(), rl);
  }
  if (!(copy == source))
    return failed(s.dest_path + ": the copy read back (" +
                  std::to_string(copy.records) +
                  " records) differs from the source (" +
                  std::to_string(source.records) + " records)");
  test_pause("copy-check");
  st = purpose_ == CopyPurpose::kRestore ? dest.mark_complete() : kOk;
  if (!st.is_class0())
    return failed(s.dest_path + ": complete: " + open_failure(st));
  dest.close();
  s.records = source.records;
  c->records = source.records;
  return true;
}

// --------------------------------------------------------------- giving up

bool DirectoryCopy::give_up() {
  for (auto& s : sources_) {
    s->file.close();
    s->target.close();
  }
  if (purpose_ == CopyPurpose::kRestore) {
    // Nothing is removed: the files replaced before the failing one hold
    // the backup's state, the failing one is left incomplete (refused by
    // every open until a restore replaces it or it is removed).
    if (made_.empty()) return say(error_ + "; nothing was changed");
    const bool part = made_.size() > finished_;
    return say(
        error_ + "; " + std::to_string(finished_) + " file" +
        (finished_ == 1 ? "" : "s") + " restored" +
        (part ? ", " + made_.back() + " left incomplete" : std::string()) +
        ", the others as they were: restore again");
  }
  std::vector<std::string> kept;
  if (!work_.empty()) {
    // Nobody else knows the work directory's files: they go with it.
    std::error_code ec;
    fs::remove_all(work_, ec);
    if (ec) kept.push_back(work_ + " (" + ec.message() + ")");
  } else {
    for (const std::string& p : made_) {
      Status st = remove_data_file(p.c_str(), to_);
      if (!st.is_class0()) kept.push_back(p + " (" + open_failure(st) + ")");
    }
  }
  if (made_dir_) {
    std::error_code ec;
    fs::remove(dest_, ec);  // only when empty
  }
  if (made_.empty()) return say(error_ + "; nothing was copied");
  if (kept.empty())
    return say(error_ + "; what this " + cmd_ + " made in " + dest_ + " (" +
               std::to_string(made_.size()) + " file" +
               (made_.size() > 1 ? "s" : "") + ") is removed again");
  say(error_ + "; the copy is incomplete");
  for (const std::string& k : kept)
    say(k + " is incomplete and could not be removed: do not use it");
  return false;
}

// --------------------------------------------------------------------- run

bool DirectoryCopy::run() {
  std::vector<DirectoryFile> files, there;
  std::string error;
  const std::vector<SequentialName>& names = options_.sequential;
  if (!list_data_files(src_, from_, names, &files, &error))
    return say(error + "; nothing was copied");
  for (const DirectoryFile& f : files) {
    if (f.kind == DataKind::kOther) {
      result_->skipped.push_back(f);
      continue;
    }
    auto s = std::make_unique<Source>();
    s->entry = f;
    s->path = in_dir(src_, f.name);
    s->dest_path = in_dir(dest_, f.name);
    s->made_path = s->dest_path;
    for (const std::string* p : {&s->path, &s->dest_path}) {
      if (p->size() > kMaxPathLength)
        return say(*p + ": the path is longer than " +
                   std::to_string(kMaxPathLength) + " characters");
    }
    sources_.push_back(std::move(s));
  }
  if (sources_.empty())
    return say(src_ + " holds no data files (" + storage_kind(from_) +
               "); nothing was copied");

  // The destination: made when it is a missing directory, and holding no
  // file of a name to be copied.
  if (storage_capabilities(to_).files_on_this_disk) {
    std::error_code ec;
    if (!fs::exists(dest_, ec)) {
      made_dir_ = fs::create_directories(dest_, ec);
      if (ec) return say(dest_ + ": " + ec.message());
    } else if (!fs::is_directory(dest_, ec)) {
      return say(dest_ + " is not a directory");
    }
  } else {
    // A server creates files only in a directory it knows: made there
    // (and kept, as `kalvoio mkdir` would, when the copy fails).
    std::string why;
    Status s = make_directory(dest_.c_str(), &why, to_);
    if (!s.ok())
      return say(why + " (" + to_string(s) + "); nothing was copied");
  }
  if (!list_data_files(dest_, to_, names, &there, &error))
    return say(error + "; nothing was copied");
  size_t clashes = 0;
  for (const auto& s : sources_) {
    for (const DirectoryFile& t : there)
      if (t.name == s->entry.name && purpose_ != CopyPurpose::kRestore) {
        // What a killed copy left says so.
        FileDef probe;
        const bool incomplete = describe(s->dest_path.c_str(), &probe, to_) ==
                                Status::class9(kErrIncomplete);
        say(s->dest_path + " is there already" +
            (incomplete
                 ? " (" + open_failure(Status::class9(kErrIncomplete)) + ")"
                 : std::string()));
        ++clashes;
      }
  }
  if (clashes) {
    if (made_dir_) {
      std::error_code ec;
      fs::remove(dest_, ec);
    }
    return say("DEST-DIR holds " + std::to_string(clashes) +
               " of the files to be copied; nothing was copied (copy into an "
               "empty directory)");
  }

  // Onto this disk's files, every copy is made in a work directory of the
  // destination, which no listing takes for data files, and put in place
  // only when all are copied and checked: a copy that is killed leaves no
  // file that looks like one of the practice's. Where the system renames
  // no file that is open (Windows), every open of them is closed before
  // they are put in place, the storage's of their last close with it, and
  // nobody else opens them: no listing takes the directory for data files,
  // and it is named for this process.
  if (purpose_ == CopyPurpose::kCopy &&
      storage_capabilities(to_).files_on_this_disk && !begin_work())
    return give_up();

  // Every source held before anything is written: one that a program has
  // open for writing stops the copy here.
  for (auto& s : sources_) {
    if (stopped() || !hold(*s)) return give_up();
    // Indexed: the records written, then read back (moved whole) or
    // compared in the order of every key.
    const uint64_t passes =
        s->file.bulk() ? 2 : 1 + static_cast<uint64_t>(s->def.key_count);
    total_ += s->entry.kind == DataKind::kIndexed ? s->records * passes : 0;
  }

  // A restore: every file it replaces held alone before the first is
  // changed; one that a program has open stops it here.
  if (purpose_ == CopyPurpose::kRestore) {
    std::vector<std::string> in_use;
    for (auto& s : sources_) hold_target(*s, &in_use);
    if (!in_use.empty()) {
      for (const std::string& u : in_use) say(u);
      failed(std::to_string(in_use.size()) + " file" +
             (in_use.size() > 1 ? "s" : "") + " of " + dest_ +
             " in use (close them everywhere first)");
      return give_up();
    }
  }

  for (auto& s : sources_) {
    CopiedFile c;
    c.name = s->entry.name;
    c.kind = s->entry.kind;
    bool ok = s->entry.kind == DataKind::kIndexed ? copy_indexed(*s, &c)
                                                  : copy_sequential(*s, &c);
    if (!ok) return give_up();
    ++finished_;
    c.records = s->records;
    c.record_length = s->def.record_length;
    c.key_count = s->entry.kind == DataKind::kIndexed ? s->def.key_count : 0;
    c.bytes = c.records * c.record_length;
    result_->records += c.records;
    result_->files.push_back(std::move(c));
  }
  for (auto& s : sources_) s->file.close();
  return mark_complete() && put_in_place();
}

// A copy's files become the practice's together, once every one is
// copied and checked (a restore's each after its own check, as it
// replaces them in turn): each open again, its mark cleared.
bool DirectoryCopy::mark_complete() {
  if (purpose_ == CopyPurpose::kRestore) return true;
  for (auto& s : sources_) {
    test_pause("copy-place");
    FileDef d = s->def;
    d.path_area = s->made_path.c_str();
    d.path_area_length = s->made_path.size();
    d.lock_mode = LockMode::kNone;
    File f;
    f.set_for_copy(true);
    Status st = f.open(d, OpenMode::kInput, to_);
    if (st.is_class0()) st = f.mark_complete();
    f.close();
    if (!st.is_class0()) {
      failed(s->dest_path + ": complete: " + open_failure(st));
      return give_up();
    }
  }
  return true;
}

bool DirectoryCopy::begin_work() {
  platform::Directory dir;
  platform::Err err = platform::Err::kNone;
  std::string made;
  const bool ok =
      platform::open_directory(dest_.c_str(), &dir, &err) &&
      make_fresh_directory_in(
          dir, ".kalvoio-copy-" + std::to_string(platform::process_id()), &made,
          &err);
  const std::string work = dir.path + made;
  platform::close_directory(&dir);
  if (!ok)
    return failed(dest_ +
                  ": no work directory can be made there: " + err_words(err));
  work_ = work;
  clear_leftover_work(dest_, ".kalvoio-copy-", work_);
  for (auto& s : sources_) {
    s->made_path = work_ + "/" + s->entry.name;
    if (s->made_path.size() > kMaxPathLength)
      return failed(s->made_path + ": the path is longer than " +
                    std::to_string(kMaxPathLength) + " characters");
  }
  return true;
}

// Every file of the work directory, copied and checked, into place under
// its name in the destination, each in one step: the data file, then what
// the storage keeps beside it (its lock file, which this process's
// storage has open, goes with it, so that every later open shares it).
bool DirectoryCopy::put_in_place() {
  if (work_.empty()) return true;
  platform::Directory from, to;
  platform::Err err = platform::Err::kNone;
  if (!platform::open_directory(work_.c_str(), &from, &err) ||
      !platform::open_directory(dest_.c_str(), &to, &err)) {
    platform::close_directory(&from);
    failed(dest_ + ": cannot be opened: " + err_words(err));
    return give_up();
  }
  size_t placed = 0;
  for (auto& s : sources_) {
    test_pause("copy-place");
    const std::string& name = s->entry.name;
    // Nothing is put in place over anything that has the name meanwhile,
    // the file's or a companion's (a link that leads nowhere included).
    std::string there;
    for (const char* tail : {"", kLockCompanion, kHintCompanion}) {
      std::error_code ec;
      if (there.empty() && fs::symlink_status(s->dest_path + tail, ec).type() !=
                               fs::file_type::not_found)
        there = s->dest_path + tail;
    }
    if (!there.empty()) {
      failed(there + " is there already");
      break;
    }
    if (!platform::replace_in(from, name.c_str(), to, name.c_str(), &err)) {
      failed(s->dest_path + ": cannot be put in place: " + err_words(err));
      break;
    }
    for (const char* companion : {kLockCompanion, kHintCompanion}) {
      const std::string c = name + companion;
      if (platform::probe((work_ + "/" + c).c_str()) ==
          platform::PathKind::kFile)
        platform::replace_in(from, c.c_str(), to, c.c_str());
    }
    ++placed;
  }
  platform::close_directory(&from);
  platform::close_directory(&to);
  if (placed == sources_.size()) {
    std::error_code ec;
    fs::remove_all(work_, ec);
    return true;
  }
  // The files put in place are whole and checked; the others go.
  made_.erase(made_.begin(), made_.begin() + static_cast<long>(placed));
  return give_up();
}

}  // namespace

bool copy_directory(Storage* from, Storage* to, const std::string& src,
                    const std::string& dest, const CopyOptions& options,
                    CopyResult* result) {
  *result = CopyResult{};
  DirectoryCopy copy(options, from, to, src, dest, result);
  return copy.run();
}

}  // namespace kalvoio::engine
