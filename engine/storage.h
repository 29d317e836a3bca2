// The storage interface: what the engine needs of the place where a file's
// records live. The engine (file.cc) keeps everything that must be the same
// on every storage: definitions and their validation, the open list, the
// position rules (key of reference, "46", "10", "02" after reads), the
// record-lock protocol (retry flag, waits and their limit, the second look
// after a lock was granted, locks of other opens of the same process) and
// the sharing rules. A storage provides the mechanisms beneath:
//
//   Storage        one per process and setting (KALVOIO_STORAGE), made by
//                  the registry (storage_registry.h) with the engine's
//                  StorageOptions (storage_options.h), which are all the
//                  settings it reads: opens files, describes them, holds
//                  request locks.
//   StorageFile    one open of one file: a read snapshot with one cursor per
//                  key, the atomic changes, the open's sharing and record
//                  locks, count and check. Record-sequential files use the
//                  sequential part.
//
// What every storage must promise (docs/engine.md has the long form):
//  - Snapshot: between begin_read() and end_read() every seek sees one
//    committed state of the file; begin_read() sees every change committed
//    before it was called, by any process or workstation.
//  - Atomicity: change() and write_batch() are all or nothing, and durable
//    when they report done under KALVOIO_SYNC=full.
//  - Identity: every record has an identity, given at its write and never
//    reused in the file, that names its record lock.
//  - Order: keys compare as unsigned bytes, a shorter key before a longer
//    one it begins; the storage key of an alternate key with duplicates is
//    the value followed by the record's place (big-endian u64), so
//    duplicates come in the order their places were given: a write gives
//    new places from the file's sequence, a rewrite keeps the place of a
//    value it does not change.
//  - Lock exactness: a record lock excludes every other open, in this
//    process or any other, of exactly that record; locks and sharing go
//    with the open that holds them and with its process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/capabilities.h"
#include "engine/file_types.h"
#include "engine/status.h"
#include "engine/storage_options.h"

namespace kalvoio::engine {

class FileBackup;  // backup_storage.h

// What a seek or step found; the pointers stay valid until the next seek on
// the same file or end_read().
struct Entry {
  const uint8_t* key = nullptr;  // the storage key in the order of the key
  size_t key_length = 0;
  const char* record = nullptr;  // the record (absent with kKeyOnly)
  size_t record_length = 0;      // the bytes stored (a view may get fewer)
  uint64_t identity = 0;         // absent with kKeyOnly
};

enum class Seek : uint8_t {
  kFirst,
  kLast,
  kAtLeast,  // the first entry whose storage key is >= the key given
  kEqual,    // prime key: that record; alternate key: the first entry
             // whose value begins with the key given
  kNext,     // from the cursor's entry of that key
  kPrevious,
  kCurrent,  // the cursor's entry again (after seeks with kKeyOnly)
};

// Flags of a seek.
inline constexpr unsigned kKeyOnly = 1;  // the key is enough (no record)

enum class Change : uint8_t { kWrite, kRewrite, kDelete };

// Record-lock answers.
enum class LockCheck : uint8_t {
  kFree,    // taken (try_lock) / nobody else holds it (test)
  kLocked,  // another open holds it
  kRetry,   // another open holds it and the caller waits (engine only)
  kNoHint,  // the process may not take record locks of this file (9/075)
};

// How a change learns whether another open holds the lock of the record it
// is about to rewrite or delete (the engine's rule, asked by the storage
// inside the change, before anything is changed): kFree, kLocked, or
// kRetry (refuse; the engine waits and tries again), kNoHint (refuse with
// 9/075). For a locked rewrite the test takes the record's lock (try_lock)
// inside the change.
struct ChangeLockTest {
  LockCheck (*test)(void* ctx, uint64_t identity) = nullptr;
  void* ctx = nullptr;
};

// The same test stated as a rule, for a storage that applies it inside the
// change itself (change_at_once()): with `mind`, another open's lock of
// the record (in this process or any other) refuses the change, unless
// this open holds it (`own`, `own_identity`), and in a locked rewrite
// (`take`) the change holds the record's lock for itself while it runs, as
// the read of the steps would. A refusal is one to wait for with `retry`.
struct ChangeLockRule {
  bool mind = false;
  bool take = false;
  bool retry = false;
  bool own = false;
  uint64_t own_identity = 0;
};

// The sharing an open asks for (the engine derives it from the open mode
// and lock mode): an exclusive open excludes every other; an open that
// writes is refused while an open that allows no writers is there, and
// the other way round.
struct Sharing {
  bool exclusive = false;
  bool writes = false;
  bool refuses_writers = false;
  // An open of a copy, backup or restore (File::set_for_copy()): an output
  // open makes the file marked incomplete where the storage keeps such a
  // mark, and the mark does not refuse this open (every other one gets
  // 9/081 until StorageFile::mark_complete()).
  bool copy = false;
};

// What an open found of the file, from its storage: whether it is an
// indexed file, and then in `stored` its stored definition's record length
// and keys (a record-sequential definition reads it as a view, in
// prime-key order).
struct StoredFacts {
  bool indexed = false;
  FileDef stored{};
};

// The faults a check finds: counted, and each told to `report` (when
// there is one) as "key K: WHAT", the same lines on every storage.
struct CheckFaults {
  void (*report)(void* ctx, const char* line);
  void* ctx;
  size_t count = 0;

