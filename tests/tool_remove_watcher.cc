// Removes a data file through the engine and tells, at the instant the
// data file's name goes, whether the file is held alone then (another
// handle's look at the sharing byte of LOCK-FILE, the file its sharing
// locks live on: the data file itself for an indexed file, its "-lock" for
// a record-sequential one). Prints "unlink held" or "unlink not held" for
// each removal of PATH, then "remove STATUS".
//   tool_remove_watcher PATH LOCK-FILE
//
// The look is made by a definition of unlink() of its own, which the
// engine linked into this program calls in place of libc's; it forwards
// every call to libc's.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/backup.h"
#include "engine/lmdb/env.h"

using namespace kalvoio::engine;

namespace {
const char* g_path = nullptr;
const char* g_lock_file = nullptr;

bool held_alone() {
  int fd = ::open(g_lock_file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(kShareBytePresence);
  fl.l_len = 1;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_WRLCK;
  ::close(fd);
  return held;
}
}  // namespace

extern "C" int unlink(const char* path) {
  using Real = int (*)(const char*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "unlink"));
  if (g_path && std::strcmp(path, g_path) == 0)
    std::printf("unlink %s\n", held_alone() ? "held" : "not held");
  return real(path);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PATH LOCK-FILE\n", argv[0]);
    return 2;
  }
  g_path = argv[1];
  g_lock_file = argv[2];
  Status s = remove_data_file(argv[1], nullptr);
  std::printf("remove %s\n", to_string(s).c_str());
  return 0;
}
