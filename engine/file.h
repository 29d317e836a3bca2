// The indexed-file engine: indexed files (a prime key and alternate keys) and
// record-sequential files, shared between processes with record locks.
//
// A File is one open of one file definition. Every operation returns the
// two-character file status; nothing throws. Records and keys move by
// fixed-length copies between the caller's record area and the storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/capabilities.h"
#include "engine/file_types.h"
#include "engine/settings.h"
#include "engine/status.h"

namespace kalvoio::engine {

class FileImpl;
class Storage;  // engine/storage.h: where files live (opaque here)

class File {
 public:
  File();
  ~File();  // closes the file if it is open
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // open: "00", "35" (missing, input or input-output), "39" (stored
  // definition differs), "41" (already open), "30"/"37"/class 9 for bad
  // paths, foreign or damaged files, and 9/065 when another open's sharing
  // refuses this one. `on` names the storage of this open (storage_named());
  // nullptr, the usual case, is the storage of the process.
  Status open(const FileDef& def, OpenMode mode, Storage* on = nullptr);
  Status close();  // "42" when not open

  bool is_open() const;
  OpenMode mode() const;
  const FileDef& definition() const;

  // The retry-on-lock flag of the open: while a record is locked by
  // another open, wait for it instead of returning 9/068. Every open starts
  // with the definition's flag.
  void set_retry_on_lock(bool on);
  bool retry_on_lock() const;

  // The opens of a copy, backup or restore (copy.h), set before open(): an
  // output open makes the file marked incomplete, where the storage keeps
  // such a mark (every other open of it is then refused with 9/081), and
  // the mark does not refuse this open.
  void set_for_copy(bool on);
  // After the last check of the file such an open made: the mark cleared,
  // the file from now on one of the practice's ("00" where there is none).
  Status mark_complete();

  // Position on the first record whose key `key` is not less than the value
  // at that key's place in `record`, comparing `compare_length` bytes
  // (0 = the whole key). The key becomes the key of reference.
  Status start(int key, const char* record, size_t compare_length = 0);
  // Read the record whose key `key` equals the value in `record`; on success
  // the whole record is copied into `record`. The key becomes the key of
  // reference. With `lock`, the record stays locked for this open.
  Status read(int key, char* record, bool lock = false);
  // Read next / previous in the order of the key of reference (record
  // sequential: file order). `length_read` receives the record's length.
  //
  // Every read writes `record` only when it delivers a record (a status of
  // class 0); after any other status the caller's buffer is as it was, so
  // callers may read straight into their own record area.
  Status read_next(char* record, uint32_t* length_read = nullptr,
                   bool lock = false);
  Status read_previous(char* record, bool lock = false);
  Status write(const char* record);
  // Batch write (bulk loading): `count` records of the definition's record
  // length, stored one after another at `records`, written as write() would
  // write each of them in turn, but in one write transaction. A record
  // that write() would refuse with "22" (its prime key or a unique
  // alternate key is already on file, or earlier in the batch) is skipped
  // and the others are written. `statuses` (optional, `count` entries)
  // receives each record's status ("00", "02" or "22"); `*written` the
  // number written. Returns "00" once the batch is committed, or the status
  // that failed it, and then nothing of the batch is written (an indexed
  // file; a record-sequential output keeps the records before the failing
  // one, as write() would).
  Status write_batch(const char* records, size_t count, size_t* written,
                     Status* statuses = nullptr);
  Status rewrite(const char* record);  // by prime key
  // The locked rewrite as one step: read the record whose prime key is in
  // `area` with a record lock (waiting while another open holds it, when
  // the retry flag is on), and when that read succeeds copy `record` into
  // `area` and rewrite the record with it; then release every record lock
  // of the open. The outcome is that of read(0, area, true), then
  // rewrite(area) when the read gave class 0, then release_locks(), but the
  // steps are one change of the storage: no other change comes between the
  // read and the rewrite. *read_done tells whether the read succeeded (the
  // status is then the rewrite's).
  Status rewrite_locked(char* area, const char* record, bool* read_done);
  Status erase(const char* record);  // by prime key (delete)

  Status release_locks();  // every record lock of this open
  // Are the record locks this open took still its own? "00"; the failure
  // that took them away (9/079: a storage whose locks live on a connection
  // lost it); "42" when not open.
  Status check_locks();
  // Release every record lock of the process, on every open file.
  static Status commit();

  // Consistency check of an indexed file: every alternate key entry agrees
  // with a record and every record has its entries. `report` (optional)
  // receives one line per fault; returns the number of faults.
  size_t check(void (*report)(void* ctx, const char* line) = nullptr,
               void* ctx = nullptr);
  // Number of records (indexed: from the storage's counters).
  Status count(uint64_t* records);
  // An input open of an indexed file: every read from here to the close
  // sees the one committed state of the file that this call finds, while
  // other programs go on writing; reads then look at no record lock (none
  // can change what the snapshot shows). "00"; "47" when the file is not
  // open for input; 9/075 on a storage that cannot hold one (the local
  // disk: a backup there reads a snapshot of its own).
  Status hold_snapshot();