  void add(const char* what, int key) {
    ++count;
    if (report == nullptr) return;
    char line[256];
    std::snprintf(line, sizeof line, "key %d: %s", key, what);
    report(ctx, line);
  }
};

class StorageFile {
 public:
  virtual ~StorageFile() = default;

  // ---------------------------------------------------------- indexed reads
  virtual Status begin_read() = 0;
  virtual void end_read() = 0;
  // Is the snapshot the newest commit of the file? When a record lock was
  // taken after the snapshot began and this is false, the record is looked
  // up again.
  virtual bool snapshot_is_newest() = 0;
  // Seek on key `k`'s cursor. "00", "23" (kEqual found nothing) / "10"
  // (nothing in that direction), or the storage's failure.
  virtual Status seek(int k, Seek how, const void* key, size_t key_length,
                      unsigned flags, Entry* out) = 0;

  // ---------------------------------------------------------- changes
  // One write, rewrite (by prime key) or delete in one atomic change:
  // "00", "02" (an alternate key with duplicates now holds the value more
  // than once), "22", "23", 9/068 (the lock test refused: *locked names the
  // record; *must_wait when the test said kRetry), or the storage's
  // failure.
  virtual Status change(Change what, const char* record,
                        const ChangeLockTest& lock_test, uint64_t* locked,
                        bool* must_wait) = 0;
  // change(), with the lock test applied inside the change as `rule`
  // states it, by a storage that declares changes_at_once; *passed tells
  // that the record was found and its test passed. Where it cannot apply
  // the rule it makes the change as change() with `lock_test` (as this
  // default does); a decorator passes the call on.
  virtual Status change_at_once(Change what, const char* record,
                                const ChangeLockRule& rule,
                                const ChangeLockTest& lock_test,
                                uint64_t* locked, bool* must_wait,
                                bool* passed) {
    (void)rule;
    *passed = false;
    return change(what, record, lock_test, locked, must_wait);
  }
  // The last entry of key k whose storage key is below `key` ("10" when
  // there is none), as seek() gives entries, in one seek by a storage that
  // declares seeks_below; elsewhere the steps of this default (the first
  // entry from the key on, then the one before it). A decorator passes the
  // call on.
  virtual Status seek_below(int k, const void* key, size_t key_length,
                            unsigned flags, Entry* out) {
    Status st = seek(k, Seek::kAtLeast, key, key_length, flags, out);
    if (st == kAtEnd) return seek(k, Seek::kLast, nullptr, 0, flags, out);
    if (!st.ok()) return st;
    return seek(k, Seek::kPrevious, nullptr, 0, flags, out);
  }
  // `count` writes in one atomic change; a record refused with "22" is
  // skipped (statuses[i] tells each one's "00"/"02"/"22").
  virtual Status write_batch(const char* records, size_t count, size_t* written,
                             Status* statuses) = 0;
  // ---------------------------------------------------------- locks
  // Take the record's lock for this open without waiting.
  virtual LockCheck try_lock(uint64_t identity) = 0;
  // Would a locked rewrite do better to take its record's lock before the
  // change (the storage's locks cost no round trip, and other opens are
  // taking locks of the file now)?
  virtual bool lock_before_change() { return false; }
  // Does another open hold the record's lock? `for_change`: the test of a
  // rewrite or delete (a lock of any kind refuses it).
  virtual bool locked_by_other(uint64_t identity, bool for_change) = 0;
  // Wait (lock_wait_ms: the engine's lock-wait limit, -1 none) until the
  // record's lock is free, taking it when `keep`. false when the limit ran
  // out.
  virtual bool wait_lock(uint64_t identity, bool keep,
                         int64_t lock_wait_ms) = 0;
  virtual void release_locks() = 0;
  // Does another open of the same file in this process hold the record's
  // lock? (A wait for it would last for ever.)
  virtual bool locked_in_this_process(uint64_t identity) = 0;
  // Has the open lost what it stands on (a server's connection)? Its lock
  // answers are then refusals that mean the loss, not another open's lock.
  virtual bool connection_lost() const { return false; }
  // Does the open still hold every record lock it took? "00", or the
  // failure that took them (9/079: they went with a lost connection).
  virtual Status check_locks() { return kOk; }

