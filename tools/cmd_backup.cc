// kalvoio backup / restore / verify: a practice's whole data directory,
// copied while the practice works, checked, and put back.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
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
    "leaves the files before it restored, that file empty or part-written\n"
    "and the others as they were (the message names them; restore again).\n";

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

void print_file(const DirectoryFile& f) {
  std::printf("  %-16s %-10s", f.name.c_str(), kind_name(f.kind));
  if (f.kind != DataKind::kOther)
    std::printf(" %10llu records", static_cast<unsigned long long>(f.records));
  else
    std::printf(" %18s", "not checked");
  std::printf("  %s\n", size_text(f.bytes).c_str());
}

// The progress of the engine's operation, on a terminal.
void show_progress(void* ctx, const char* name, uint64_t done, uint64_t total) {
  auto* bar = static_cast<ProgressBar*>(ctx);
  bar->set_total(total);
  bar->update(done, false, name);
}

struct Terminal {
  ProgressBar bar{0, ::isatty(STDERR_FILENO) == 1, "units"};
  bool on = ::isatty(STDERR_FILENO) == 1;
  engine::Progress progress() {
    engine::Progress p;
    if (on) {
      p.report = show_progress;
      p.ctx = &bar;
    }
    return p;
  }
  void end() {
    if (on) bar.update(~uint64_t{0}, true, "");
  }
};

// Is the run's storage a server? Then DATA-DIR (and verify's DIR) are
// named there, and a backup is still a set of files of the local disk.
bool on_server() {
  return !engine::storage_capabilities(nullptr).files_on_this_disk;
}

using engine::local_disk;

// The files copied, as the names a local-disk listing takes the
// record-sequential ones by.
std::vector<SequentialName> sequential_of(
    const std::vector<DirectoryFile>& files) {
  std::vector<SequentialName> out;
  for (const DirectoryFile& f : files)
    if (f.kind == DataKind::kSequential)
      out.push_back(SequentialName{f.name, f.record_length});
  return out;
}

// A backup of a server's directory: every file copied, from a read
// snapshot of its own, into the work directory of the local DEST-DIR and
// compared with its source (the copy's machinery), then verified and put
// in place as every backup is.
bool backup_from_server(const std::string& data_dir,
                        const std::string& dest_dir,
                        const engine::BackupOptions& options,
                        engine::BackupResult* r) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::string work = engine::begin_backup(dest_dir, &r->error);
  if (work.empty()) return false;
  std::vector<DirectoryFile> copied;
  if (copy_directory("backup", CopyPurpose::kBackup, nullptr, local_disk(),
                     data_dir, work, options.sequential, &copied) != kExitOk) {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    r->error = "the copy failed";
    return false;
  }
  if (!engine::finish_backup(work, dest_dir, sequential_of(copied), r))
    return false;
  r->elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
  return true;
}

// A directory without a data file is refused (exit 1): a backup or restore
// of nothing, on the wrong storage or from a misspelt directory, must not
// pass for one that was done. True when `dir` holds a data file on `on`
// (or cannot be listed: the operation then says why itself).
bool has_data_files(const char* cmd, const std::string& dir,
                    engine::Storage* on,
                    const std::vector<SequentialName>& sequential,
                    const char* nothing_done, int* exit_code) {
  std::vector<DirectoryFile> listed;
  std::string error;
  if (!engine::list_data_files(dir, on, sequential, &listed, &error) ||
      holds_data_files(listed))
    return true;
  *exit_code = fail(cmd, "%s holds no data files on %s; %s", dir.c_str(),
                    engine::storage_place(on).c_str(), nothing_done);
  return false;
}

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
  const std::string unchanged =
      "nothing in " + args.positional()[1] + " was changed";
  if (!has_data_files(cmd, args.positional()[0], nullptr, options.sequential,
                      unchanged.c_str(), &exit_code))
    return exit_code;
  Terminal term;
  options.progress = term.progress();
  engine::BackupResult r;
  bool ok = server
                ? backup_from_server(args.positional()[0], args.positional()[1],
                                     options, &r)
                : engine::backup_directory(args.positional()[0],
                                           args.positional()[1], options, &r);
  term.end();
  if (!ok)
    return fail(cmd, "%s; nothing in %s was changed", r.error.c_str(),
                args.positional()[1].c_str());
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
  if (!has_data_files(cmd, args.positional()[0], local_disk(), names,
                      "nothing restored", &exit_code))
    return exit_code;
  if (on_server()) {
    // The backup is verified on the local disk first; the copy then holds
    // every file of DATA-DIR it replaces alone before it changes any.
    engine::VerifyResult v;
    if (!engine::verify_directory(args.positional()[0], names, &v,
                                  local_disk())) {
      std::string why = v.error;
      for (const DirectoryFile& f : v.files)
        if (why.empty() && !f.faults.empty())
          why = "the backup is not sound: " + f.name + ": " + f.faults[0];
      return fail(cmd, "%s; nothing restored", why.c_str());
    }
    std::vector<DirectoryFile> copied;
    int rc = copy_directory(cmd, CopyPurpose::kRestore, local_disk(), nullptr,
                            args.positional()[0], args.positional()[1],
                            sequential_of(v.files), &copied);
    if (rc != kExitOk) return rc;
    for (const DirectoryFile& f : copied) print_file(f);
    std::printf("restored %zu files of %s into %s (%s)\n", copied.size(),
                args.positional()[0].c_str(), args.positional()[1].c_str(),
                engine::storage_kind(nullptr));
    return kExitOk;
  }
  Terminal term;
  engine::RestoreResult r;
  bool ok = engine::restore_directory(
      args.positional()[0], args.positional()[1], names, term.progress(), &r);
  term.end();
  if (!ok) {
    for (const std::string& u : r.in_use)
      std::fprintf(stderr, "kalvoio restore: %s\n", u.c_str());
    return fail(cmd, "%s; nothing restored%s", r.error.c_str(),
                r.in_use.empty() ? "" : " (close them everywhere first)");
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
  if (const std::string* f = args.value("format")) {
    if (*f == "json")
      json = true;
    else if (*f != "text")
      return usage_error(cmd, "--format is text or json");
  }
  int exit_code = 0;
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
