// The local-disk storage (LMDB for indexed files, plain files for
// record-sequential ones): the default.
#pragma once

#include "engine/storage.h"

namespace kalvoio::engine {

Storage* lmdb_storage();

}  // namespace kalvoio::engine
