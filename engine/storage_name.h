// The name by which a storage that workstations share (the PostgreSQL
// server) knows a file: the same for every spelling of one path, and, under
// a name root (KALVOIO_NAME_ROOT), the same for workstations that reach the
// practice's files by different local paths (a Windows drive "P:\", a Linux
// mount "/srv/practice").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kalvoio::engine {

// How a path is spelled and compared.
//   kPosix    "/" separates; names compare exactly.
//   kWindows  "/" and "\" separate; a path is absolute with a drive
//             ("C:\...") or as a share ("\\server\share\..."); drive
//             letters and names compare without regard to ASCII case.
enum class PathRules : uint8_t { kPosix, kWindows };

#ifdef _WIN32
inline constexpr PathRules kHostPathRules = PathRules::kWindows;
#else
inline constexpr PathRules kHostPathRules = PathRules::kPosix;
#endif

// Does `path` name one place whatever the working directory (POSIX: it
// begins with "/"; Windows: a drive and a separator, or a share)?
bool is_absolute_path(std::string_view path, PathRules rules);

// The storage's name of the file at `path`. The path is made absolute from
// `cwd` (the working directory, absolute) when it is not, and taken apart
// into its names: "." and empty names are dropped, ".." drops the name
// before it (never the drive, share or top).
//  - When `root` is an absolute path and the file lies below it (compared
//    name by name, so "/srv/pr" is not above "/srv/practice/x"), the name
//    is the path from the root: "DATA/CLAIM.DAT", "/" between names, no
//    leading "/". It never equals an absolute name.
//  - Otherwise (no root, a root that is not absolute, a file outside it, or
//    the root itself) the absolute path: "/srv/x/CLAIM.DAT", or on Windows
//    "C:/X/CLAIM.DAT" and "//server/share/X" ("/" separators, an upper-case
//    drive letter).
// A path that ends in a separator, "." or ".." keeps one "/" at its end.
// When `cwd` is not absolute (it could not be found), a relative path stays
// relative, its names taken apart as above.
std::string storage_name(std::string_view path, std::string_view cwd,
                         std::string_view root, PathRules rules);

}  // namespace kalvoio::engine
