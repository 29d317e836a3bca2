// Opening and closing an indexed file of the local disk (lmdb_file.h): the
// data file's environment, the stored definition checked (or, for output,
// stored anew with the file emptied, in one transaction), the open's own
// handle for its sharing and record locks.
#include "engine/lmdb/lmdb_file.h"

#include <cstdio>
#include <cstring>

#include "engine/lmdb/write_txn.h"

namespace kalvoio::engine {
namespace {

Status open_lock_handle(LmdbFile* f, bool need_write) {
  platform::Err err;
  f->lock_handle = platform::open_file(f->path, true, false, &err);
  if (f->lock_handle == platform::kInvalidHandle && !need_write)
    f->lock_handle = platform::open_file(f->path, false, false, &err);
  if (f->lock_handle == platform::kInvalidHandle)
    return status_from_platform(err);
  return kOk;
}

}  // namespace

Status read_stored_def(Env* e, layout::StoredDef* out) {
  MDB_txn* txn = nullptr;
  int rc = env_begin_read(e, &txn);
  if (rc != 0) return status_from_mdb(rc);
  MDB_val k = mdb_value(layout::kMetaDefKey, layout::kMetaDefKeyLength), v;
  rc = mdb_get(txn, e->meta, &k, &v);
  Status s = kOk;
  if (rc == MDB_NOTFOUND) {
    s = Status::class9(kErrNotEngineFile);
  } else if (rc != 0) {
    s = status_from_mdb(rc);
  } else {
    switch (layout::decode_definition(v.mv_data, v.mv_size, out)) {
      case layout::Decoded::kOk:
        break;
      case layout::Decoded::kForeign:
        s = Status::class9(kErrNotEngineFile);
        break;
      case layout::Decoded::kDamaged:
        s = Status::class9(kErrDamaged);
        break;
    }
  }
  mdb_txn_abort(txn);
  return s;
}

void stored_to_def(const layout::StoredDef& s, FileDef* d) {
  d->organisation = Organisation::kIndexed;
  d->record_length = s.record_length;
  layout::keys_from_stored(s, d);
}

bool looks_like_lmdb(const char* path, Status* failure) {
  if (failure) *failure = kOk;
  platform::Err err;
  platform::Handle h = platform::open_file(path, false, false, &err);
  // A file that cannot be read cannot be told to be anything: the caller
  // learns why, instead of taking it for a plain file (which an output
  // open would then replace).
  auto io_failure = [&](platform::Err e) {
    if (failure) *failure = status_from_platform(e);
    return false;
  };
  if (h == platform::kInvalidHandle) return io_failure(err);
  unsigned char head[32];
  int64_t n = platform::read_at(h, head, sizeof head, 0);
  platform::close_file(h);
  if (n < 0) return io_failure(platform::Err::kOther);
  if (n < 24) return false;
  const uint32_t magic = 0xBEEFC0DE;
  for (int off : {16, 12}) {
    uint32_t m;
    std::memcpy(&m, head + off, 4);
    if (m == magic) return true;
  }
  return false;
}

LmdbFile::LmdbFile(const FileDef& d, const char* file_path, OpenMode m,
                   const StorageOptions& o)
    : def(d), options(o), mode(m) {
  std::snprintf(path, sizeof path, "%s", file_path);
  kept.owner = this;
  kept.release = [](KeptSnapshot* s) {
    mdb_txn_reset(static_cast<LmdbFile*>(s->owner)->rtxn);
  };
}

LmdbFile::~LmdbFile() { close_indexed(); }

Status LmdbFile::open(const Sharing& sharing, bool exists, StoredFacts* facts) {
  Status s = env_acquire(path, mode == OpenMode::kOutput, options, &env);
  if (!s.ok()) {
    env = nullptr;
    // A file this open created and could not make (a full disk, a failed
    // write) is not left behind without its two first pages, where it
    // would answer as a foreign file to every later open, "15" included.
    uint64_t left = 0;
    if (!exists && platform::probe(path, &left) == platform::PathKind::kFile &&
        left < 8192)
      platform::remove_file(path);
    return s;
  }
  // From here on the destructor gives everything back.
  env_prev = nullptr;
  env_next = env->opens;
  if (env->opens) env->opens->env_prev = this;
  env->opens = this;
  if (env->read_only && mode != OpenMode::kInput) return kOpenModeRefused;

  layout::StoredDef stored;
  bool view = def.organisation == Organisation::kRecordSequential;
  if (mode != OpenMode::kOutput) {
    s = read_stored_def(env, &stored);
    if (!s.ok()) return s;
    FileDef on_file{};
    stored_to_def(stored, &on_file);
    if (!view && !definitions_match(on_file, def)) return kAttributeConflict;
    if (view) {
      // The view reads the records of the indexed file in prime-key order.
      layout::keys_from_stored(stored, &def);
    }
    facts->stored = on_file;
  } else {
    stored = layout::stored_from(def);
    facts->stored = def;
  }
  facts->indexed = true;
  s = open_lock_handle(this, mode != OpenMode::kInput);
  if (s.ok()) s = acquire_sharing(lock_handle, sharing);
  if (!s.ok()) return s;
  // A remove (or a rebuild's replacement) holds the file alone while its
  // name goes: an open that came by the file before then and got its
  // sharing only after must not go on with a file nobody else finds.
  uint64_t dev = 0, ino = 0;
  if (!platform::file_identity(lock_handle, &dev, &ino) || dev != env->dev ||
      ino != env->ino || !platform::names_file(path, lock_handle)) {
    name_moved = true;
    return kFileNotFound;
  }

  if (mode == OpenMode::kOutput) {
    // Empty the file and store the new definition in one transaction.
    Env* e = env;
    s = in_write_txn(e, [&](MDB_txn* txn, Status*) -> Step {
      for (int k = 0; k < kMaxKeys; ++k) {
        int rc = mdb_drop(txn, e->keys[k], 0);
        if (rc != 0) return Step::lmdb(rc);
      }
      MDB_val k = mdb_value(layout::kMetaDefKey, layout::kMetaDefKeyLength);
      MDB_val v = mdb_value(&stored, sizeof stored);
      int rc = mdb_put(txn, e->meta, &k, &v, 0);
      if (rc != 0) return Step::lmdb(rc);
      uint64_t first = layout::kFirstSequence;
      k = mdb_value(layout::kMetaSeqKey, layout::kMetaSeqKeyLength);
      v = mdb_value(&first, 8);
      return Step::lmdb(mdb_put(txn, e->meta, &k, &v, 0));
    });
    if (!s.ok()) return s;
    // A file created here is on stable storage only with its directory
    // entry.
    if (!exists && env->sync_full) platform::sync_directory_of(path);
  }

  int rc = env_begin_read(env, &rtxn);
  if (rc != 0) return status_from_mdb(rc);
  mdb_txn_reset(rtxn);
  header_length = layout::header_length(def.key_count);
  return kOk;
}

void LmdbFile::close_indexed() {
  import_abort();
  snapshot_forget(&kept);
  for (auto& c : cursors) {
    if (c) mdb_cursor_close(c);
    c = nullptr;
  }
  if (rtxn) mdb_txn_abort(rtxn);
  rtxn = nullptr;
  if (lock_handle != platform::kInvalidHandle) {
    // Closing our own descriptor drops this open's sharing and record
    // locks, and nothing of any other open.
    platform::close_file(lock_handle);
    lock_handle = platform::kInvalidHandle;
    locks_held = false;
  }
  withdraw();
  if (env) {
    if (env_prev) env_prev->env_next = env_next;
    if (env_next) env_next->env_prev = env_prev;
    if (env->opens == this) env->opens = env_next;
    env_prev = env_next = nullptr;
    env_release(env);
  }
  env = nullptr;
}

Status LmdbFile::close() {
  close_indexed();
  return kOk;
}

// An indexed file is read by its keys (a record-sequential view of it
// too): the engine never asks for these.
Status LmdbFile::seq_read_next(char*, uint32_t*) {
  return Status::class9(kErrResource);
}
Status LmdbFile::seq_write(const char*) { return Status::class9(kErrResource); }

}  // namespace kalvoio::engine
