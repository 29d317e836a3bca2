// The server storage's two classes: PgStorage (a Storage: the process's
// storage of one server) and PgFile (a StorageFile: one open of one file).
// Private to engine/pg/; pg_storage.cc says how the files are laid out on
// the server and which lock keys mean what. Where each part is:
//   pg_storage.cc     PgStorage: opens, describe, rebuild, request locks,
//                     list, remove, make_directory, users
//   pg_file.cc        PgFile: open and resume, sharing, changes, whole-file
//                     work, record-sequential files, close
//   pg_window.cc      PgFile: reads (seeks and the read window)
//   pg_locks.cc       PgFile: record locks and the lock hint
//   pg_statements.cc  PgFile: its prepared statements, made from Slot
//   pg_at_once.cc     PgFile: a rewrite and a delete at once, a seek below
//   pg_catalog.cc     the catalog and the names of files
//   pg_conn.cc        the connection and its pipeline
//   pg_bulk.cc        COPY in and out of an indexed file's table
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/file_types.h"
#include "engine/pg/pg_bulk.h"
#include "engine/pg/pg_catalog.h"
#include "engine/pg/pg_conn.h"
#include "engine/storage.h"
#include "engine/store_key.h"

namespace kalvoio::engine::pg {

class PgFile;

// The hash of a key value for its lock (FNV-1a; never 0, which is the
// key's own lock). Two values with one hash only wait for each other.
inline uint32_t value_hash(const char* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<uint8_t>(p[i]);
    h *= 16777619u;
  }
  return h == 0 ? 1 : h;
}

// The process's storage of one server (pg_storage()).
class PgStorage final : public Storage {
 public:
  PgStorage(const char* uri, const StorageOptions& options)
      : uri_(uri), options_(options) {}
  const char* name() const override { return "postgresql"; }
  StorageCapabilities capabilities() const override {
    StorageCapabilities c;
    c.changes_at_once = true;  // pg_at_once.cc
    c.seeks_below = true;      // pg_at_once.cc
    return c;
  }
  std::string place() const override;
  Status open(const char* path, const FileDef& def, OpenMode mode,
              const Sharing& sharing, StoredFacts* facts,
              std::unique_ptr<StorageFile>* out) override;
  Status describe(const char* path, FileDef* def) override;
  Status rebuild(const char* path, RebuildReport* report,
                 std::string* why) override;
  Status request_lock(const char* path, intptr_t* handle) override;
  void request_unlock(intptr_t handle) override;
  Status list(const char* dir, std::vector<DirectoryFile>* out,
              std::string* why) override;
  Status remove(const char* path) override;
  Status make_directory(const char* dir, std::string* why) override;
  bool users(const char* path, std::vector<FileUser>* out,
             std::string* why) override;

  const std::string& uri() const { return uri_; }
  // The engine's options (storage_options.h), handed down when it was made.
  const StorageOptions& options() const { return options_; }
  // Connects `c`: once this process has had a session of the server, a
  // server that cannot be reached is tried again for a while (it may be
  // restarting, or another one taking over): options().reconnect_ms.
  bool connect(Conn& c);

  // The process's session of this server: every open's (but an output
  // open's, which has one of its own for its transaction), holding their
  // sharing and record locks, and the catalog's look-ups. Connected when
  // first needed and again after a loss; nullptr when the server cannot
  // be reached.
  Conn* session();
  // Ends the session as lost: every open on it has lost its sharing and
  // its record locks (and takes them again at its next call, PgFile::
  // resume).
  void end_session();
  // Counts the session's connections: each open on it remembers the one
  // it took its sharing on.
  uint64_t generation() const { return generation_; }
  // The sharing that this process's opens hold on the session, by file:
  // the server's lock of each kind is taken by the first open of that
  // kind and let go of by the last (PgFile::take_sharing). The rules
  // between two opens of the process are the engine's, as between two
  // sessions; the server sees only one.
  struct Shares {
    int number = 0;
    int present = 0, exclusive = 0, writes = 0, no_writers = 0;
  };
  Shares& shares(int number);
  // The statements' family of an open: one per file and form of its
  // statements (`form`), so that opens of one file share the statements
  // prepared on the session.
  int family(const std::string& form);

