// Sharing between opens of a file on this machine's disk, as byte-range
// locks far beyond any data: on an indexed file's own data file, on a
// record-sequential file's companion lock file. The same bytes on both, so
// that one reading of a file's locks tells who has it (Storage::users).
// For the storages that keep files on this disk.
#pragma once

#include <cstdint>

#include "engine/platform.h"
#include "engine/status.h"

namespace kalvoio::engine {

struct Sharing;

// The file-sharing bytes. A data file's record locks and its storage's own
// bytes follow them (engine/lmdb/env.h).
inline constexpr uint64_t kShareBytePresence = (uint64_t{1} << 62) - 16;
inline constexpr uint64_t kShareByteWriters = kShareBytePresence + 1;
inline constexpr uint64_t kShareByteReadOnly = kShareBytePresence + 2;
inline constexpr uint64_t kShareByteRequest = kShareBytePresence + 3;
// On a record-sequential file's lock file: held exclusively by a backup
// while it keeps the file against output opens (with a shared lock on the
// presence byte). An output open holds it shared around its own sharing
// lock, so it waits for such a hold instead of taking it for another
// program's open.
inline constexpr uint64_t kShareByteBackupHold = kShareBytePresence + 5;

// Takes the sharing an open asks for on its lock handle `h`: "00", or
// 9/065 (nothing held) when an existing open excludes it or it excludes an
// existing one.
Status acquire_sharing(platform::Handle h, const Sharing& sharing);
void release_sharing(platform::Handle h);

}  // namespace kalvoio::engine
