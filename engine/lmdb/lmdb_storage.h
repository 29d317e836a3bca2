// The local-disk storage (LMDB for indexed files, plain files for
// record-sequential ones): the default.
#pragma once

#include "engine/storage.h"

namespace kalvoio::engine {

// The storage made with `options` (kept by reference, so they must outlive
// it): one per options object for the process's life, the engine's
// (storage_options()) among them.
Storage* lmdb_storage(const StorageOptions& options);

}  // namespace kalvoio::engine
