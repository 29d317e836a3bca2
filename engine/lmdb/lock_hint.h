// A hint, shared by every process that uses an indexed file, that no open
// anywhere holds a record lock of it, so that a read can skip the kernel's
// lock test (a system call) while nobody locks anything.
//
// The kernel's locks stay the truth. The hint is a count of the opens that
// hold (or are about to take) record locks, in a page of the companion file
// PATH-hint that the processes map. An open announces itself before it
// takes its first lock and withdraws only after its last one is gone, so
// the count is never below the number of lock holders: a count of 0 means
// "certainly none", any other count only "maybe", and the read asks the
// kernel. A process that dies leaves its announcements behind, which only
// costs the readers their shortcut until they are withdrawn: every process
// counts its announcements in a slot of the page that it owns through a
// kernel lock, and a slot whose owner's lock is gone belongs to a dead
// process, whose count is then taken back.
//
// Like the storage's own lock file, PATH-hint must not be removed while
// the file is in use; where it is, the processes that come after go
// without the shortcut (and without record locks) until the file is no
// longer in use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/platform.h"
#include "engine/status.h"

namespace kalvoio::engine {

// The page of PATH-hint: a magic, the announcements in force (int32 at
// kHintHoldersOffset), the transactions known to be on disk (uint64 at
// kHintSyncedOffset, see env.h) and, from kHintSlotsOffset, one int32 per
// process slot.
inline constexpr size_t kHintPageSize = 4096;
inline constexpr size_t kHintHoldersOffset = 8;
inline constexpr size_t kHintSyncedOffset = 16;
inline constexpr size_t kHintSlotsOffset = 64;

struct LockHint {
  platform::Handle handle = platform::kInvalidHandle;
  void* page = nullptr;        // the mapped page
  int32_t* holders = nullptr;  // in the page: announcements in force
  int32_t* slots = nullptr;    // in the page: announcements per process
  uint64_t* synced = nullptr;  // in the page: transactions on disk
  int slot = -1;               // this process's slot, once it has one
  uint32_t misses = 0;
};

// Attaches the process to the hint of the indexed file at `path` (whose
// data file the process has open as `data`), once per storage environment.
// *out is nullptr when no hint can be had: then every read of the process
// asks the kernel, and the process takes no record locks (9/075), because
// other processes' hints would not count them. That is also the case when
// the hint was removed or replaced while other processes use the old one
// (told by the hint identities published on the data file): a new hint is
// then neither made nor trusted until they are gone. A link in the hint's
// place is refused (9/077).
Status hint_attach(const char* path, platform::Handle data, LockHint** out);

// True when no open anywhere holds a record lock of the file.
inline bool hint_none_locked(const LockHint* h) {
  return h != nullptr && std::atomic_ref<int32_t>(*h->holders).load() == 0;
}

// Before an open takes its first record lock; false when the process cannot
// announce it (no slot left), and then it must not take the lock.
bool hint_announce(LockHint* h);
// After the open's last record lock is gone.
void hint_withdraw(LockHint* h);
// A read asked the kernel because of the hint and found no lock: now and
// then, take back what processes that died had announced.
void hint_missed(LockHint* h);

}  // namespace kalvoio::engine
