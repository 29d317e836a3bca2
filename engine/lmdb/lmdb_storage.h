// The local-disk storage (LMDB for indexed files, plain files for
// record-sequential ones): the default.
#pragma once

#include "engine/storage.h"

namespace kalvoio::engine {

// The storage, made with the engine's options (the first call's: there is
// one for the process, as there is one engine).
Storage* lmdb_storage(const StorageOptions& options);

}  // namespace kalvoio::engine
