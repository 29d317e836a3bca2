// Sharing between opens of a file on this disk (disk_sharing.h).
#include "engine/disk_sharing.h"

#include "engine/storage.h"

namespace kalvoio::engine {

Status acquire_sharing(platform::Handle h, const Sharing& sharing) {
  using platform::LockKind;
  if (sharing.exclusive) {
    return platform::try_lock(h, kShareBytePresence, 1, LockKind::kExclusive)
               ? kOk
               : kFileShared;
  }
  if (!platform::try_lock(h, kShareBytePresence, 1, LockKind::kShared))
    return kFileShared;
  // Writers announce themselves on one byte, input opens that allow no
  // writers on another; each side takes its own byte first and then looks
  // at the other's, so that of two racing opens at least one sees the
  // other.
  uint64_t mine = 0, theirs = 0;
  if (sharing.writes) {
    mine = kShareByteWriters;
    theirs = kShareByteReadOnly;
  } else if (sharing.refuses_writers) {
    mine = kShareByteReadOnly;
    theirs = kShareByteWriters;
  } else {
    return kOk;
  }
  if (!platform::try_lock(h, mine, 1, LockKind::kShared) ||
      platform::lock_conflicts(h, theirs, 1, LockKind::kExclusive)) {
    release_sharing(h);
    return kFileShared;
  }
  return kOk;
}

void release_sharing(platform::Handle h) {
  platform::unlock(h, kShareBytePresence, 4);
}

}  // namespace kalvoio::engine
