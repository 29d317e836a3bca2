// A storage that decorates another: KALVOIO_STORAGE=wrap:SETTING opens
// every file on the storage SETTING names, through objects of its own that
// pass each call on. The contract tests run on it to show that a storage
// added by registration alone is used as the built-in ones are: the
// engine, the entries and the tools ask what it can do, never its name
// (which, like everything else, is the decorated storage's). Each call it
// passes on is counted, so that a test can see the wrapper was used.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/file.h"
#include "engine/storage.h"
#include "engine/storage_registry.h"

namespace kalvoio::engine {

// Calls the wrapper passed on (wrap_storage_test.cc).
std::atomic<uint64_t> wrap_storage_calls{0};

namespace {

// The array holds six characters, the terminating NUL included, so sizeof kPrefix - 1 is 5: the
// length compared in names_wrap and skipped before the decorated storage's setting.
constexpr const char kPrefix[] = "wrap:";

// Relaxed order is enough: the counter must lose no increment when threads meet, but no other data
// is published through it.
void tally() { wrap_storage_calls.fetch_add(1, std::memory_order_relaxed); }

// One open file: arguments, out-parameters and results go through unchanged. Methods without a
// tally(), such as seek and bulk_import_add, leave the counter as it was, so a test that watches
// it has to use a call that has one.
class WrapFile final : public StorageFile {
 public:
  explicit WrapFile(std::unique_ptr<StorageFile> in) : in_(std::move(in)) {}

  // The comma operator counts first and then returns the decorated file's status, so a begin_read
  // that fails is counted as well.
  Status begin_read() override { return tally(), in_->begin_read(); }
  void end_read() override { in_->end_read(); }
  bool snapshot_is_newest() override { return in_->snapshot_is_newest(); }
  Status seek(int k, Seek how, const void* key, size_t key_length,
              unsigned flags, Entry* out) override {
    return in_->seek(k, how, key, key_length, flags, out);
  }
  Status seek_below(int k, const void* key, size_t key_length, unsigned flags,
                    Entry* out) override {
    return in_->seek_below(k, key, key_length, flags, out);
  }
  Status change(Change what, const char* record,
                const ChangeLockTest& lock_test, uint64_t* locked,
                bool* must_wait) override {
    tally();
    return in_->change(what, record, lock_test, locked, must_wait);
  }
  // Goes to the decorated file's own change_at_once instead of being put together here from
  // locking and change, so that file's way of doing it is the one under test and the counter rises
  // by one.
  Status change_at_once(Change what, const char* record,
                        const ChangeLockRule& rule,
                        const ChangeLockTest& lock_test, uint64_t* locked,
                        bool* must_wait, bool* passed) override {
    tally();
    return in_->change_at_once(what, record, rule, lock_test, locked, must_wait,
                               passed);
  }
  // One tally for the whole batch, whatever n is: 50 records in one call raise the counter by 1,
  // not by 50.
  Status write_batch(const char* records, size_t n, size_t* written,
                     Status* statuses) override {
    tally();
    return in_->write_batch(records, n, written, statuses);
  }
  LockCheck try_lock(uint64_t identity) override {
    return in_->try_lock(identity);
  }
  bool lock_before_change() override { return in_->lock_before_change(); }
  bool locked_by_other(uint64_t identity, bool for_change) override {
    return in_->locked_by_other(identity, for_change);
  }
  bool wait_lock(uint64_t identity, bool keep, int64_t lock_wait_ms) override {
    return in_->wait_lock(identity, keep, lock_wait_ms);
  }
  void release_locks() override { in_->release_locks(); }
  bool locked_in_this_process(uint64_t identity) override {
    return in_->locked_in_this_process(identity);
  }
  bool connection_lost() const override { return in_->connection_lost(); }
  Status check_locks() override { return in_->check_locks(); }
  Status count(uint64_t* records) override { return in_->count(records); }
  size_t check(void (*report)(void* ctx, const char* line),
               void* ctx) override {
    return in_->check(report, ctx);
  }
  Status hold_snapshot() override { return in_->hold_snapshot(); }
  bool bulk() const override { return in_->bulk(); }
  Status bulk_export(BulkExport each, void* ctx) override {
    return in_->bulk_export(each, ctx);
  }
  // The import is counted here, once; the bulk_import_add calls that bring its records and the
  // bulk_import_end that finishes it add nothing.
  Status bulk_import_begin(uint64_t expected) override {
    tally();
    return in_->bulk_import_begin(expected);
  }
  Status bulk_import_add(const BulkRecord* records, size_t count) override {
    return in_->bulk_import_add(records, count);
  }
  Status bulk_import_end(bool keep) override {
    return in_->bulk_import_end(keep);
  }
  Status mark_complete() override {
    tally();
    return in_->mark_complete();
  }
  Status seq_read_next(char* record, uint32_t* length_read) override {
    return in_->seq_read_next(record, length_read);
  }
  Status seq_write(const char* record) override {
    tally();
    return in_->seq_write(record);
  }
  // Passes the close on but keeps in_, so the decorated object lives until this wrapper is
  // destroyed.
  Status close() override { return in_->close(); }

