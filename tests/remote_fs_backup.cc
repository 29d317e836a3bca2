// remote_fs_backup DATA_DIR DEST_DIR STDERR_FILE: a backup of DATA_DIR into
// DEST_DIR through the engine; prints "done", or "failed: " and why. The
// standard error goes to STDERR_FILE.
#include <cstdio>
#include <string>

#include "engine/backup.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  if (!std::freopen(argv[3], "w", stderr)) return 2;
  kalvoio::engine::BackupOptions options;
  kalvoio::engine::BackupResult result;
  bool done =
      kalvoio::engine::backup_directory(argv[1], argv[2], options, &result);
  if (done)
    std::printf("done\n");
  else
    std::printf("failed: %s\n", result.error.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  return 0;
}
