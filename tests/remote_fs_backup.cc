// remote_fs_backup backup|restore FROM TO STDERR_FILE: a backup of the data
// directory FROM into TO, or a restore of the backup FROM into the data
// directory TO, through the engine; prints "done", or "failed: " and why.
// The standard error goes to STDERR_FILE.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/backup.h"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  if (!std::freopen(argv[4], "w", stderr)) return 2;
  namespace engine = kalvoio::engine;
  bool done = false;
  std::string error;
  if (std::strcmp(argv[1], "backup") == 0) {
    engine::BackupOptions options;
    engine::BackupResult result;
    done = engine::backup_directory(argv[2], argv[3], options, &result);
    error = result.error;
  } else {
    engine::RestoreResult result;
    done = engine::restore_directory(argv[2], argv[3], {}, {}, &result);
    error = result.error;
  }
  if (done)
    std::printf("done\n");
  else
    std::printf("failed: %s\n", error.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  return 0;
}
