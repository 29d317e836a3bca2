// Read snapshots kept from one call to the next.
//
// Beginning an LMDB read snapshot costs a look at the reader table and the
// meta pages on every call. While nothing has been committed since an
// open's last call, its snapshot is still the newest, so the open keeps it
// (and its cursors' places) between calls and the next call only compares
// the snapshot's transaction with the last one committed.
//
// A kept snapshot holds its pages: a writer cannot reuse pages freed after
// it, and the file grows. So no snapshot is kept long by an open that makes
// no calls: a thread of the engine lets go of every snapshot that was not
// used for one tick (kSnapshotTickMs), so an idle open holds one for at
// most two ticks (the thread ticks only while some snapshot is kept); and a
// process that is about to change a file first lets go of its own snapshots of
// that file. A snapshot whose reads failed is never kept. Where the engine may
// not run threads (the Windows DLL), snapshots are not kept.
#pragma once

#include <atomic>
#include <cstdint>

namespace kalvoio::engine {

class LmdbFile;

inline constexpr int kSnapshotTickMs = 1;

// The state of an open's read snapshot, shared with the keeper thread.
enum SnapshotState : uint8_t {
  kSnapshotNone,       // reset: the next call renews it
  kSnapshotKept,       // idle, kept since the last call
  kSnapshotInUse,      // a call is reading it
  kSnapshotReleasing,  // the keeper thread is resetting it
};

struct KeptSnapshot {
  std::atomic<uint8_t> state{kSnapshotNone};
  std::atomic<uint32_t> uses{0};  // calls that ended with it kept
  uint32_t seen = 0;              // the keeper's: uses at its last tick
  bool registered = false;
  KeptSnapshot* prev = nullptr;
  KeptSnapshot* next = nullptr;
  void (*release)(KeptSnapshot*) = nullptr;  // resets the transaction
  void* owner = nullptr;                     // for release
};

// Does this process keep snapshots between calls?
bool snapshots_kept();
// Puts `s` under the keeper's watch (once); drops it (at close, before its
// transaction goes): after snapshot_forget returns the keeper no longer
// touches it.
void snapshot_watch(KeptSnapshot* s);
// After a call kept its snapshot (state stored): wakes the keeper thread
// when it sleeps for want of kept snapshots.
void snapshot_kept_now();
void snapshot_forget(KeptSnapshot* s);

}  // namespace kalvoio::engine
