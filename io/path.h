// Composition of a data file's path from the caller's data directory and
// the file's physical name.
#pragma once

#include <cstddef>

namespace kalvoio::io {

// The largest path area of any entry.
inline constexpr size_t kMaxPathArea = 36;

struct ComposedPath {
  size_t length;   // characters written before the trailing spaces
  bool cut_short;  // the physical name did not fit whole
  // The directory holds a NUL, which no file name can: the operating system
  // would end the path there, so every entry's path would name the same
  // file (or the directory itself).
  bool nul_in_dir;
  // The path may not be opened.
  bool unusable() const { return cut_short || nul_in_dir; }
};

// Fills `area` (`area_length` characters) with spaces, then writes the
// directory (the first 36 characters of `dir`, up to its first space) and
// after it the physical name, each cut off at the end of the area. No
// separator is added: the directory is used exactly as written, and one
// that begins with a space gives the bare name. A NUL in the directory is
// copied as it is and reported.
ComposedPath compose_path(char* area, size_t area_length, const char* dir,
                          const char* name, size_t name_length);

}  // namespace kalvoio::io
