// An open that comes by a data file before a remove and gets its sharing
// only after it: opens PATH (an indexed file for input-output, or with
// LENGTH a record-sequential file of LENGTH-byte records for output), but
// stops just before it asks for the file's sharing lock, prints "at the
// lock" and waits for a line on standard input, or its end (the test
// removes the file meanwhile). Then it goes on and prints the open's
// status; after "00" it waits for a line (or the end) again, then writes
// RECORD, closes and prints the statuses of both.
//   tool_open_racer PATH RECORD [LENGTH]
//
// The stop is made by a definition of fcntl() of its own, which the engine
// linked into this program calls in place of libc's; it forwards every
// call to libc's.
#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/file.h"
#include "engine/lmdb/env.h"

using namespace kalvoio::engine;

namespace {
bool g_armed = false;

// A line of standard input, or its end.
void wait_for_go() {
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) std::clearerr(stdin);
}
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
    if (fl->l_type != F_UNLCK &&
        static_cast<uint64_t>(fl->l_start) == kShareBytePresence) {
      g_armed = false;
      std::printf("at the lock\n");
      std::fflush(stdout);
      wait_for_go();
    }
  }
  return real(fd, cmd, arg);
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s PATH RECORD [LENGTH]\n", argv[0]);
    return 2;
  }
  std::string path = argv[1];
  FileDef def;
  OpenMode mode = OpenMode::kInputOutput;
  if (argc == 4) {
    def.organisation = Organisation::kRecordSequential;
    def.record_length = static_cast<uint32_t>(std::atoi(argv[3]));
    mode = OpenMode::kOutput;
  } else if (Status s = describe(path.c_str(), &def); !s.ok()) {
    std::printf("describe %s\n", to_string(s).c_str());
    return 1;
  }
  def.path_area = path.c_str();
  def.path_area_length = path.size();
  def.lock_mode = LockMode::kManual;
  File f;
  g_armed = true;
  Status s = f.open(def, mode);
  std::printf("open %s\n", to_string(s).c_str());
  std::fflush(stdout);
  if (s.ok()) {
    wait_for_go();
    std::string record = argv[2];
    record.resize(def.record_length, ' ');
    std::printf("write %s\n", to_string(f.write(record.data())).c_str());
    std::printf("close %s\n", to_string(f.close()).c_str());
  }
  std::fflush(stdout);
  return 0;
}