 private:
  std::unique_ptr<StorageFile> in_;
};

// The storage side of the wrapper: open puts each file it gets into a WrapFile, while the other
// methods hand back the decorated storage's answers as they are.
class WrapStorage final : public Storage {
 public:
  explicit WrapStorage(Storage* in) : in_(in) {}

  // By name the two storages cannot be told apart; only their pointers differ, which is what the
  // test compares.
  const char* name() const override { return in_->name(); }
  StorageCapabilities capabilities() const override {
    return in_->capabilities();
  }
  std::string place() const override { return in_->place(); }
  Status open(const char* path, const FileDef& def, OpenMode mode,
              const Sharing& sharing, StoredFacts* facts,
              std::unique_ptr<StorageFile>* out) override {
    tally();
    std::unique_ptr<StorageFile> f;
    Status s = in_->open(path, def, mode, sharing, facts, &f);
    // Wrapped whenever a file came back, whatever the status says; without one *out stays
    // untouched and the caller has only s to go by.
    if (f) *out = std::make_unique<WrapFile>(std::move(f));
    return s;
  }
  Status describe(const char* path, FileDef* def) override {
    return in_->describe(path, def);
  }
  Status rebuild(const char* path, RebuildReport* report,
                 std::string* why) override {
    return in_->rebuild(path, report, why);
  }
  // The handle is the decorated storage's own, stored unwrapped, so request_unlock can give it
  // back there without any translation.
  Status request_lock(const char* path, intptr_t* handle) override {
    return in_->request_lock(path, handle);
  }
  // The test of request locks expects a release to raise the counter by exactly one; a second
  // tally on this path would break it.
  void request_unlock(intptr_t handle) override {
    tally();
    in_->request_unlock(handle);
  }
  Status list(const char* dir, std::vector<DirectoryFile>* out,
              std::string* why) override {
    return in_->list(dir, out, why);
  }
  Status remove(const char* path) override { return in_->remove(path); }
  // Hands out the decorated storage's object itself, so calls made on it pass neither through this
  // wrapper nor through the counter.
  FileBackup* file_backup() override { return in_->file_backup(); }
  Status make_directory(const char* dir, std::string* why) override {
    return in_->make_directory(dir, why);
  }
  bool other_word_size(const char* path) override {
    return in_->other_word_size(path);
  }
  bool users(const char* path, std::vector<FileUser>* out,
             std::string* why) override {
    return in_->users(path, out, why);
  }

 private:
  // Not owned: the wrapper never deletes it, and it must outlive the wrapper and be the same
  // storage that its own setting names.
  Storage* in_;
};

// A setting shorter than the prefix compares unequal, so "wrap" is not taken, while "wrap:" alone
// is and is left for make_wrap to refuse.
bool names_wrap(const std::string& setting) {
  return setting.compare(0, sizeof kPrefix - 1, kPrefix) == 0;
}

// The decorated storage is made by the registry with the engine's options:
// the wrapper itself acts on none.
Storage* make_wrap(const std::string& setting, const StorageOptions&,
                   std::string* why, const char**) {
  Status failure = kOk;
  // Relies on names_wrap having matched, since the pointer skips five characters unchecked:
  // "wrap:lmdb" looks up "lmdb". The status in failure goes no further than this function; the
  // caller learns of a refusal from nullptr and *why.
  Storage* in = storage_named(setting.c_str() + sizeof kPrefix - 1, &failure);
  if (in == nullptr) {
    *why = "wrap: names no storage to decorate";
    return nullptr;
  }
  return new WrapStorage(in);
}

// The wrapper keeps nothing of its own in a practice, so setting one up is entirely the decorated
// storage's work, under its setting without the prefix.
bool set_up_wrap(const std::string& setting, const char* practice,
                 std::string* report, std::string* why) {
  return set_up_practice(setting.c_str() + sizeof kPrefix - 1, practice, report,
                         why);
}

// The initializer runs the registration during static initialization, so linking this object file
// into a program is all it takes; no code has to call it.
const bool registered = [] {
  register_storage_kind({names_wrap, make_wrap, set_up_wrap});
  return true;
}();

}  // namespace
}  // namespace kalvoio::engine
