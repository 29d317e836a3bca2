// remote_fs_caller DIR STDERR_FILE: ACCTIO's create ("15"), open for input
// ("10") and close ("90") with DIR as IO-DATA-DIR, through
// the library's exported entry; one line per call on the standard output,
// "FN RC STATUS EXT". The standard error goes to STDERR_FILE, so that the
// test reads what the library said there.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "kalvoio.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (!std::freopen(argv[2], "w", stderr)) return 2;
  char ctl[616];
  std::memset(ctl, ' ', sizeof ctl);
  std::memcpy(ctl + 320, argv[1], std::min<size_t>(std::strlen(argv[1]), 36));
  ctl[536] = 'C';  // ACCTIO's open state
  static char record[8192];
  std::memset(record, ' ', sizeof record);
  for (const char* fn : {"15", "10", "90"}) {
    std::memcpy(ctl + 46, "000", 3);
    std::memcpy(ctl + 54, "000", 3);
    std::memcpy(ctl + 70, fn, 2);
    ACCTIO(ctl, record);
    std::printf("%s %.3s %.2s %.3s\n", fn, ctl + 46, ctl + 52, ctl + 54);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return 0;
}
