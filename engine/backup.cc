// Backup, verification and restore of a data directory (backup.h): the
// protocol, the same for every storage. A storage whose files are files of
// this disk gives its own mechanisms (backup_storage.h: a snapshot copy of
// one indexed file, the holds); any other is backed up and restored
// through opens of its files, by a copy (copy.h).
//
// Its divisions, in order:
//   listing      the files of a directory with their paths; the refusal
//                of a directory that holds no data file
//   progress     the callback's units, reported every few thousand
//   plain copies a record-sequential or other file copied as it is
//   verification a file checked: indexed by an open and its check,
//                record-sequential by its length (or read through)
//   backup       the work directory and putting copies in place
//                (begin_backup, finish_backup); a backup by a copy; a
//                backup from the files, with the consistent backup's holds
//   verify       verify_directory
//   restore      by a copy; from the files, each replacing its namesake
//   listing      list_data_files, remove_data_file
#include "engine/backup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "engine/backup_storage.h"
#include "engine/copy.h"
#include "engine/file.h"
#include "engine/fresh_name.h"
#include "engine/maintenance.h"
#include "engine/platform.h"
#include "engine/storage.h"
#include "engine/storage_registry.h"
#include "engine/test_pause.h"

namespace kalvoio::engine {

std::string status_words(Status s) {
  return "status " + to_string(s) + ", " + meaning(s);
}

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

void clear_leftover_work(const std::string& dir, const std::string& prefix,
                         const std::string& ours) {
  namespace fs = std::filesystem;
  std::string program;
  int64_t started = 0;
  const uint32_t self = platform::process_id();
  platform::Ownership mine;
  if (!platform::process_facts(self, &program, &started) ||
      !platform::ownership(ours.c_str(), &mine))
    return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0 ||
        !is_fresh_tail(name.c_str() + prefix.size()))
      continue;
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    const bool directory = fs::is_directory(st);
    platform::Ownership theirs;
    if ((!directory && !fs::is_regular_file(st)) ||
        !platform::ownership(it->path().string().c_str(), &theirs) ||
        theirs.uid != mine.uid)
      continue;
    const unsigned long pid =
        std::strtoul(name.c_str() + prefix.size(), nullptr, 10);
    if (pid == self || pid > UINT32_MAX ||
        platform::process_facts(static_cast<uint32_t>(pid), &program, &started))
      continue;
    std::error_code rec;
    if (directory)
      fs::remove_all(it->path(), rec);
    else
      fs::remove(it->path(), rec);  // a file, or a link itself
  }
}

