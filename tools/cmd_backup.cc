// kalvoio backup / restore / verify: a practice's whole data directory,
// copied while the practice works, checked, and put back.

#include <cstring>
#include <string>
#include <vector>

#include "engine/backup.h"
#include "tools/kalvoio_tool.h"

namespace kalvoio::tool {
namespace {

using engine::DataKind;
using engine::DirectoryFile;
using engine::SequentialName;

const char kBackupHelp[] =
    "usage: kalvoio backup DATA-DIR DEST-DIR [--consistent]\n"
    "                      [--sequential NAME:LENGTH]...\n"
    "\n"
    "Copies every data file of DATA-DIR into DEST-DIR (made, with the\n"
    "directories above it, when missing) while programs keep working on\n"
    "them: indexed files compacted, each from one instant's state that\n"
    "holds every change done before its copy began; record-sequential\n"
    "files as they are. The copies are written into a\n"
    "work directory inside DEST-DIR, each one opened and checked, and only\n"
    "when all are sound are they moved into place, replacing older copies:\n"
    "a backup that fails leaves DEST-DIR as it was. Companion files (-lock,\n"
    "-hint) are not copied. On a terminal, standard error shows progress.\n"
    "\n"
    "From a server (--storage or KALVOIO_STORAGE names one), DEST-DIR is on\n"
    "the local disk: each indexed file is read from one snapshot of its own\n"
    "while programs go on writing, and each copy is compared with it record\n"
    "by record before it is checked and put in place.\n"
    "\n"
    "  --consistent the whole directory as one instant's state (claims and\n"
    "               ledger agree): writers of indexed files wait while the\n"
    "               copies' snapshots begin (a few milliseconds), readers go\n"
    "               on; an output open of a record-sequential file waits\n"
    "               until that file is copied (9/065 when the lock wait\n"
    "               runs out first); refused on a\n"
    "               server (pg_dump takes one instant's state of its\n"
    "               database)\n";

const char kRestoreHelp[] =
    "usage: kalvoio restore BACKUP-DIR DATA-DIR [--sequential NAME:LENGTH]...\n"
    "\n"
    "Verifies the backup in BACKUP-DIR (as kalvoio verify does), then puts\n"
    "each of its data files into DATA-DIR, replacing the file of that name\n"
    "in one step. Refuses, changing nothing, while any of those files in\n"
    "DATA-DIR is open in any program (close them, or end the application on\n"
    "every workstation, first); holds them against new opens while it\n"
    "works. Files of DATA-DIR that the backup does not hold stay as they\n"
    "are.\n"
    "\n"
    "Onto a server (--storage or KALVOIO_STORAGE names one), BACKUP-DIR is\n"
    "on the local disk, and each file is replaced in turn by an output open\n"
    "and its records, then compared with the backup's: a failure part-way\n"
    "leaves the files before it restored, that file incomplete (refused by\n"
    "every open, 9/081) and the others as they were (the message names\n"
    "them; restore again).\n";

const char kVerifyHelp[] =
    "usage: kalvoio verify DIR [--format text|json]\n"
    "                      [--sequential NAME:LENGTH]...\n"
    "\n"
    "Checks every data file of DIR (a data directory or a backup): an\n"
    "indexed file's stored definition, its record count and every alternate\n"
    "key entry against the records; a record-sequential file's length a\n"
    "whole number of its records. Other files are listed, not checked.\n"
    "Exit status 1, with a report of every fault, when any file is not\n"
    "sound, and when DIR holds no data file; every verdict names the\n"
    "storage looked on. On a server, DIR is the server's directory (a\n"
    "backup is on the local disk: --storage lmdb).\n"
    "\n"
    "  --format json  one JSON object on standard output, for monitoring:\n"
    "                 {\"directory\", \"storage\", \"sound\", \"files\":\n"
    "                 [{\"name\", "
    "\"kind\",\n"
    "                 \"record_length\", \"keys\", \"records\", \"bytes\",\n"
    "                 \"sound\", \"faults\": [...]}]}\n";

// These words go into the text listing and also into the "kind" field of verify's JSON, so a
// program reading that output depends on their spelling. The return after the switch covers a
// value that is none of the enumerators.
const char* kind_name(DataKind k) {
  switch (k) {
    case DataKind::kIndexed:
      return "indexed";
    case DataKind::kSequential:
      return "sequential";
    case DataKind::kOther:
      return "other";
  }
  return "other";
}

// A unit is used from ten of it upwards, and the shift drops the remainder: 10239 stays "10239
// bytes", 10240 becomes "10 KiB", and 11000000 becomes "10 MiB".
std::string size_text(uint64_t bytes) {
  char buf[32];
  if (bytes >= (uint64_t{10} << 20))
    std::snprintf(buf, sizeof buf, "%llu MiB",
                  static_cast<unsigned long long>(bytes >> 20));
  else if (bytes >= (uint64_t{10} << 10))
    std::snprintf(buf, sizeof buf, "%llu KiB",
                  static_cast<unsigned long long>(bytes >> 10));
  else
    std::snprintf(buf, sizeof buf, "%llu bytes",
                  static_cast<unsigned long long>(bytes));
  return buf;
}

// Both middle columns are 19 characters wide (a space, ten digits and " records", or a space and
// an 18-character field), which keeps the sizes aligned between checked and unchecked files.
void print_file(const DirectoryFile& f) {
  std::printf("  %-16s %-10s", f.name.c_str(), kind_name(f.kind));
  if (f.kind != DataKind::kOther)
    std::printf(" %10llu records", static_cast<unsigned long long>(f.records));
  else
    std::printf(" %18s", "not checked");
  std::printf("  %s\n", size_text(f.bytes).c_str());
}

// Is the run's storage a server? Then DATA-DIR (and verify's DIR) are
// named there, and a backup is still a set of files of the local disk.
bool on_server() {
  return !engine::storage_capabilities(nullptr).files_on_this_disk;
}

// Checks the operands that backup and restore share. *exit_code is written just when the answer is
// false, either from the usage error or from the first path that check_path rejects.
bool two_dirs(const char* cmd, const Args& args, int* exit_code) {
  if (args.positional().size() != 2) {
    *exit_code = usage_error(cmd, "expects two directories");
    return false;
  }
  for (const std::string& p : args.positional()) {
    if (int rc = check_path(cmd, p)) {
      *exit_code = rc;
      return false;
    }
  }
  return true;
}

}  // namespace

int cmd_backup(int argc, char** argv) {
  const char* cmd = "backup";
  Args args;
  std::string error;
  if (!args.parse(argc, argv, {{"consistent", false}, {"sequential", true}},
                  &error))
    return usage_error(cmd, "%s", error.c_str());
  if (args.help())
    return show_help(
        std::string(kBackupHelp).append(kSequentialOption).c_str());
  int exit_code = 0;
  engine::BackupOptions options;
  if (!two_dirs(cmd, args, &exit_code) ||
      !sequential_names(cmd, args, &options.sequential, &exit_code))
    return exit_code;
  options.consistent = args.has("consistent");
  const bool server = on_server();
  if (server && options.consistent)
    return fail(cmd,
                "--consistent: the files of a %s server cannot be read as "
                "one instant's state together (a backup from it reads each "
                "file from one snapshot of its own); for one instant's state "
                "of every file, back up the database with the server's own "
                "tool (pg_dump takes one consistent snapshot of the whole "
                "database); nothing in %s was changed",
                engine::storage_kind(nullptr), args.positional()[1].c_str());
  CopyProgress term("units");
  options.progress = term.progress();
  // A backup by a copy removes its work again when it is stopped.
  if (server) options.stop = catch_termination();
  engine::BackupResult r;
  bool ok = engine::backup_directory(args.positional()[0], args.positional()[1],
                                     options, &r);
  term.end();
  print_skipped(r.skipped);
  if (!ok) {
    print_messages(cmd, r.messages);
    return fail(cmd, "%s; nothing in %s was changed", r.error.c_str(),
                args.positional()[1].c_str());
  }
  uint64_t bytes = 0;
  for (const DirectoryFile& f : r.files) {
    print_file(f);
    bytes += f.bytes;
  }
  std::printf("backed up %zu files of %s to %s (%s) in %.2f s\n",
              r.files.size(), args.positional()[0].c_str(),
              args.positional()[1].c_str(), size_text(bytes).c_str(),
              static_cast<double>(r.elapsed_us) / 1e6);
  if (options.consistent)
    std::printf(
        "one instant's state: writers of indexed files held %.3f ms, "
        "record-sequential files held against output %.3f ms\n",
        static_cast<double>(r.writers_held_us) / 1e3,
        static_cast<double>(r.sequential_held_us) / 1e3);
  return kExitOk;
}

int cmd_restore(int argc, char** argv) {
  const char* cmd = "restore";
  Args args;
  std::string error;
  if (!args.parse(argc, argv, {{"sequential", true}}, &error))
    return usage_error(cmd, "%s", error.c_str());
  if (args.help())
    return show_help(
        std::string(kRestoreHelp).append(kSequentialOption).c_str());
  int exit_code = 0;
  std::vector<SequentialName> names;
  if (!two_dirs(cmd, args, &exit_code) ||
      !sequential_names(cmd, args, &names, &exit_code))
    return exit_code;
  const bool server = on_server();
  CopyProgress term("units");
  engine::RestoreResult r;
  bool ok = engine::restore_directory(
      args.positional()[0], args.positional()[1], names, term.progress(), &r,
      nullptr, server ? catch_termination() : engine::Stop{});
  term.end();
  if (!ok && !r.messages.empty()) {
    // The copy onto a server says itself what it restored.
    print_messages(cmd, r.messages);
    return kExitFailed;
  }
  if (!ok) {
    for (const std::string& u : r.in_use)
      std::fprintf(stderr, "kalvoio restore: %s\n", u.c_str());
    return fail(cmd, "%s; nothing restored%s", r.error.c_str(),
                r.in_use.empty() ? "" : " (close them everywhere first)");
  }
  print_skipped(r.skipped);
  if (server) {
    for (const DirectoryFile& f : r.files) print_file(f);
    std::printf("restored %zu files of %s into %s (%s)\n", r.files.size(),
                args.positional()[0].c_str(), args.positional()[1].c_str(),
                engine::storage_kind(nullptr));
    return kExitOk;
  }
  for (const DirectoryFile& f : r.files) print_file(f);
  std::printf("restored %zu files of %s into %s\n", r.files.size(),
              args.positional()[0].c_str(), args.positional()[1].c_str());
  return kExitOk;
}

int cmd_verify(int argc, char** argv) {
  const char* cmd = "verify";
  Args args;
  std::string error;
  if (!args.parse(argc, argv, {{"format", true}, {"sequential", true}}, &error))
    return usage_error(cmd, "%s", error.c_str());
  if (args.help())
    return show_help(
        std::string(kVerifyHelp).append(kSequentialOption).c_str());
  if (args.positional().size() != 1) return usage_error(cmd, "expects DIR");
  const std::string& dir = args.positional()[0];
  if (int rc = check_path(cmd, dir)) return rc;
  bool json = false;
  int exit_code = 0;
  if (!json_format(cmd, args, &json, &exit_code)) return exit_code;
  std::vector<SequentialName> names;
  if (!sequential_names(cmd, args, &names, &exit_code)) return exit_code;
  engine::VerifyResult r;
  bool sound = engine::verify_directory(dir, names, &r);
  const std::string place = engine::storage_place(nullptr);
  // Nothing checked is no check passed: a lost backup, a misspelt
  // directory or a run on the wrong storage must not read as sound.
  std::string verdict = r.error;
  if (verdict.empty() && !holds_data_files(r.files))
    verdict = "no data files on " + place + " (nothing was checked)";
  if (!verdict.empty()) sound = false;

  if (json) {
    std::string out =
        "{\"directory\":" + json_string(dir.data(), dir.size()) +
        ",\"storage\":" + json_string(place.data(), place.size()) +
        ",\"sound\":" + (sound ? "true" : "false");
    if (!verdict.empty())
      out += ",\"error\":" + json_string(verdict.data(), verdict.size());
    out += ",\"files\":[";
    for (size_t i = 0; i < r.files.size(); ++i) {
      const DirectoryFile& f = r.files[i];
      if (i) out += ",";
      out += "{\"name\":" + json_string(f.name.data(), f.name.size()) +
             ",\"kind\":\"" + kind_name(f.kind) + "\"" +
             ",\"record_length\":" + std::to_string(f.record_length) +
             ",\"keys\":" + std::to_string(f.key_count) +
             ",\"records\":" + std::to_string(f.records) +
             ",\"bytes\":" + std::to_string(f.bytes) +
             ",\"sound\":" + (f.faults.empty() ? "true" : "false") +
             ",\"faults\":[";
      for (size_t k = 0; k < f.faults.size(); ++k) {
        if (k) out += ",";
        out += json_string(f.faults[k].data(), f.faults[k].size());
      }
      out += "]}";
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
    return sound ? kExitOk : kExitFailed;
  }

  if (!r.error.empty())
    return fail(cmd, "%s (on %s)", r.error.c_str(), place.c_str());
  size_t unsound = 0;
  for (const DirectoryFile& f : r.files) {
    print_file(f);
    for (const std::string& fault : f.faults)
      std::printf("    fault: %s\n", fault.c_str());
    if (!f.faults.empty()) ++unsound;
  }
  if (!verdict.empty())
    std::printf("%s: not sound: %s\n", dir.c_str(), verdict.c_str());
  else if (unsound)
    std::printf("%s: not sound (%zu of %zu files have faults) on %s\n",
                dir.c_str(), unsound, r.files.size(), place.c_str());
  else
    std::printf("%s: sound (%zu files) on %s\n", dir.c_str(), r.files.size(),
                place.c_str());
  return sound ? kExitOk : kExitFailed;
}

}  // namespace kalvoio::tool