  void link(PgFile* f) { opens_.push_back(f); }
  // This process's opens on this storage.
  const std::vector<PgFile*>& opens() const { return opens_; }
  void unlink(PgFile* f) {
    for (size_t i = 0; i < opens_.size(); ++i) {
      if (opens_[i] == f) {
        opens_.erase(opens_.begin() + static_cast<long>(i));
        return;
      }
    }
  }
  // The open of this process, other than `except`, that holds the lock of
  // record `identity` of file `number`: the server cannot tell two opens
  // on one session apart (their advisory locks stack), so the process
  // keeps them apart itself.
  PgFile* lock_holder(int number, uint64_t identity,
                      const PgFile* except) const;
  // Has this process an open of file `number`?
  bool has_open(int number) const;
  // Does this process hold the request lock of file `number`? Then
  // *session names the session that holds it (its backend's process id,
  // then its start in microseconds since 1970, as text), for a commit that
  // must prove the lock still held (PgFile::close).
  // A lock a child inherited is its parent's, never the child's: its
  // proofs name no session.
  bool request_guard(int number, const std::string** session) const;

 private:
  // A request lock of this process, by handle: held on the requests'
  // session of connection `generation` (requests_generation_).
  struct Held {
    bool in_use = false;
    int number = 0;
    uint64_t generation = 0;
    bool parents = false;    // taken by the parent of a fork: not ours
    std::string session[2];  // backend pid, backend start
  };
  std::string uri_;
  const StorageOptions& options_;
  bool connected_once_ = false;
  std::vector<PgFile*> opens_;
  Conn shared_;  // session()
  uint64_t generation_ = 0;
  std::vector<Shares> shares_;
  std::vector<std::string> families_;
  // The second session of the process, while it holds a request lock (a
  // counter's, during a CUSTIO call; the fence of a commit under it): a
  // lock that must stay held while the opens' session waits for a lock of
  // its own or is taken up again, and that a commit proves held by naming
  // this session (PgFile::queue_guard).
  Conn requests_;
  uint64_t requests_generation_ = 0;
  std::vector<Held> held_;
  Status catalog_row(const char* path, CatalogRow* row);
  Status lock_request(int number, intptr_t* handle);
};

// The statements of one open's connection, each named by its slot (Conn
// prepares and runs statement s by that number alone).
enum Slot : int {
  kSlotWrite = 0,
  kSlotOld,  // the record to rewrite or delete, with its lock probe
  kSlotRewrite,
  kSlotDelete,
  kSlotTryLock,
  kSlotProbe,   // does another session hold a record lock (any kind)
  kSlotProbeX,  // ... exclusively
  kSlotUnlock,
  kSlotWait,
  kSlotWaitShared,
  kSlotCount,
  kSlotCheck,
  kSlotSeqInsert,
  kSlotSeqFetch,
  kSlotUnlockOne,
  kSlotVersion,
  kSlotValueLocks,    // a change's locks on the duplicate values it gives
  kSlotAnnounce,      // into the file's lock hint
  kSlotWithdraw,      // out of it
  kSlotTake,          // a locked rewrite at once: the record and its locks
  kSlotTakeRewrite,   // ... and the rewrite (pg_at_once.cc)
  kSlotDeleteAtOnce,  // a delete with its lock probe
  kSlotTakePlain,     // a plain rewrite at once: the record, its lock probe
  kSlotSeek,          // + (key * 8 + how) * 2 + read ahead
};

// The statements of one family (PgStorage::family) take these numbers of
// the session's: family * kSlotsPerFamily + slot.
constexpr int kSlotsPerFamily = kSlotSeek + kMaxKeys * 8 * 2;

// One open of one file: on the process's session (PgStorage::session), or,
// for an output open, on a connection of its own; an input open that holds
// a snapshot reads on one of its own too, its sharing staying on the
// process's session.
class PgFile final : public StorageFile {
 public:
  PgFile(PgStorage* st) : st_(st) {}
  ~PgFile() override {
    if (!closed_) close();
  }

  Status start(const char* path, const FileDef& def, OpenMode mode,
               const Sharing& sharing, StoredFacts* facts);

  Status begin_read() override;
  void end_read() override;
  // Answered for the record just locked: whether the version the read
  // delivered is still its newest (try_lock looks, in the same round trip).
  bool snapshot_is_newest() override { return locked_newest_; }
  Status seek(int k, Seek how, const void* key, size_t key_length,
              unsigned flags, Entry* out) override;
  Status change(Change what, const char* record,
                const ChangeLockTest& lock_test, uint64_t* locked,
                bool* must_wait) override;
  Status change_at_once(Change what, const char* record,
                        const ChangeLockRule& rule,
                        const ChangeLockTest& lock_test, uint64_t* locked,
                        bool* must_wait, bool* passed) override;
  Status seek_below(int k, const void* key, size_t key_length, unsigned flags,
                    Entry* out) override;
  Status write_batch(const char* records, size_t count, size_t* written,
                     Status* statuses) override;
  LockCheck try_lock(uint64_t identity) override;
  bool locked_by_other(uint64_t identity, bool for_change) override;
  bool wait_lock(uint64_t identity, bool keep, int64_t lock_wait_ms) override;
  void release_locks() override;
  bool locked_in_this_process(uint64_t identity) override;
  Status count(uint64_t* records) override;
  Status hold_snapshot() override;
  bool bulk() const override { return indexed_ && !view_; }
  Status bulk_export(BulkExport each, void* ctx) override;
  Status bulk_import_begin(uint64_t expected) override;
  Status bulk_import_add(const BulkRecord* records, size_t count) override;
  Status bulk_import_end(bool keep) override;
  Status mark_complete() override;
  size_t check(void (*report)(void* ctx, const char* line), void* ctx) override;
  Status seq_read_next(char* record, uint32_t* length_read) override;
  Status seq_write(const char* record) override;
  Status close() override;

