// New files and directories under names that others can foresee (NAME.new-
// PID and the like): made where nothing has the name yet (platform.h,
// create_new_in), and under a fresh name of the same form when something
// does, so that whatever was planted there is left alone and never used.
#pragma once

#include <cstdint>
#include <string>

#include "engine/platform.h"

namespace kalvoio::engine {

// Makes the new file `name` in `dir`, or, when anything has that name
// already, NAME-XXXXXXXX (eight random hexadecimal digits), tried a few
// times. The name made in *made; kInvalidHandle with *err when none could
// be made.
platform::Handle create_fresh_in(const platform::Directory& dir,
                                 const std::string& name, uint32_t mode,
                                 std::string* made, platform::Err* err);

// The same for a directory (for this user alone).
bool make_fresh_directory_in(const platform::Directory& dir,
                             const std::string& name, std::string* made,
                             platform::Err* err);

// Does `tail` (what follows the fixed part of such a name) read as one:
// digits, then optionally "-" and eight hexadecimal digits?
bool is_fresh_tail(const char* tail);

// The directory part of `path` (with its separator; "" for a bare name)
// and the name after it.
void split_path(const std::string& path, std::string* dir, std::string* name);

}  // namespace kalvoio::engine
