// No data file of the local storage on a network share. The storage shares
// a file between processes through a map of it and byte-range locks, which
// hold between the processes of one machine only: two workstations writing
// one file on a share each see their own map and their own locks, and
// change the file under each other with every call reporting success.
// Every open there is refused with 9/080 (KALVOIO_NETWORK_SHARE names the
// one exception: a single workstation that knows no other machine opens the
// files).
#include <cstdio>
#include <string>
#include <vector>

#include "engine/file_types.h"
#include "engine/lmdb/lmdb_file.h"
#include "engine/platform.h"

namespace kalvoio::engine {
namespace {

// The directory of the file at `path`, as the path gives it ("." for a
// bare name).
std::string directory_of(const char* path) {
  std::string p = path;
  size_t cut = std::string::npos;
  for (size_t i = 0; i < p.size(); ++i)
    if (platform::is_path_separator(p[i])) cut = i;
#ifdef _WIN32
  // "C:NAME": the drive's current directory.
  if (cut == std::string::npos && p.size() >= 2 && p[1] == ':')
    return p.substr(0, 2);
#endif
  if (cut == std::string::npos) return ".";
  return p.substr(0, cut + 1);
}

// Says once per directory and process what was found there.
void tell_once(const std::string& dir, const std::string& kind, bool allowed) {
  static std::vector<std::string> told;
  for (const std::string& d : told)
    if (d == dir) return;
  if (told.size() < 64) told.push_back(dir);
  std::string shown = dir;
  if (shown == ".") platform::current_directory(&shown);
  if (allowed) {
    std::fprintf(stderr,
                 "kalvoio: %s is on a network share (%s): "
                 "KALVOIO_NETWORK_SHARE=single-workstation lets this "
                 "workstation use its data files there; no other machine may "
                 "open them\n",
                 shown.c_str(), kind.c_str());
    return;
  }
  std::fprintf(stderr,
               "kalvoio: %s is on a network share (%s): the data files there "
               "are not opened (9/080), since workstations sharing them on "
               "the local storage would corrupt them; keep the practice's "
               "files on its server (KALVOIO_STORAGE, see docs/deploying.md)\n",
               shown.c_str(), kind.c_str());
}

// 9/080 when `where` (a directory, or a file) is on a share, telling so;
// *remote whether it is (also under the exception).
Status refuse_remote(const std::string& where, bool allowed, bool* remote) {
  std::string kind;
  *remote = platform::on_remote_file_system(where.c_str(), &kind);
  if (!*remote) return kOk;
  tell_once(where, kind, allowed);
  return allowed ? kOk : Status::class9(kErrRemoteFileSystem);
}

}  // namespace

Status refuse_remote_directory(const std::string& dir,
                               const StorageOptions& options) {
  bool remote = false;
  return refuse_remote(dir, options.network_share_allowed, &remote);
}

Status refuse_remote_file(const char* path, const StorageOptions& options) {
  bool remote = false;
  const bool allowed = options.network_share_allowed;
  Status s = refuse_remote(directory_of(path), allowed, &remote);
  if (remote) return s;
  // A data file that is a link to a file on a share: the file's own file
  // system (the link followed).
  if (platform::probe(path) == platform::PathKind::kFile)
    return refuse_remote(path, allowed, &remote);
  return kOk;
}

}  // namespace kalvoio::engine
