// kalvoio info FILE: what an indexed file is and holds.
#include <sys/stat.h>

#include <cstring>

#include "tools/kalvoio_tool.h"

namespace kalvoio::tool {
namespace {

// Prints a report on one file, put together from three sources. describe_target gives the
// definition, a read-only open gives the record count, and disk_size gives the lengths of the data
// file and its companions, which human turns into a readable total. A failed open or count does
// not end the command: the reason takes the place of the number and the rest is still shown. Where
// the storage keeps no files on this disk, the report ends with the storage's kind.
const char kHelp[] =
    "usage: kalvoio info FILE\n"
    "\n"
    "Shows the indexed file's organisation, record length, keys (offset,\n"
    "length, duplicates), record count and size on disk (the lengths of the\n"
    "data file and of its companions FILE-lock and, where there is one,\n"
    "FILE-hint). Offsets count from 0; the 1-based positions follow in\n"
    "brackets. On a server, the storage's kind in place of the size.\n";

struct DiskSize {
  bool present = false;
  uint64_t bytes = 0;
};

// A failing stat, whatever its reason, gives present = false and 0 bytes, so the caller can add up
// the sizes without testing each one.
DiskSize disk_size(const std::string& path) {
  DiskSize d;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    d.present = true;
    d.bytes = static_cast<uint64_t>(st.st_size);
  }
  return d;
}

std::string human(uint64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) {
    std::snprintf(buf, sizeof buf, "%llu bytes",
                  static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  }
  return buf;
}

}  // namespace

int cmd_info(int argc, char** argv) {
  const char* cmd = "info";
  Args args;
  int exit_code = 0;
  if (!parse_file_args(cmd, argc, argv, {}, kHelp, &args, &exit_code))
    return exit_code;
  Target t;
  if (int rc = describe_target(cmd, args.positional()[0], &t)) return rc;

  std::string records;
  File f;
  Status s = open_target(f, t, OpenMode::kInput, LockMode::kManual);
  uint64_t count = 0;
  // Counts only after a successful open, so s keeps the first failure for the text below.
  if (s.ok()) s = f.count(&count);
  if (s.ok()) {
    records = std::to_string(count);
  } else {
    records = "unknown: " + open_failure(s);
  }
  f.close();

  std::printf("file:           %s\n", t.path.c_str());
  std::printf("organisation:   indexed\n");
  std::printf("record length:  %u\n", t.def.record_length);
  std::printf("keys:           %u\n", t.def.key_count);
  for (int k = 0; k < t.def.key_count; ++k) {
    const engine::KeyDef& kd = t.def.keys[k];
    // " (prime):" is nine characters long, and the width pads the other keys' ":" to match, so the
    // columns line up. Positions are 1-based and inclusive: offset 10 with length 5 gives 11-15.
    std::printf("  key %d%-9s offset %u, length %u (positions %u-%u)%s\n", k,
                k == 0 ? " (prime):" : ":", kd.offset, kd.length,
                kd.offset + 1u, kd.offset + static_cast<unsigned>(kd.length),
                kd.duplicates ? ", duplicates" : "");
  }
  std::printf("records:        %s\n", records.c_str());
  if (!engine::storage_capabilities(nullptr).files_on_this_disk) {
    const char* kind = engine::storage_kind(nullptr);
    // A server keeps the file in its database: nothing of it is on disk.
    std::printf("storage:        %s (no file on this disk)\n", kind);
    return kExitOk;
  }
  DiskSize data = disk_size(t.path),
           lock = disk_size(
               engine::companion_path(t.path, engine::kLockCompanion)),
           hint = disk_size(
               engine::companion_path(t.path, engine::kHintCompanion));
  // A missing lock file is reported as absent, while a missing hint file is simply not mentioned.
  // Either adds 0 to the total.
  std::string parts = "data file " + std::to_string(data.bytes) +
                      " bytes, lock file " +
                      (lock.present ? std::to_string(lock.bytes) + " bytes"
                                    : std::string("absent"));
  if (hint.present)
    parts += ", hint file " + std::to_string(hint.bytes) + " bytes";
  std::printf("size on disk:   %s (%s)\n",
              human(data.bytes + lock.bytes + hint.bytes).c_str(),
              parts.c_str());
  return kExitOk;
}

}  // namespace kalvoio::tool