namespace {

namespace fs = std::filesystem;

// Units of progress between two reports.
constexpr uint64_t kReportEvery = 4096;
constexpr size_t kCopyChunk = size_t{1} << 20;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Storage* storage_or(Storage* on, std::string* error) {
  if (on) return on;
  Status failure = kOk;
  on = storage(&failure);
  if (!on) *error = "no storage: " + to_string(failure);
  return on;
}

// ------------------------------------------------------------- listing

// A file of a directory, by its name and the path it is opened by.
struct DirEntry {
  std::string name;
  std::string path;
  DataKind kind = DataKind::kOther;
  uint32_t record_length = 0;  // sequential
};

bool on_local_disk(Storage* on) {
  return storage_capabilities(on).files_on_this_disk;
}

// The files of `dir` on `on` (list_data_files()), each with the path it
// is opened by.
bool list_entries(const std::string& dir, Storage* on,
                  const std::vector<SequentialName>& sequential,
                  std::vector<DirEntry>* out, std::string* error) {
  std::vector<DirectoryFile> listed;
  if (!list_data_files(dir, on, sequential, &listed, error)) return false;
  fs::path base(dir);
  if (!on_local_disk(on)) {
    // A server's files of the directory, by their composed paths.
    std::string b = dir;
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    base = fs::path(b);
  }
  for (const DirectoryFile& f : listed)
    out->push_back(
        DirEntry{f.name, (base / f.name).string(), f.kind, f.record_length});
  return true;
}

bool holds_data(const std::vector<DirectoryFile>& files) {
  return std::any_of(files.begin(), files.end(), [](const DirectoryFile& f) {
    return f.kind != DataKind::kOther;
  });
}

// A directory without a data file is refused: a backup or restore of
// nothing, on the wrong storage or from a misspelt directory, must not
// pass for one that was done. True when `dir` holds a data file on `on`,
// or cannot be listed (the operation then says why itself).
bool has_data_files(const std::string& dir, Storage* on,
                    const std::vector<SequentialName>& sequential,
                    std::string* error) {
  std::vector<DirectoryFile> listed;
  std::string why;
  if (!list_data_files(dir, on, sequential, &listed, &why) ||
      holds_data(listed))
    return true;
  *error = dir + " holds no data files on " + storage_place(on);
  return false;
}

// The files a copy made, as the names a local-disk listing takes the
// record-sequential ones by.
std::vector<SequentialName> sequential_of(
    const std::vector<CopiedFile>& files) {
  std::vector<SequentialName> out;
  for (const DirectoryFile& f : files)
    if (f.kind == DataKind::kSequential)
      out.push_back(SequentialName{f.name, f.record_length});
  return out;
}

// ------------------------------------------------------------- progress

class Tracker {
 public:
  explicit Tracker(const Progress& p) : p_(p) {}
  void set_total(uint64_t total) { total_ = total; }
  void begin(const std::string& name) {
    name_ = name;
    show();
  }
  uint64_t done() const { return done_; }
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

using platform::HandleCloser;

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

// ------------------------------------------------------------- verification

constexpr size_t kMaxFaultsKept = 20;

void keep_fault(void* ctx, const char* line) {
  auto* df = static_cast<DirectoryFile*>(ctx);
  if (df->faults.size() < kMaxFaultsKept) df->faults.push_back(line);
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

// Every copy of `work`, made and sound, into place in `dest`, one by one
// (each replacing its older copy in one step). An older copy that a
// program has open (a verify of yesterday's backup) is not replaced under
// it. "" or why not (the older copies then stay as they were, save those
// put in place before the failing one).
std::string put_in_place(FileBackup* fb, const fs::path& work,
                         const std::string& dest_dir,
                         const std::vector<DirEntry>& entries) {
  const fs::path dest(dest_dir);
  std::vector<std::unique_ptr<ReplaceHold>> older;
  for (const DirEntry& e : entries) {
    older.push_back(fb->hold_for_replace());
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
    if (entries[i].kind == DataKind::kIndexed) older[i]->after_replace();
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
  // does). Those of backups that were killed go once it is made.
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
  clear_leftover_work(dest_dir, ".kalvoio-backup-", work);
  return work;
}

bool finish_backup(const std::string& work_dir, const std::string& dest_dir,
                   const std::vector<SequentialName>& sequential,
                   BackupResult* result) {
  std::vector<DirEntry> entries;
  std::string& error = result->error;
  result->files.clear();
  Storage* local = local_disk();
  bool ok = list_entries(work_dir, local, sequential, &entries, &error);
  if (ok) test_pause("backup-check");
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
    test_pause("backup-place");
    error = put_in_place(local->file_backup(), fs::path(work_dir), dest_dir,
                         entries);
    ok = error.empty();
  }
  std::error_code ec;
  fs::remove_all(work_dir, ec);
  return ok;
}

namespace {

// A backup of a storage whose files are not on this disk: every file
// copied, from a read snapshot of its own, into the work directory of the
// local `dest_dir` and compared with its source (copy.h), then verified
// and put in place as every backup is.
bool backup_by_copy(Storage* from, const std::string& data_dir,
                    const std::string& dest_dir, const BackupOptions& options,
                    BackupResult* r) {
  const int64_t t0 = now_us();
  if (options.consistent) {
    r->error = "the files of " + storage_place(from) +
               " cannot be read as one instant's state together";
    return false;
  }
  const std::string work = begin_backup(dest_dir, &r->error);
  if (work.empty()) return false;
  CopyOptions copy;
  copy.purpose = CopyPurpose::kBackup;
  copy.sequential = options.sequential;
  copy.progress = options.progress;
  copy.stop = options.stop;
  CopyResult copied;
  if (!copy_directory(from, local_disk(), data_dir, work, copy, &copied)) {
    std::error_code ec;
    fs::remove_all(work, ec);
    r->messages = std::move(copied.messages);
    r->error = "the copy failed";
    return false;
  }
  r->skipped = std::move(copied.skipped);
  if (!finish_backup(work, dest_dir, sequential_of(copied.files), r))
    return false;
  r->elapsed_us = now_us() - t0;
  return true;
}

// A backup made from the files themselves, with the storage's mechanisms.
bool backup_files(FileBackup* fb, Storage* on, const std::string& data_dir,
                  const std::string& dest_dir, const BackupOptions& options,
                  BackupResult* result) {
  const int64_t t0 = now_us();
  std::string& error = result->error;
  // Neither the data files nor their copies where the storage refuses
  // its files (a network share).
  for (const std::string* d : {&data_dir, &dest_dir}) {
    Status remote = fb->refuse_directory(*d);
    if (!remote.ok()) {
      error = *d + ": " + status_words(remote);
      return false;
    }
  }
  std::vector<DirEntry> entries;
  if (!list_entries(data_dir, on, options.sequential, &entries, &error))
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
  platform::DirectoryCloser work_handle;
  platform::Err werr = platform::Err::kNone;
  if (!platform::open_directory(work_dir.c_str(), &work_handle.d, &werr)) {
    error = work_dir + ": cannot be opened: " + err_words(werr);
    std::error_code rec;
    fs::remove_all(work, rec);
    return false;
  }
  struct Source {
    std::unique_ptr<BackupSnapshot> snapshot;  // indexed
    uint64_t records = 0;
    std::unique_ptr<SequentialHold> hold;  // sequential, consistent
  };
  std::vector<Source> sources(entries.size());
  auto cleanup = [&]() {
    for (Source& s : sources) {
      s.snapshot.reset();
      s.hold.reset();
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
    std::string why = fb->open_snapshot(entries[i].path, &sources[i].snapshot);
    if (!why.empty()) return failed(entries[i], why);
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
      if (!sources[i].hold)
        sources[i].hold = fb->hold_sequential(entries[i].path);
      std::string why;
      SequentialHold::Taken t = sources[i].hold->take(&why);
      if (t == SequentialHold::Taken::kFailed) return failed(entries[i], why);
      if (t == SequentialHold::Taken::kBusy) {
        for (size_t k = 0; k < entries.size(); ++k)
          if (k != i && sources[k].hold) sources[k].hold->release();
        if (!sources[i].hold->wait_for_writer(&why))
          return failed(entries[i], why);
        i = static_cast<size_t>(-1);  // the others again, from the first
        seq_held_from = 0;
        continue;
      }
      if (!seq_held_from) seq_held_from = now_us();
    }
    // Every indexed file's writers held at once, in name order (as every
    // backup takes them), while the snapshots begin; then let go.
    const int64_t held_from = now_us();
    std::string why;
    size_t failing = 0;
    for (size_t i = 0; i < entries.size() && why.empty(); ++i) {
      failing = i;
      if (sources[i].snapshot) why = sources[i].snapshot->hold_writers();
    }
    for (size_t i = 0; i < entries.size() && why.empty(); ++i) {
      failing = i;
      if (sources[i].snapshot) why = sources[i].snapshot->begin();
    }
    for (Source& s : sources)
      if (s.snapshot) s.snapshot->release_writers();
    result->writers_held_us = now_us() - held_from;
    if (!why.empty()) return failed(entries[failing], "cannot be held: " + why);
  }

  uint64_t total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    Source& s = sources[i];
    if (s.snapshot) {
      uint64_t n = 0;
      s.snapshot->size(&n, &s.records);
      total += n;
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
      test_pause("backup-file");
      std::string why;
      if (e.kind != DataKind::kIndexed) {
        uint64_t bytes = 0;
        std::string made;
        why = copy_path(e.path, work_handle.d, e.name, false, &made, &progress,
                        &bytes);
        if (s.hold) s.hold->release();
        if (!why.empty()) return failed(e, why);
        verify_entry(DirEntry{e.name, copy, e.kind, e.record_length}, &df);
        if (df.bytes != bytes)
          df.faults.push_back("the copy is not as long as the file read");
      } else {
        if (!options.consistent) {
          // The records the copy must hold: those of its snapshot.
          why = s.snapshot->begin();
          if (!why.empty()) return failed(e, "cannot be read: " + why);
          uint64_t n = 0;
          s.snapshot->size(&n, &s.records);
        }
        why = s.snapshot->copy_into(
            work_handle.d, e.name,
            [](void* ctx, uint64_t units) {
              auto* t = static_cast<Tracker*>(ctx);
              t->add(units);
              if (t->done() % 4096 == 0) test_pause("backup-records");
            },
            &progress);
        s.snapshot.reset();
        if (!why.empty()) return failed(e, why);
        test_pause("backup-check");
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
  test_pause("backup-place");
  error = put_in_place(fb, work, dest_dir, entries);
  if (!error.empty()) {
    cleanup();
    return false;
  }
  cleanup();
  result->elapsed_us = now_us() - t0;
  return true;
}

}  // namespace

bool backup_directory(const std::string& data_dir, const std::string& dest_dir,
                      const BackupOptions& options, BackupResult* result) {
  *result = BackupResult{};
  Storage* on = storage_or(options.from, &result->error);
  if (!on) return false;
  if (!has_data_files(data_dir, on, options.sequential, &result->error))
    return false;
  FileBackup* fb = on->file_backup();
  if (!fb) return backup_by_copy(on, data_dir, dest_dir, options, result);
  return backup_files(fb, on, data_dir, dest_dir, options, result);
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
  on = storage_or(on, &result->error);
  if (!on) return false;
  std::vector<DirEntry> entries;
  if (!list_entries(dir, on, sequential, &entries, &result->error))
    return false;
  if (on_local_disk(on)) on = local_disk();
  result->files.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    verify_entry(entries[i], &result->files[i], on);
  return result->sound();
}

// ------------------------------------------------------------------ restore

namespace {

// The first fault of a verified backup, or why it could not be verified.
std::string backup_fault(const VerifyResult& verified) {
  if (!verified.error.empty()) return verified.error;
  for (const DirectoryFile& f : verified.files)
    if (!f.faults.empty())
      return "the backup is not sound: " + f.name + ": " + f.faults[0];
  return "";
}

// A restore onto a storage whose files are not on this disk: the backup
// verified, then copied (copy.h), which holds every file of `data_dir` it
// replaces alone before it changes any.
bool restore_by_copy(Storage* on, const std::string& backup_dir,
                     const std::string& data_dir,
                     const std::vector<SequentialName>& sequential,
                     const Progress& progress, const Stop& stop,
                     RestoreResult* result) {
  VerifyResult verified;
  if (!verify_directory(backup_dir, sequential, &verified, local_disk())) {
    result->files = verified.files;
    result->error = backup_fault(verified);
    return false;
  }
  std::vector<SequentialName> names;
  for (const DirectoryFile& f : verified.files)
    if (f.kind == DataKind::kSequential)
      names.push_back(SequentialName{f.name, f.record_length});
  CopyOptions copy;
  copy.purpose = CopyPurpose::kRestore;
  copy.sequential = names;
  copy.progress = progress;
  copy.stop = stop;
  CopyResult copied;
  if (!copy_directory(local_disk(), on, backup_dir, data_dir, copy, &copied)) {
    result->messages = std::move(copied.messages);
    result->error = "the copy failed";
    return false;
  }
  result->files.assign(copied.files.begin(), copied.files.end());
  result->skipped = std::move(copied.skipped);
  return true;
}

bool restore_files(FileBackup* fb, const std::string& backup_dir,
                   const std::string& data_dir,
                   const std::vector<SequentialName>& sequential,
                   const Progress& progress_to, RestoreResult* result) {
  std::string& error = result->error;
  std::error_code ec;
  fs::path target(data_dir);
  if (!fs::is_directory(target, ec)) {
    error = data_dir + ": not a directory";
    return false;
  }
  Status remote = fb->refuse_directory(data_dir);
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
    error = backup_fault(verified);
    return false;
  }
  result->files = verified.files;
  const std::vector<DirectoryFile>& files = result->files;
  if (!holds_data(files)) {
    error = backup_dir + ": holds no data files";
    return false;
  }

  // Every file of the target held before any is changed.
  std::vector<std::unique_ptr<ReplaceHold>> holds;
  for (const DirectoryFile& f : files) {
    std::string path = (target / f.name).string();
    holds.push_back(fb->hold_for_replace());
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
  platform::DirectoryCloser target_handle;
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
    test_pause("restore-file");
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
    // What a restore that was killed left of this file goes.
    clear_leftover_work(data_dir, "." + f.name + ".restore-", tdir.path + made);
  }
  progress.finish();
  for (size_t i = 0; i < files.size(); ++i) {
    std::string path = (target / files[i].name).string();
    test_pause("restore-place");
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
    if (files[i].kind == DataKind::kIndexed && !holds[i]->after_replace()) {
      error = files[i].name +
              ": restored, but its lock file could not be cleared; remove " +
              path + "-lock before the file is used";
      return false;
    }
  }
  return true;
}

}  // namespace

bool restore_directory(const std::string& backup_dir,
                       const std::string& data_dir,
                       const std::vector<SequentialName>& sequential,
                       const Progress& progress, RestoreResult* result,
                       Storage* on, const Stop& stop) {
  *result = RestoreResult{};
  on = storage_or(on, &result->error);
  if (!on) return false;
  if (!has_data_files(backup_dir, local_disk(), sequential, &result->error))
    return false;
  FileBackup* fb = on->file_backup();
  if (!fb)
    return restore_by_copy(on, backup_dir, data_dir, sequential, progress, stop,
                           result);
  return restore_files(fb, backup_dir, data_dir, sequential, progress, result);
}

// ------------------------------------------------------------------ listing

bool list_data_files(const std::string& dir, Storage* on,
                     const std::vector<SequentialName>& sequential,
                     std::vector<DirectoryFile>* out, std::string* error) {
  out->clear();
  Storage* st = storage_or(on, error);
  if (st == nullptr) return false;
  std::string why;
  Status s = st->list(dir.c_str(), out, &why);
  if (!s.ok()) {
    *error =
        why.empty() ? dir + ": cannot be listed (" + to_string(s) + ")" : why;
    return false;
  }
  for (DirectoryFile& f : *out) {
    if (f.kind != DataKind::kOther) continue;
    for (const SequentialName& n : sequential) {
      if (n.name == f.name && n.record_length > 0) {
        f.kind = DataKind::kSequential;
        f.record_length = n.record_length;
      }
    }
  }
  return true;
}

Status remove_data_file(const char* path, Storage* on) {
  Status failure = kOk;
  Storage* st = on ? on : storage(&failure);
  if (st == nullptr) return failure;
  return st->remove(path);
}

}  // namespace kalvoio::engine
