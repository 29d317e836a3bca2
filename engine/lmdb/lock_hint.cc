// The shared hint that no record lock is held (lock_hint.h).
//
// PATH-hint holds one page: a magic, the count of announcements in force,
// the durable-commit mark (env.h) and one count per process slot. Kernel locks
// on bytes of the hint file far beyond the page: kUsersByte, held shared by
// every attached process for as long as it lives (exclusive for the moment a
// first user sets the page up), and one byte per slot, held exclusively by the
// slot's owner.
//
// Orders that keep the count from ever falling below the truth: an
// announcement adds to the total before the slot, a withdrawal takes from
// the slot before the total, and a dead process's slot is emptied before
// its count is taken from the total. A process that dies in between leaves
// the total too high, which costs time, never a missed lock.
#include "engine/lmdb/lock_hint.h"

#include <cstdio>
#include <cstring>

#include "engine/file_types.h"
#include "engine/lmdb/env.h"

namespace kalvoio::engine {
namespace {

constexpr size_t kPageSize = kHintPageSize;
constexpr int kSlots = static_cast<int>((kPageSize - kHintSlotsOffset) / 4);
constexpr char kMagic[8] = {'K', 'V', 'H', 'I', 'N', 'T', '0', '1'};
constexpr uint64_t kUsersByte = uint64_t{1} << 20;
constexpr int64_t kAttachWaitMs = 10000;
constexpr uint32_t kSweepEvery = 1024;  // misses between sweeps

inline uint64_t slot_byte(int i) { return kUsersByte + 1 + i; }

inline std::atomic_ref<int32_t> at(int32_t& v) {
  return std::atomic_ref<int32_t>(v);
}

// Takes back the announcements of slot `i`, whose owner is gone (the caller
// holds the slot's byte).
void empty_slot(LockHint* h, int i) {
  int32_t left = at(h->slots[i]).exchange(0);
  if (left != 0) at(*h->holders).fetch_sub(left);
}

}  // namespace

Status hint_attach(const char* path, platform::Handle data, LockHint** out) {
  *out = nullptr;
  char hint_path[kMaxPathLength + 8];
  companion_path(hint_path, sizeof hint_path, path, kHintCompanion);
  switch (find_companion(data, kCompanionHintBase, hint_path)) {
    case CompanionFound::kNotAFile:
      return Status::class9(kErrCompanion);
    case CompanionFound::kRemovedInUse:
      // Others still count their locks in the old one: a new hint made now
      // would show none of those.
      return kOk;
    case CompanionFound::kUsable:
      break;
  }
  platform::Err err;
  platform::Handle h = platform::open_companion(hint_path, true, &err);
  if (h == platform::kInvalidHandle)
    return err == platform::Err::kIsLink || err == platform::Err::kIsDirectory
               ? Status::class9(kErrCompanion)
               : kOk;  // no hint to be had: go without
  if (platform::kCompanionsReplaceableInUse &&
      !companion_publish(data, kCompanionHintBase, h)) {
    platform::close_file(h);  // another hint is in use: go without
    return kOk;
  }
  auto fail = [&]() -> Status {
    platform::close_file(h);
    return kOk;
  };
  if (platform::try_lock(h, kUsersByte, 1, platform::LockKind::kExclusive)) {
    // Nobody else uses the hint: start it afresh. (A process that has no
    // hint takes no record locks, so it cannot be missed.)
    char page[kPageSize] = {};
    std::memcpy(page, kMagic, sizeof kMagic);
    if (!platform::write_at(h, page, sizeof page, 0, &err)) return fail();
    if (!platform::try_lock(h, kUsersByte, 1, platform::LockKind::kShared))
      return fail();
  } else if (!platform::wait_lock(h, kUsersByte, 1, platform::LockKind::kShared,
                                  kAttachWaitMs)) {
    return fail();
  }
  uint64_t size = 0;
  if (!platform::file_size(h, &size) || size < kPageSize) return fail();
  void* page = platform::map_shared(h, kPageSize);
  if (page == nullptr) return fail();
  if (std::memcmp(page, kMagic, sizeof kMagic) != 0) {
    platform::unmap_shared(page, kPageSize);
    return fail();
  }
  LockHint* lh = new LockHint;
  lh->handle = h;
  lh->page = page;
  lh->holders =
      reinterpret_cast<int32_t*>(static_cast<char*>(page) + kHintHoldersOffset);
  lh->slots =
      reinterpret_cast<int32_t*>(static_cast<char*>(page) + kHintSlotsOffset);
  lh->synced =
      reinterpret_cast<uint64_t*>(static_cast<char*>(page) + kHintSyncedOffset);
  *out = lh;
  return kOk;
}

bool hint_announce(LockHint* h) {
  if (h == nullptr) return false;
  if (h->slot < 0) {
    for (int i = 0; i < kSlots; ++i) {
      if (!platform::try_lock(h->handle, slot_byte(i), 1,
                              platform::LockKind::kExclusive))
        continue;
      empty_slot(h, i);  // left by a process that died
      h->slot = i;
      break;
    }
    if (h->slot < 0) return false;
  }
  at(*h->holders).fetch_add(1);
  at(h->slots[h->slot]).fetch_add(1);
  return true;
}

void hint_withdraw(LockHint* h) {
  if (h == nullptr || h->slot < 0) return;
  at(h->slots[h->slot]).fetch_sub(1);
  at(*h->holders).fetch_sub(1);
}

void hint_missed(LockHint* h) {
  if (h == nullptr || ++h->misses % kSweepEvery != 0) return;
  for (int i = 0; i < kSlots; ++i) {
    if (i == h->slot || at(h->slots[i]).load() == 0) continue;
    // A slot whose byte can be had has no owner any more.
    if (!platform::try_lock(h->handle, slot_byte(i), 1,
                            platform::LockKind::kExclusive))
      continue;
    empty_slot(h, i);
    platform::unlock(h->handle, slot_byte(i), 1);
  }
}

}  // namespace kalvoio::engine