  // Whole-file moves, where the open's storage has them (bulk(); else
  // every call answers 9/075). Identities and places are carried as they
  // are, so the copy has the order of every key's duplicates as its
  // source has it.
  bool bulk() const;
  // An input or input-output open of an indexed file: every record in
  // prime-key order from one committed state (the held snapshot after
  // hold_snapshot()), each given to `each`; a status other than "00" from
  // `each` stops the export and is returned. A record that a check would find
  // at fault (a key entry that does not agree with it) stops it with 9/072.
  // "00" once every record was given.
  Status export_records(BulkExport each, void* ctx);
  // An input-output open without record locks (it has the file alone) of
  // an indexed file that holds no record: import_begin() with the number
  // of records to come, then the records in prime-key order in any number
  // of import_add() calls, then import_end(true) stores them all with
  // their identities and places as given and sets the file's sequence past
  // every one, in one change. import_end(false), a failed call or a close
  // before the end stores none of them. "22" from import_add: a prime key
  // came twice or out of order, a value of a key without duplicates twice,
  // or one place twice among the duplicates of one value; 9/073: an
  // identity or place beyond what the storage can number. Between
  // import_begin() and import_end() the open does nothing else.
  Status import_begin(uint64_t expected);
  Status import_add(const BulkRecord* records, size_t count);
  Status import_end(bool keep);

 private:
  std::unique_ptr<FileImpl> impl_;
};

// Holds a file for one request that must read and replace it as a single
// step (a counter advanced by several processes): a second holder, in this
// process or another, waits without spinning until the first releases.
// The lock lives on the file's companion lock file (path + "-lock"), which
// outlives replacements of the file itself (an indexed file, which is never
// replaced: on the data file); a process that dies holds none. Where the
// lock can be lost while its holder lives (a server's session that ends),
// a replacement of the file made under it commits only while it is still
// held, and otherwise fails with 9/079 and changes nothing; the next
// holder waits for such a holder's open of the file to end.
class RequestLock {
 public:
  RequestLock() = default;
  ~RequestLock() { release(); }
  RequestLock(const RequestLock&) = delete;
  RequestLock& operator=(const RequestLock&) = delete;
  // `path_area` as in FileDef. Waits (with KALVOIO_LOCK_WAIT_MS as the
  // limit, 9/068 when it runs out).
  Status acquire(const char* path_area, size_t path_area_length);
  // Lets go of the lock on the storage that granted it (the process's
  // storage may have been changed since).
  void release();

 private:
  Storage* granted_by_ = nullptr;
  intptr_t handle_ = -1;
};

// How many times this process has waited for the answer of a storage on a
// server: the network round trips of its calls (0 while every storage it
// uses is local). A diagnostic for benchmarks.
uint64_t storage_round_trips();
// With false, opens made from then on ask a rewrite's or a delete's lock
// test step by step even of a storage that could apply it inside the change
// (StorageCapabilities::changes_at_once), and find a read previous's entry
// by a look and a step back even where the storage seeks below a key
// (seeks_below): the two ways side by side, for benchmarks and tests. On
// by default.
void use_changes_at_once(bool on);

// Reads the stored definition of an indexed file without a FileDef
// (for tools). Fills `def` (path fields untouched) and returns "00", or the
// status of the failed open. `on` as in File::open.
Status describe(const char* path, FileDef* def, Storage* on = nullptr);

// A notice for a tool's user: `notice` is called each time an operation
// with the retry-on-lock flag is about to wait for a record another open
// has locked (kalvoio dump says so), with that record's prime key
// (`prime_key` nullptr where the operation does not know it: a write).
// One for the process; nullptr: none.
void set_lock_wait_notice(void (*notice)(const char* prime_key, size_t length));

// Every open of the file at `path` and the records each has locked, in
// the order of the processes; the opens of this process are not among
// them. False with *why set when the storage cannot tell. `on` as in
// File::open.
bool file_users(const char* path, std::vector<FileUser>* out, std::string* why,
                Storage* on = nullptr);

// After 9/071 from the file at `path`: was it made by a build of the other
// word size (the Windows DLL's files on a 64-bit machine, and the
// reverse)? `on` as in File::open.
bool made_by_other_word_size(const char* path, Storage* on = nullptr);

// The storage that `name` names, in the form of KALVOIO_STORAGE ("lmdb",
// or a PostgreSQL connection URI), for a process that works on two
// storages at once (a copy from one to the other); nullptr names the
// process's own. The same name gives the same storage for the process's
// life. nullptr with *failure 9/078 when `name` names no storage of this
// build; nothing is printed (the name may hold a password).
Storage* storage_named(const char* name, Status* failure);
// The kind of a storage, for messages: "lmdb" or "postgresql".
const char* storage_kind(Storage* on);
// What a storage (nullptr: the process's own) can do; nothing when the
// process names no storage.
StorageCapabilities storage_capabilities(Storage* on);
// The storage of this machine's own disk, whatever storage the process
// names: backups, and the copies a backup makes, live there.
Storage* local_disk();
// Where a storage (nullptr: the process's own) keeps its files, for
// messages: "the local disk", or a server's connection URI without its
// password.
std::string storage_place(Storage* on);
// Makes `name` the storage of the process for the rest of its run, in
// place of what KALVOIO_STORAGE says (a tool's --storage). "00", or 9/078
// with nothing changed when `name` names no storage.
Status use_storage(const char* name);
// Makes the directory `dir` (and those above it) on storage `on` (nullptr:
// the process's own), so that files can be created in it: on the local
// disk the directory itself; on a server the name the practice's files in
// it are known by. "00" (also when it is one already), or the failure
// with *why.
Status make_directory(const char* dir, std::string* why, Storage* on = nullptr);
// Sets up the practice `practice` on the storage that `name` names (in the
// form of KALVOIO_STORAGE; on a server, connected as a role that may make
// roles and databases): what a storage needs before workstations use it,
// made or brought up to date, and run again it changes nothing that is
// right. *report tells what was done; false with *why on failure. The
// local disk needs nothing.
bool set_up_practice(const char* name, const char* practice,
                     std::string* report, std::string* why);

}  // namespace kalvoio::engine
