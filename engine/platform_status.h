// The status of an operating-system failure: every platform error maps
// here, in one place, for the engine and the storages alike.
#pragma once

#include "engine/platform.h"
#include "engine/status.h"

namespace kalvoio::engine {

Status status_from_platform(platform::Err err);

}  // namespace kalvoio::engine
