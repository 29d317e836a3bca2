#include "engine/lmdb/snapshots.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "engine/platform.h"

namespace kalvoio::engine {
namespace {

struct Keeper {
  std::mutex mu;
  std::condition_variable cv;
  KeptSnapshot* watched = nullptr;
  std::thread* thread = nullptr;
  bool stop = false;
  // The thread sleeps without ticking while no snapshot is kept; the call
  // that keeps the next one wakes it.
  std::atomic<bool> parked{false};

  // Lets go of what was not used since the last tick; true while any
  // snapshot is still kept.
  bool tick() {
    bool any = false;
    for (KeptSnapshot* s = watched; s; s = s->next) {
      uint32_t uses = s->uses.load(std::memory_order_acquire);
      uint8_t expect = kSnapshotKept;
      // Kept and not used since the last tick: let it go, unless a call
      // takes it first.
      if (uses == s->seen &&
          s->state.compare_exchange_strong(expect, kSnapshotReleasing,
                                           std::memory_order_acq_rel)) {
        s->release(s);
        s->state.store(kSnapshotNone, std::memory_order_release);
      } else if (expect != kSnapshotNone) {
        any = true;
      }
      s->seen = uses;
    }
    return any;
  }

  bool any_kept() {
    for (KeptSnapshot* s = watched; s; s = s->next)
      if (s->state.load(std::memory_order_seq_cst) != kSnapshotNone)
        return true;
    return false;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stop) {
      cv.wait_for(lock, std::chrono::milliseconds(kSnapshotTickMs));
      if (stop || tick()) continue;
      // Nothing kept: park. A call that keeps a snapshot after the look
      // below sees `parked` and wakes the thread (both sides write first
      // and then read the other's, so at least one sees the other).
      parked.store(true, std::memory_order_seq_cst);
      if (!any_kept())
        cv.wait(lock, [this] {
          return stop || !parked.load(std::memory_order_seq_cst);
        });
      parked.store(false, std::memory_order_seq_cst);
    }
  }

  ~Keeper() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (thread) {
      thread->join();
      delete thread;
    }
  }
};

// Constructed on first use, destroyed at exit (or when the library is
// unloaded), which stops and joins the thread.
// Once it is gone, nothing more is kept: opens still open at exit let go
// of their snapshots at each call's end.
alignas(Keeper) unsigned char g_keeper_space[sizeof(Keeper)];
Keeper* g_keeper = nullptr;
bool g_ended = false;
struct KeeperEnd {
  ~KeeperEnd() {
    g_ended = true;
    if (g_keeper) g_keeper->~Keeper();
    g_keeper = nullptr;
  }
} g_keeper_end;

Keeper& keeper() {
  if (!g_keeper) g_keeper = new (g_keeper_space) Keeper;
  return *g_keeper;
}

// A child of fork() has no keeper thread, and the parent's may have held
// the mutex at the fork: the child starts with a keeper of its own (the
// parent's open files are not the child's to use).
void fresh_keeper_after_fork() {
  if (g_keeper) g_keeper = new (g_keeper_space) Keeper;
}
struct ForkGuard {
  ForkGuard() { platform::at_fork_child(fresh_keeper_after_fork); }
} g_fork_guard;

}  // namespace

bool snapshots_kept() { return platform::kEngineThreads && !g_ended; }

void snapshot_watch(KeptSnapshot* s) {
  if (s->registered || g_ended) return;
  Keeper& k = keeper();
  std::lock_guard<std::mutex> lock(k.mu);
  s->prev = nullptr;
  s->next = k.watched;
  if (k.watched) k.watched->prev = s;
  k.watched = s;
  s->registered = true;
  if (!k.thread && !k.stop) k.thread = new std::thread([&k] { k.run(); });
}

void snapshot_kept_now() {
  Keeper* k = g_keeper;
  if (k == nullptr || !k->parked.load(std::memory_order_seq_cst)) return;
  std::lock_guard<std::mutex> lock(k->mu);
  k->parked.store(false, std::memory_order_seq_cst);
  k->cv.notify_all();
}

void snapshot_forget(KeptSnapshot* s) {
  if (!s->registered || !g_keeper) return;
  Keeper& k = *g_keeper;
  std::lock_guard<std::mutex> lock(k.mu);
  if (s->prev) s->prev->next = s->next;
  if (s->next) s->next->prev = s->prev;
  if (k.watched == s) k.watched = s->next;
  s->prev = s->next = nullptr;
  s->registered = false;
}

}  // namespace kalvoio::engine
