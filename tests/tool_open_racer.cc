// An open that comes by an indexed file before a remove and gets its
// sharing only after it: opens PATH for input-output, but stops just before
// it asks for the file's sharing lock, prints "at the lock" and waits for a
// line on standard input, or its end (the test removes the file
// meanwhile). Then it goes on and prints the open's status, and for "00"
// also the status of a write of RECORD and of the close.
//   tool_open_racer PATH RECORD
//
// The stop is made by a definition of fcntl() of its own, which the engine
// linked into this program calls in place of libc's; it forwards every
// call to libc's.
#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/file.h"
#include "engine/lmdb/env.h"

using namespace kalvoio::engine;

namespace {
bool g_armed = false;
}  // namespace

extern "C" int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  using Real = int (*)(int, int, ...);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fcntl"));
  if (g_armed && cmd == F_OFD_SETLK) {
    const struct flock* fl = static_cast<const struct flock*>(arg);
    if (fl->l_type == F_RDLCK &&
        static_cast<uint64_t>(fl->l_start) == kShareBytePresence) {
      g_armed = false;
      std::printf("at the lock\n");
      std::fflush(stdout);
      char line[16];
      if (std::fgets(line, sizeof line, stdin) == nullptr) {
        // The end of the input says go on too.
      }
    }
  }
  return real(fd, cmd, arg);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PATH RECORD\n", argv[0]);
    return 2;
  }
  std::string path = argv[1];
  FileDef def;
  Status s = describe(path.c_str(), &def);
  if (!s.ok()) {
    std::printf("describe %s\n", to_string(s).c_str());
    return 1;
  }
  def.path_area = path.c_str();
  def.path_area_length = path.size();
  def.lock_mode = LockMode::kManual;
  File f;
  g_armed = true;
  s = f.open(def, OpenMode::kInputOutput);
  std::printf("open %s\n", to_string(s).c_str());
  if (s.ok()) {
    std::string record = argv[2];
    record.resize(def.record_length, ' ');
    std::printf("write %s\n", to_string(f.write(record.data())).c_str());
    std::printf("close %s\n", to_string(f.close()).c_str());
  }
  std::fflush(stdout);
  return 0;
}