  // ---------------------------------------------------------- whole file
  virtual Status count(uint64_t* records) = 0;
  virtual size_t check(void (*report)(void* ctx, const char* line),
                       void* ctx) = 0;
  // From here to the close, every read of this input open sees the one
  // committed state of the file that its next statement finds, while
  // other opens go on changing it (a backup's read). A storage whose reads
  // cannot span calls answers 9/075 and changes nothing.
  virtual Status hold_snapshot() { return Status::class9(kErrResource); }

  // ---------------------------------------------------------- whole file moves
  // Optional (a storage that has them says so with bulk(); the others
  // answer 9/075): a whole indexed file read, and a freshly made one
  // filled, with each record's identity and places as they are.
  virtual bool bulk() const { return false; }
  // An input or input-output open: every record in prime-key order from
  // one committed state (the held snapshot after hold_snapshot()), each given
  // to `each` with its identity and its places among duplicates; a status other
  // than "00" from `each` stops it and is returned.
  virtual Status bulk_export(BulkExport each, void* ctx) {
    (void)each, (void)ctx;
    return Status::class9(kErrResource);
  }
  // An open that has the file alone, of a file that holds no record:
  // bulk_import_begin (room for `expected` records), the records in
  // prime-key order in bulk_import_add calls, then bulk_import_end(true)
  // stores them all with their identities and places as given and sets
  // the file's sequence past every one, in one change; end(false), a
  // failure or the close store none.
  virtual Status bulk_import_begin(uint64_t expected) {
    (void)expected;
    return Status::class9(kErrResource);
  }
  virtual Status bulk_import_add(const BulkRecord* records, size_t count) {
    (void)records, (void)count;
    return Status::class9(kErrResource);
  }
  virtual Status bulk_import_end(bool keep) {
    (void)keep;
    return Status::class9(kErrResource);
  }

  // After the last check of a file that a copy made marked incomplete
  // (Sharing::copy): the mark cleared in one change, the file now one of
  // the practice's. A storage that makes its copies under a temporary
  // name instead keeps no mark: "00".
  virtual Status mark_complete() { return kOk; }

  // ---------------------------------------------------------- sequential
  virtual Status seq_read_next(char* record, uint32_t* length_read) = 0;
  virtual Status seq_write(const char* record) = 0;