  bool connection_lost() const override { return lost_; }
  Status check_locks() override;
  int number() const { return number_; }
  // The process's session was lost (PgStorage::end_session): what the
  // open held on it went with it. `parents`: it was the parent's of a
  // fork, and the open is never taken up again.
  void session_ended(bool parents);
  bool holds(uint64_t identity) const {
    for (uint64_t h : held_)
      if (h == identity) return true;
    return false;
  }

 private:
  // The failure of a statement: a loss marks the open lost (its next
  // call connects again: ready()).
  Status fail(const PGresult* r) {
    if (is_loss(*conn_, r)) return lost();
    return status_of_error(r);
  }
  Status lost() {
    lost_ = true;
    return kLost;
  }
  // At the start of a call: "00" when the open stands on a live session
  // with its sharing; else it connects again (resume()).
  Status ready() {
    if (!lost_ && conn_->alive() && (sess_ == conn_ || sess_->alive()))
      return kOk;
    return resume();
  }
  Status resume();
  Status take_sharing(const Sharing& sharing);
  // Queues the statement that lets go of the open's sharing on its
  // session (the server's locks that no other open of the process needs);
  // false when there is nothing to send.
  bool queue_sharing_release();
  // What the open held on a session now lost: its record locks are
  // remembered as lost, its window and probes dropped.
  void forget_session_state();
  // Statement `slot` of the open's family, with its parameters.
  void exec(int slot, int n, const char* const* values, const int* lengths,
            const int* formats) {
    conn_->exec(family_ * kSlotsPerFamily + slot, n, values, lengths, formats);
  }
  bool lock_was_lost(uint64_t identity) const {
    for (uint64_t h : lost_locks_)
      if (h == identity) return true;
    return false;
  }
  void forget_lost_lock(uint64_t identity) {
    for (size_t i = 0; i < lost_locks_.size(); ++i) {
      if (lost_locks_[i] == identity) {
        lost_locks_.erase(lost_locks_.begin() + static_cast<long>(i));
        return;
      }
    }
  }
  // Sends what has been queued and reads the answers of its `sent`
  // statements: the first failure among them, or "00".
  Status answers(int sent) {
    if (!conn_->sync()) return lost();
    Status s = kOk;
    for (int i = 0; i < sent; ++i) {
      Result r(conn_->next());
      if (!r) return lost();
      ExecStatusType st = PQresultStatus(r);
      if (s.ok() && st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        s = fail(r);
    }
    if (!conn_->end()) return lost();
    return s;
  }
  // The two-key advisory locks that serialise changes giving one value to
  // key k of this file: (value_lock_class(k), 0), shared by every change
  // of one record and taken alone (exclusive) by a batch, then
  // (value_lock_class(k), value_hash(value)). The class is at least 2^24,
  // so it never meets the sharing keys (N, 1..5).
  uint32_t value_lock_class(int k) const {
    return (static_cast<uint32_t>(k) << 24) | static_cast<uint32_t>(number_);
  }
  // The lock keys of the open's record locks, as a bigint[] literal.
  std::string held_keys() const;
  uint64_t lock_key(uint64_t identity) const {
    return (static_cast<uint64_t>(number_) << 40) | identity;
  }
  std::string table() const { return "kalvoio.f" + num(number_); }
  std::string sequence() const { return "kalvoio.s" + num(number_); }
  std::string col(int k) const { return k == 0 ? "k0" : "a" + num(k); }
  // pg_locks: does another session hold the record lock of t.id?
  std::string probe_sql(const char* id_expr, bool exclusive_only) const;
  std::string hint_sql() const;
  void prepare(Slot s);
  void prepare_seek(int slot, int k, Seek how, int limit);
  void prepare_at_once(Slot s);
  // The process-local part of a change's lock test at once: the records
  // whose locks other opens of this file in this process hold (a bigint[]
  // literal), which the statements take for locked by another open (the
  // server cannot tell them from this open's own on a shared session).
  std::string others_locked() const;
  Status make_tables();  // an output open of an indexed file
  Status from_window(int k, int i, Entry* out);
  int win_compare(int i, const void* key, size_t key_length) const;
  bool window_answers(int k, Seek how, const void* key, size_t key_length,
                      Entry* out, Status* st);
  void drop_window();
  Status announce();
  void withdraw();
  bool wait_for(uint64_t identity, bool keep, int64_t lock_wait_ms);
  bool has_duplicates() const;
  // Queues the statement that serialises this change with every other
  // open's change giving the same value to a key with duplicates (`give`
  // per key: whether the change gives key k a value; all when null).
  void lock_values(const char* record, const bool* give);
  Status fetch_seq();
  Status copy_outcome(pg::CopyOutcome o);  // pg_bulk.h: as a status
  Status run_write(const char* record, bool in_batch, Status* one);
  Status finish_seq_segment(int extra = 0, Result* extras = nullptr);
  bool queue_guard();

  PgStorage* st_;
  Conn* conn_ = nullptr;        // where the open's statements go
  Conn* sess_ = nullptr;        // where its sharing and record locks are
  std::unique_ptr<Conn> own_;   // a connection of its own, when it has one
  bool on_session_ = false;     // sess_ is the process's session
  bool sharing_taken_ = false;  // on sess_, in its connection gen_
  uint64_t gen_ = 0;
  int family_ = 0;
  bool closed_ = true;
  bool lost_ = false;
  // An open that cannot be taken up again after a lost session: one with a
  // transaction that spans calls (a replace of a record-sequential file, a
  // held snapshot), and one whose sharing promised that nobody else
  // changes the file while it is open (exclusive, or allowing no writers):
  // another program may have changed it while this one had no session.
  bool resumable_ = true;
  Sharing sharing_{};
  // Record locks the open held when its session was lost: the server
  // dropped them, and a change of such a record is refused until the open
  // locks it again (or lets go of its locks).
  std::vector<uint64_t> lost_locks_;
  int number_ = 0;
  std::string path_;         // the catalog's name
  std::string number_text_;  // for the statements that name the number
  FileDef def_{};  // the stored keys (a view: the stored definition's)
  bool indexed_ = true;
  bool view_ = false;
  bool manual_ = false;
  OpenMode mode_ = OpenMode::kClosed;
  std::vector<uint64_t> held_;  // record locks of this open

  // Reads.
  Result last_;  // a key-only seek's row
  // The window: rows of one seek, served to the seeks after it.
  static constexpr int kReadAhead = 64;
  bool read_ahead_ = false;  // no other open can change the file
  bool exclusive_ = false;   // no other open at all
  uint64_t read_number_ = 0;
  Result win_;
  int win_key_ = -1;
  uint64_t win_read_ = 0;
  int win_pos_ = -1;
  static constexpr int kMaxWindow = kReadAhead + 2;
  int win_row_[kMaxWindow] = {};  // the result's row of each entry, in order
  int win_count_ = 0;
  int win_col_ = 0;  // the key's column
  bool win_low_whole_ = false, win_high_whole_ = false;
  bool cursor_in_window_ = false;
  bool win_answers_ = false;  // the window may answer seeks
  bool announced_ = false;    // in the file's lock hint
  // The row version of the entry last delivered, and whether the record
  // try_lock() locked last still had it then.
  bool version_valid_ = false;
  char version_ctid_[40] = {}, version_xmin_[24] = {};
  bool locked_newest_ = false;
  uint8_t cursor_[kMaxKeys][kMaxStoreKey] = {};
  size_t cursor_length_[kMaxKeys] = {};
  bool cursor_set_[kMaxKeys] = {};
  // What the last seek (or the change under way) learnt of its record's
  // lock: valid for probe_identity_ only.
  bool probe_valid_ = false;
  bool probe_for_change_ = false;
  uint64_t probe_identity_ = 0;
  bool probe_locked_ = false;

  // Record-sequential files.
  int64_t seq_pos_ = 0;   // input: last position read; output: written
  int seq_unsynced_ = 0;  // output: inserts not yet answered
  Status seq_failure_ = kOk;
  std::vector<char> seq_buf_;
  size_t seq_buf_start_ = 0, seq_buf_end_ = 0;
  bool seq_at_end_ = false;
  uint32_t seq_stored_length_ = 0;

  // An import under way (bulk_import_begin to its end).
  std::unique_ptr<pg::CopyIn> import_;
};

}  // namespace kalvoio::engine::pg
