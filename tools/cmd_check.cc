// kalvoio check / rebuild: is an indexed file sound, and rebuilding its
// alternate keys into a fresh, compact file that replaces it. Both are the
// engine's own operations (File::check, engine::rebuild); this file says
// what they found.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/maintenance.h"
#include "tools/kalvoio_tool.h"

namespace kalvoio::tool {
namespace {

// Hands an indexed file to the engine to be verified or rebuilt, and turns the findings into
// printed lines and an exit status. cmd_check works in stages, from reading the stored definition
// through judging it to checking the records and keys, and stops at the first stage with a fault
// because the next one relies on it. The engine reports single faults through a callback, whose
// context is a counter owned by cmd_check. cmd_rebuild makes one engine call and gives each reason
// for stopping its own message.
const char kCheckHelp[] =
    "usage: kalvoio check FILE\n"
    "\n"
    "Verifies the indexed file: its stored definition, that every record\n"
    "has its entry in each alternate key and that every alternate key\n"
    "entry belongs to a record. Exit status 0 when the file is sound, 1\n"
    "with a report of what is wrong. Others may use the file meanwhile; the\n"
    "check sees one instant's state.\n";

const char kRebuildHelp[] =
    "usage: kalvoio rebuild FILE\n"
    "\n"
    "Rebuilds the alternate keys of the indexed file from its records and\n"
    "compacts it: a new file is written beside FILE (FILE.rebuild-PID) and\n"
    "renamed over FILE in one step once complete, so a failure at any point\n"
    "leaves FILE as it was. Records keep their order among duplicates.\n"
    "\n"
    "The rebuild needs the file to itself: no other process may have it\n"
    "open, nor have had it open and still be running (a process keeps the\n"
    "file's storage mapped after it closes the file). It refuses, naming a\n"
    "process, when the file is in use.\n";

// Limits only the printed fault lines; the check still runs to its end and counts the rest.
constexpr size_t kMaxReported = 100;

// The state behind the callback's void pointer. It counts the lines that were held back too, which
// is how the number left out is known at the end.
struct Report {
  size_t lines = 0;
};

void report_line(void* ctx, const char* line) {
  Report* r = static_cast<Report*>(ctx);
  // The old count is compared and the new one stored, so faults 1 to 100 are printed and number
  // 101 is only counted.
  if (r->lines++ < kMaxReported) std::printf("fault: %s\n", line);
}

}  // namespace

int cmd_check(int argc, char** argv) {
  const char* cmd = "check";
  Args args;
  int exit_code = 0;
  // A false return means the command is finished, and exit_code then holds its status.
  if (!parse_file_args(cmd, argc, argv, {}, kCheckHelp, &args, &exit_code))
    return exit_code;
  const std::string& path = args.positional()[0];
  if (int rc = check_path(cmd, path)) return rc;
  Target t;
  t.path = path;
  Status s = engine::describe(path.c_str(), &t.def);
  // A damaged definition is a finding about the file, so it is printed as a fault with a verdict
  // like those below. Other failures to read it mean that no check took place, and go out through
  // fail.
  if (s == Status::class9(engine::kErrDamaged)) {
    std::printf("fault: definition: the stored definition is damaged\n");
    std::printf("%s: not sound\n", path.c_str());
    return kExitFailed;
  }
  if (!s.ok())
    return fail(cmd, "%s: %s", path.c_str(), open_failure_of(path, s).c_str());

  std::vector<std::string> def_faults;
  // The definition is judged before the open, which takes this same t.def. With faults in it,
  // looking at records and keys by its offsets and lengths would prove nothing.
  engine::definition_faults(t.def, &def_faults);
  if (!def_faults.empty()) {
    for (const std::string& f : def_faults)
      std::printf("fault: %s\n", f.c_str());
    std::printf("%s: not sound (%zu faults in the definition)\n", path.c_str(),
                def_faults.size());
    return kExitFailed;
  }

  File f;
  s = open_target(f, t, OpenMode::kInput, LockMode::kManual);
  if (!s.ok())
    return fail(cmd, "%s: %s", path.c_str(), open_failure(s).c_str());
  uint64_t count = 0;
  // The number is used in the summary lines only; the verdict comes from the check.
  f.count(&count);
  Report report;
  // Each fault arrives at report_line while the check runs, with &report handed through as its
  // context. The returned total decides between sound and not sound.
  size_t faults = f.check(report_line, &report);
  f.close();
  if (faults == 0) {
    std::printf("%s: sound: %llu records, %u key%s\n", path.c_str(),
                static_cast<unsigned long long>(count), t.def.key_count,
                t.def.key_count > 1 ? "s" : "");
    return kExitOk;
  }
  // With 250 faults reported, 100 were printed and this line says "... and 150 more faults".
  if (report.lines > kMaxReported)
    std::printf("... and %zu more faults\n", report.lines - kMaxReported);
  std::printf(
      "%s: not sound: %zu fault%s in %llu records; 'kalvoio rebuild %s' "
      "rebuilds the alternate keys\n",
      path.c_str(), faults, faults > 1 ? "s" : "",
      static_cast<unsigned long long>(count), path.c_str());
  return kExitFailed;
}

// ------------------------------------------------------------- rebuild

int cmd_rebuild(int argc, char** argv) {
  // The engine does the work in a single call; the code after it only explains the result. Every
  // stop reason except kNone returns from the switch, so the lines behind it run only for a
  // finished rebuild.
  const char* cmd = "rebuild";
  Args args;
  int exit_code = 0;
  if (!parse_file_args(cmd, argc, argv, {}, kRebuildHelp, &args, &exit_code))
    return exit_code;
  const std::string& path = args.positional()[0];
  if (int rc = check_path(cmd, path)) return rc;
  // Points into the string held by args, which lives until the function returns.
  const char* p = path.c_str();
#ifdef _WIN32
  // The rebuilt file goes in place by a rename over the old one, which
  // Windows refuses while the old file's storage is open, as the rebuild's
  // own hold on it keeps it.
  if (engine::storage_capabilities(nullptr).rebuild_renames_open_file)
    return fail(cmd,
                "%s: not on the local disk of Windows (a file there cannot "
                "be replaced while it is open); 'kalvoio copy DIR NEW-DIR "
                "--from-storage lmdb --to-storage lmdb' writes every record "
                "into new files with their alternate keys made afresh",
                p);
#endif
  engine::RebuildReport r;
  std::string why;
  // Three results come back: r.stop selects the message, s is looked at only for a failed open,
  // and why carries the text for a bad definition or a general failure.
  Status s = engine::rebuild(p, &r, &why);
  switch (r.stop) {
    case engine::RebuildStop::kNone:
      break;
    case engine::RebuildStop::kOpen:
      // A file held by another open gets advice of its own, since closing it elsewhere is the
      // remedy; other open failures are described from the status.
      if (s == engine::kFileShared)
        return fail(cmd,
                    "%s is in use: another open has it; close it "
                    "everywhere first",
                    p);
      return fail(cmd, "%s: %s", p, open_failure_of(path, s).c_str());
    case engine::RebuildStop::kDefinition:
      return fail(cmd,
                  "%s: the stored definition is damaged (%s); cannot "
                  "rebuild",
                  p, why.c_str());
    case engine::RebuildStop::kStorageKept:
      // A holder of 0 means that no process can be named, so the message falls back to the lock
      // file.
      if (r.holder)
        return fail(cmd,
                    "%s is in use: process %d has had it open and "
                    "still keeps its storage; end that process first",
                    p, static_cast<int>(r.holder));
      return fail(cmd, "%s is in use: its lock file cannot be locked", p);
    case engine::RebuildStop::kWrongLength:
      // Keys are raw bytes of a given length and may hold anything, so here and below they go
      // through quoted with their size and are not printed as C strings.
      return fail(cmd,
                  "%s: the record under prime key %s has the wrong length; "
                  "nothing rebuilt",
                  p, quoted(r.prime_key.data(), r.prime_key.size()).c_str());
    case engine::RebuildStop::kWrongPrimeKey:
      return fail(cmd,
                  "%s: a record is stored under a prime key it does not "
                  "hold (%s); nothing rebuilt",
                  p, quoted(r.prime_key.data(), r.prime_key.size()).c_str());
    case engine::RebuildStop::kDuplicateValue:
      return fail(cmd,
                  "%s: two records hold the value %s of key %d, which "
                  "allows no duplicates (one is under prime key %s); "
                  "nothing rebuilt",
                  p, quoted(r.value.data(), r.value.size()).c_str(), r.key,
                  quoted(r.prime_key.data(), r.prime_key.size()).c_str());
    case engine::RebuildStop::kFailed:
      return fail(cmd, "%s: %s", p, why.c_str());
  }
  // Only a warning: the rebuilt file is already in place, so the report still follows and the exit
  // status is 0. What the user has to do depends on whether the lock file was at least emptied.
  if (!r.lock_file_restarted) {
    std::fprintf(stderr,
                 "kalvoio rebuild: warning: %s-lock could not be started "
                 "afresh (%s)%s\n",
                 p, r.lock_file_why.c_str(),
                 r.lock_file_emptied
                     ? "; it is empty, so the next first open of the "
                       "file does it"
                     : "; end every process that uses the file before "
                       "it is used again");
  }
  // key_count includes the prime key. A count of 3 prints "2 alternate keys", 2 prints "1
  // alternate key" and 1 prints "0 alternate keys", which is why the singular is tested against 2.
  std::printf(
      "rebuilt %s: %llu records, %d alternate key%s; %lld bytes "
      "before, %lld after\n",
      p, static_cast<unsigned long long>(r.records), r.key_count - 1,
      r.key_count == 2 ? "" : "s", static_cast<long long>(r.bytes_before),
      static_cast<long long>(r.bytes_after));
  if (r.renumbered)
    std::printf(
        "%llu alternate key entries got a new place among their "
        "duplicates (two records had the same)\n",
        static_cast<unsigned long long>(r.renumbered));
  return kExitOk;
}

}  // namespace kalvoio::tool
