// kalvoio remove FILE...: data files taken away for good, each with what its
// storage keeps beside it (on the local disk its lock file and lock hint,
// on a server its table and sequence). The way to clear what a copy that
// was killed left behind, which on a server nothing else reaches.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/backup.h"
#include "tools/kalvoio_tool.h"

namespace kalvoio::tool {
namespace {

using engine::DataKind;

const char kHelp[] =
    "usage: kalvoio remove FILE... [--force] [--sequential NAME:LENGTH]...\n"
    "\n"
    "Removes each data file FILE (an indexed file, or a record-sequential\n"
    "file) with what its storage keeps beside it: on the local disk its\n"
    "FILE-lock and FILE-hint, on a server its table. There is no undo.\n"
    "A file that a program has open is refused (9/065) and stays; a file\n"
    "that does not exist is reported (35); the other files are removed all\n"
    "the same. One line per removed file, with the records it had.\n"
    "\n"
    "Without --force each file is asked for on the terminal; when standard\n"
    "input is not a terminal (a script) nothing is removed without it.\n"
    "\n"
    "On the local disk a plain file is removed only as a record-sequential\n"
    "file known by name (--sequential); a server knows its own.\n"
    "Exit status: 0 every FILE removed, 1 some FILE not removed, 2 bad\n"
    "usage.\n"
    "\n"
    "  --force      remove without asking\n";

// A data file about to go: what it is and how many records it has.
struct Doomed {
  std::string path;
  FileDef def;
  uint64_t records = 0;
  bool incomplete = false;  // left by an interrupted copy (9/081)
};

// The directory part of a path ("." for a bare name) and the name.
void split(const std::string& path, std::string* dir, std::string* name) {
#ifdef _WIN32
  size_t cut = path.find_last_of("/\\");
#else
  size_t cut = path.find_last_of('/');
#endif
  if (cut == std::string::npos) {
    *dir = ".";
    *name = path;
  } else {
    *dir = cut == 0 ? "/" : path.substr(0, cut);
    *name = path.substr(cut + 1);
  }
}

// "1 record", "300 records".
std::string records_text(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " record" : " records");
}

// The message for a file that is in use.
bool in_use(const char* cmd, const std::string& path) {
  fail(cmd,
       "%s is open in another program (9/065): it stays; close it "
       "everywhere (end the application on every workstation) and remove it "
       "again",
       path.c_str());
  return false;
}

// Finds out what the file at d->path is and counts its records. False
// after a message when it is not a data file that can go.
bool look_at(const char* cmd, const std::vector<engine::SequentialName>& names,
             Doomed* d) {
  const std::string& p = d->path;
  d->def = FileDef{};
  Status s = engine::describe(p.c_str(), &d->def);
  if (s == Status::class9(engine::kErrIncomplete)) {
    // Nothing to count: no open reads it, and this is its way out.
    d->incomplete = true;
    return true;
  }
  if (s == Status::class9(engine::kErrNotEngineFile)) {
    // Not an indexed file: the storage may know it as record-sequential
    // (a server does; the local disk only by the names given).
    std::string dir, name, error;
    split(p, &dir, &name);
    std::vector<engine::DirectoryFile> files;
    if (!engine::list_data_files(dir, nullptr, names, &files, &error)) {
      fail(cmd, "%s: %s", p.c_str(), error.c_str());
      return false;
    }
    const engine::DirectoryFile* found = nullptr;
    for (const engine::DirectoryFile& f : files)
      if (f.name == name && f.kind == DataKind::kSequential) found = &f;
    if (found == nullptr) {
      fail(cmd,
           "%s: not an indexed file of this engine, nor a record-sequential "
           "file known by name (--sequential NAME:LENGTH names one); not "
           "removed",
           p.c_str());
      return false;
    }
    d->def = FileDef{};
    d->def.organisation = engine::Organisation::kRecordSequential;
    d->def.record_length = found->record_length;
    s = kalvoio::engine::kOk;
  }
  if (!s.ok()) {
    fail(cmd, "%s: %s", p.c_str(), open_failure(s).c_str());
    return false;
  }
  const bool indexed = d->def.organisation == engine::Organisation::kIndexed;
  d->def.lock_mode = indexed ? LockMode::kManual : LockMode::kNone;
  d->def.path_area = p.c_str();
  d->def.path_area_length = p.size();
  File f;
  s = f.open(d->def, OpenMode::kInput);
  if (s.ok() && indexed) {
    s = f.count(&d->records);
  } else if (s.ok()) {
    std::string record(d->def.record_length, ' ');
    Status r;
    while ((r = f.read_next(record.data())).is_class0()) ++d->records;
    if (r != engine::kAtEnd) s = r;
  }
  f.close();
  if (s == engine::kFileShared) return in_use(cmd, p);
  if (!s.ok()) {
    fail(cmd, "%s: %s", p.c_str(), open_failure(s).c_str());
    return false;
  }
  return true;
}

// Asks on the terminal; true for an answer that begins with y.
bool confirmed(const Doomed& d) {
  std::fprintf(stderr, "remove %s (%s)? [y/N] ", d.path.c_str(),
               d.incomplete ? "incomplete" : records_text(d.records).c_str());
  std::fflush(stderr);
  char answer[64];
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) {
    std::fputc('\n', stderr);
    return false;
  }
  const char* a = answer;
  while (*a == ' ' || *a == '\t') ++a;
  return *a == 'y' || *a == 'Y';
}

}  // namespace

int cmd_remove(int argc, char** argv) {
  const char* cmd = "remove";
  Args args;
  std::string error;
  if (!args.parse(argc, argv, {{"force", false}, {"sequential", true}}, &error))
    return usage_error(cmd, "%s", error.c_str());
  if (args.help())
    return show_help(std::string(kHelp).append(kSequentialOption).c_str());
  if (args.positional().empty())
    return usage_error(cmd, "which FILE? (at least one)");
  for (const std::string& p : args.positional())
    if (int rc = check_path(cmd, p)) return rc;
  std::vector<engine::SequentialName> names;
  int exit_code = 0;
  if (!sequential_names(cmd, args, &names, &exit_code)) return exit_code;
  const bool force = args.has("force");
  if (!force && ::isatty(STDIN_FILENO) != 1)
    return usage_error(cmd,
                       "standard input is not a terminal, so nobody can be "
                       "asked: give --force to remove without asking");

  bool all = true;
  for (const std::string& p : args.positional()) {
    Doomed d;
    d.path = p;
    if (!look_at(cmd, names, &d)) {
      all = false;
      continue;
    }
    if (!force && !confirmed(d)) {
      std::fprintf(stderr, "kalvoio %s: %s kept\n", cmd, p.c_str());
      all = false;
      continue;
    }
    Status s = engine::remove_data_file(p.c_str(), nullptr);
    if (s == engine::kFileShared) {
      all = in_use(cmd, p);
    } else if (!s.ok()) {
      fail(cmd, "%s: not removed: %s", p.c_str(), open_failure(s).c_str());
      all = false;
    } else {
      std::printf(
          "removed %s (%s)\n", p.c_str(),
          d.incomplete ? "incomplete" : records_text(d.records).c_str());
      std::fflush(stdout);
    }
  }
  return all ? kExitOk : kExitFailed;
}

}  // namespace kalvoio::tool
