/*
 * Joins directory and name by clamped copies, reporting problems in the result.
 */
#include "io/path.h"

#include <algorithm>
#include <cstring>

namespace kalvoio::io {

ComposedPath compose_path(char* area, size_t area_length, const char* dir,
                          const char* name, size_t name_length) {
  std::memset(area, ' ', area_length);
  // The directory is measured over 36 characters whatever the area's size.
  const void* space = std::memchr(dir, ' ', kMaxPathArea);
  size_t dir_length =
      space ? static_cast<size_t>(static_cast<const char*>(space) - dir)
            : kMaxPathArea;
  size_t p = std::min(dir_length, area_length);
  std::memcpy(area, dir, p);
  // p never exceeds area_length, so this cannot wrap: 30 directory characters in an area of 36
  // leave 6.
  size_t n = std::min(name_length, area_length - p);
  std::memcpy(area + p, name, n);
  // Covers the whole measured directory, even characters a shorter area cut off.
  bool nul = std::memchr(dir, '\0', dir_length) != nullptr;
  return ComposedPath{p + n, n < name_length, nul};
}

}  // namespace kalvoio::io
