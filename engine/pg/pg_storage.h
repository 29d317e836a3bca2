// Files on a PostgreSQL server (KALVOIO_STORAGE=postgresql://... or
// postgres://..., a libpq connection URI). docs/deploying.md has the
// server set-up; pg_storage.cc the layout and the lock keys.
#pragma once

#include <cstdint>

#include "engine/status.h"
#include "engine/storage.h"

namespace kalvoio::engine {

// The storage of the process for `uri` (made on the first call; later
// calls return the same one). Nothing is connected yet: every open makes
// its own connection. nullptr with *failure set when `uri` is not one.
Storage* pg_storage(const char* uri, Status* failure);

// How many times, since the process started, its opens on a server waited
// for the server's answer to statements sent since their last wait: the
// round trips of its calls (a diagnostic for benchmarks; counting costs no
// call to the server).
uint64_t pg_round_trips();

}  // namespace kalvoio::engine