  // Ends the open (drops its sharing and record locks). The status is that
  // of the last step of an output open of a record-sequential file.
  virtual Status close() = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;
  virtual const char* name() const = 0;
  // What the storage can do (capabilities.h): what the engine and the
  // tools ask in place of its name.
  virtual StorageCapabilities capabilities() const = 0;
  // Where the storage keeps its files, for an operator's messages ("the
  // local disk", a server's connection URI): never with a password.
  virtual std::string place() const { return name(); }
  // Opens the file at `path` (the composed path, NUL-terminated) as `def`
  // describes it, with the open's sharing, in the engine's order of
  // answers: "35" (missing; not for output), "37"/"30"/class 9 (cannot be
  // used), "39" (an indexed file whose stored definition differs from an
  // indexed `def`: definitions_match()), 9/065 (sharing), then for output
  // the file emptied (created) with `def` stored, in one change. An
  // indexed file opened with a record-sequential `def` is a view (input
  // only, else "39"). Fills *facts and *out on "00".
  virtual Status open(const char* path, const FileDef& def, OpenMode mode,
                      const Sharing& sharing, StoredFacts* facts,
                      std::unique_ptr<StorageFile>* out) = 0;
  // The stored definition of the indexed file at `path` (tools).
  virtual Status describe(const char* path, FileDef* def) = 0;
  // rebuild() (maintenance.h) of a file of this storage; a storage that
  // keeps its indexes itself may only check the file and report it whole.
  virtual Status rebuild(const char* path, RebuildReport* report,
                         std::string* why) = 0;
  // RequestLock (file.h) on this storage.
  virtual Status request_lock(const char* path, intptr_t* handle) = 0;
  virtual void request_unlock(intptr_t handle) = 0;
  // The files whose names are in the directory `dir` itself (not in the
  // directories below it), in name order, each by its name in `dir`: an
  // indexed file as kIndexed, a file the storage knows as record
  // sequential as kSequential with its record length, anything else as
  // kOther (the local disk cannot tell a record-sequential file from any
  // other plain file: list_data_files() in backup.h names them from the
  // caller's names). *why says why when the directory cannot be listed.
  virtual Status list(const char* dir, std::vector<DirectoryFile>* out,
                      std::string* why) = 0;
  // Removes the file at `path` with what the storage keeps beside it: for
  // a tool that made the file and gives up on it. 9/065 while another open
  // has it.
  virtual Status remove(const char* path) = 0;
  // Optional (a storage whose files are files of this disk): what a backup
  // and a restore made from the files themselves use (backup_storage.h);
  // without it they go through opens of the files (copy.h).
  virtual FileBackup* file_backup() { return nullptr; }
  // Makes the directory `dir` and those above it (make_directory() in
  // file.h); an output open creates a file only in a directory that
  // exists, and answers "30" elsewhere.
  virtual Status make_directory(const char* dir, std::string* why) = 0;
  // After 9/071: is the file at `path` one of this storage's own files,
  // made by a build of the other word size (the 32-bit and the 64-bit
  // builds' files are not interchangeable)? For an operator's message.
  virtual bool other_word_size(const char* /*path*/) { return false; }
  // file_users() (file.h) on this storage.
  virtual bool users(const char* /*path*/, std::vector<FileUser>* /*out*/,
                     std::string* why) {
    *why = "this storage cannot tell who has a file open";
    return false;
  }
};

// Do a stored definition's record length and keys describe `def`'s?
bool definitions_match(const FileDef& stored, const FileDef& def);

// The first step of a rebuild on any storage: *report and *why cleared,
// then the stored definition of the file at `path` on `on`; refused when
// it cannot be read (RebuildStop::kOpen) or does not hold up
// (RebuildStop::kDefinition, the first fault in *why).
Status rebuild_definition(Storage* on, const char* path, FileDef* def,
                          RebuildReport* report, std::string* why);

}  // namespace kalvoio::engine
