// Files on a PostgreSQL server (KALVOIO_STORAGE=postgresql://... or
// postgres://..., a libpq connection URI). docs/deploying.md has the
// server set-up; pg_storage.cc the layout and the lock keys.
#pragma once

#include <cstdint>
#include <string>

#include "engine/status.h"
#include "engine/storage.h"

namespace kalvoio::engine {

// The storage of the process for `uri` (made on the first call; later
// calls return the same one). Nothing is connected yet: every open makes
// its own connection. nullptr with *failure set when `uri` is not one.
Storage* pg_storage(const char* uri, const StorageOptions& options,
                    Status* failure);

#ifndef _WIN32
// Is `name` a practice's name the set-up takes (1 to 48 of a-z, 0-9 and _,
// not beginning with a digit)?
bool practice_name_ok(const char* name);

// Sets up (or brings up to date) the practice `practice` on the server of
// `uri`, connected as a superuser: the roles <practice>_owner (no login)
// and <practice>_app (the workstations' login), the database <practice>
// owned by the first, and in it engine/pg/server_setup.sql. Idempotent.
// *report: what was made, one line each; false with *why (never the
// URI's password) on failure.
bool pg_set_up_practice(const char* uri, const char* practice,
                        std::string* report, std::string* why);
#endif
// How many times, since the process started, its opens on a server waited
// for the server's answer to statements sent since their last wait: the
// round trips of its calls (a diagnostic for benchmarks; counting costs no
// call to the server).
uint64_t pg_round_trips();

}  // namespace kalvoio::engine
