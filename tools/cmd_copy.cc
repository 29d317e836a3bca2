// kalvoio copy: a whole data directory moved from one storage to another
// (engine/copy.h does it; this parses the command line, prints the
// progress and the report, and turns a termination signal into the
// copy's stop).
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine/copy.h"
#include "tools/kalvoio_tool.h"

namespace kalvoio::tool {
namespace {

namespace fs = std::filesystem;
using engine::DataKind;
using engine::DirectoryFile;
using engine::Storage;

// Parses two directories and their storages, has the engine copy one into the other, and prints
// what was copied or why it failed. Two callbacks link the engine to this code: one asks whether a
// signal has arrived, the other reports progress to the bar. The signal handler does no more than
// store a number, so the stop happens in the engine's own flow, where it can still remove what it
// made. Both callbacks must be in the options before the copy starts.
const char kHelp[] =
    "usage: kalvoio copy SRC-DIR DEST-DIR [--from-storage S] [--to-storage "
    "S]\n"
    "                    [--sequential NAME:LENGTH]...\n"
    "\n"
    "Copies every data file of the data directory SRC-DIR into DEST-DIR on\n"
    "another storage (or the same): every indexed file with its definition\n"
    "and every record, records with one value of an alternate key with\n"
    "duplicates in their order; every record-sequential file in file order.\n"
    "Each copy is then read back and compared with its source, record by\n"
    "record in the order of every key. On a terminal, standard error shows\n"
    "progress.\n"
    "\n"
    "The source files are held for the whole copy: no program may have one\n"
    "open for writing when it begins (the copy then refuses, naming the\n"
    "file, and copies nothing), and none can open one for writing until it\n"
    "ends; readers go on. DEST-DIR must not hold a file of the same name as\n"
    "one being copied (on the local disk it is made when missing). A copy\n"
    "that fails part-way, or is stopped by Ctrl-C or kill, removes every\n"
    "file it made in DEST-DIR and says so.\n"
    "\n"
    "  --from-storage S  the storage of SRC-DIR\n"
    "  --to-storage S    the storage of DEST-DIR\n"
    "                    S is lmdb (the local disk) or a PostgreSQL\n"
    "                    connection URI; without the option, the storage of\n"
    "                    the run (--storage or KALVOIO_STORAGE)\n";

// A termination signal (Ctrl-C, the end of a terminal session, kill) ends
// the copy as a failure does, so that what it made is removed again.
volatile sig_atomic_t g_signal = 0;
// Little is allowed inside a signal handler, so it only stores the number in a variable of the
// type the language permits for this.
void on_signal(int sig) { g_signal = sig; }
// Any signal number is nonzero and so reads as yes; SIGINT gives 2. Nothing sets the variable back
// to 0, so once a signal is caught each later question gets a yes too.
int signal_caught(void*) { return g_signal; }

void report_progress(void* ctx, const char* name, uint64_t done,
                     uint64_t total) {
  // The context is the CopyProgress that progress() put there. The count is also kept in it,
  // because end() has to repeat the last one.
  auto* bar = static_cast<CopyProgress*>(ctx);
  bar->done = done;
  bar->bar.set_total(total);
  bar->bar.update(done, false, name);
}

// The storage an option names (nullptr: the run's own). False after a
// usage message that never shows the value (a URI may hold a password).
bool storage_option(const Args& args, const char* option, Storage** out,
                    int* exit_code) {
  const std::string* v = args.value(option);
  Status failure = engine::kOk;
  *out = engine::storage_named(v ? v->c_str() : nullptr, &failure);
  if (*out != nullptr) return true;
  // With the option given, its value is at fault and the user gets a usage message. Without it the
  // storage of the run failed, and the status tells why.
  if (v)
    *exit_code = usage_error("copy",
                             "--%s names no storage this build has (9/078): "
                             "it takes lmdb or a postgresql:// connection URI",
                             option);
  else
    *exit_code =
        fail("copy", "the run's storage: %s", open_failure(failure).c_str());
  return false;
}

// The directory's name as a storage of `kind` knows it: absolute, without
// "." and "..".
std::string normal(const std::string& dir) {
  std::error_code ec;
  // Works on the text alone: in /home/u, "data/../x/" becomes /home/u/x. The directory need not
  // exist, which matters for a DEST-DIR still to be made, and symbolic links are not followed.
  fs::path p = fs::absolute(dir, ec);
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && ends_in_separator(s)) s.pop_back();
  return s;
}

}  // namespace

// Installs the handlers for the whole process and returns the question the engine is to ask. It
// has to run before the copy, or a signal would end the process at once and leave the files made
// so far.
engine::Stop catch_termination() {
#ifdef _WIN32
  // Ctrl-C and Ctrl-Break in the console.
  for (int sig : {SIGINT, SIGBREAK, SIGTERM}) ::signal(sig, on_signal);
#else
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  // System calls under way are restarted after the handler where the system allows it, so a signal
  // does not show up as a read or write error; the copy learns of it when it next asks.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
#endif
  engine::Stop stop;
  stop.asked = signal_caught;
  return stop;
}

// The total is not known yet and starts at 0; report_progress sets it with each report. The
// terminal test keeps progress out of a redirected standard error.
CopyProgress::CopyProgress(const char* unit)
    : bar(0, ::isatty(STDERR_FILENO) == 1, unit) {}

// The result holds a pointer to this object, so the object must stay in place and outlive the copy
// that uses it.
engine::Progress CopyProgress::progress() {
  engine::Progress p;
  p.report = report_progress;
  p.ctx = this;
  return p;
}

void CopyProgress::end() { bar.update(done, true, ""); }

void print_messages(const char* cmd, const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    std::fprintf(stderr, "kalvoio %s: %s\n", cmd, line.c_str());
}

void print_skipped(const std::vector<DirectoryFile>& skipped) {
  for (const DirectoryFile& f : skipped)
    std::printf(
        "  %-16s not copied: not a data file of the engine (--sequential "
        "NAME:LENGTH names a record-sequential one)\n",
        f.name.c_str());
}

int cmd_copy(int argc, char** argv) {
  const char* cmd = "copy";
  Args args;
  std::string error;
  if (!args.parse(
          argc, argv,
          {{"from-storage", true}, {"to-storage", true}, {"sequential", true}},
          &error))
    return usage_error(cmd, "%s", error.c_str());
  if (args.help())
    return show_help(std::string(kHelp).append(kSequentialOption).c_str());
  if (args.positional().size() != 2)
    return usage_error(cmd, "expects SRC-DIR and DEST-DIR");
  // Both names are checked before a storage is looked up, and the first bad one ends the command.
  for (const std::string& p : args.positional()) {
    if (int rc = check_path(cmd, p)) return rc;
  }
  int exit_code = 0;
  std::vector<engine::SequentialName> names;
  if (!sequential_names(cmd, args, &names, &exit_code)) return exit_code;
  Storage* from = nullptr;
  Storage* to = nullptr;
  // The second option is not looked at when the first one fails, so only one message appears and
  // exit_code belongs to it.
  if (!storage_option(args, "from-storage", &from, &exit_code) ||
      !storage_option(args, "to-storage", &to, &exit_code))
    return exit_code;
  const std::string& src = args.positional()[0];
  const std::string& dest = args.positional()[1];
  // The same name on two different storages is a valid copy, so the names are compared only when
  // both storages are the same object. There "data" and "./data/" count as one directory.
  if (from == to && normal(src) == normal(dest))
    return usage_error(cmd, "SRC-DIR and DEST-DIR are one directory");
  engine::CopyOptions options;
  options.sequential = names;
  options.stop = catch_termination();
  CopyProgress bar;
  options.progress = bar.progress();
  engine::CopyResult r;
  bool ok = engine::copy_directory(from, to, src, dest, options, &r);
  // Ends the progress display before anything else is printed, after a failed copy as well, so
  // that messages do not run into it.
  bar.end();
  if (!ok) {
    print_messages(cmd, r.messages);
    return kExitFailed;
  }
  for (const engine::CopiedFile& c : r.files) {
    std::printf("  %-16s %-10s %10llu records", c.name.c_str(),
                c.kind == DataKind::kIndexed ? "indexed" : "sequential",
                static_cast<unsigned long long>(c.records));
    // An indexed file gets one of two endings, depending on how its copy was compared; a
    // sequential file has no keys and its line ends after the record count.
    if (c.kind == DataKind::kIndexed && c.whole)
      std::printf(
          " with their identities and places, read back and checked (%d "
          "key%s)",
          c.key_count, c.key_count > 1 ? "s" : "");
    else if (c.kind == DataKind::kIndexed)
      std::printf(", compared in the order of %d key%s", c.key_count,
                  c.key_count > 1 ? "s" : "");
    std::printf("\n");
  }
  print_skipped(r.skipped);
  std::printf("copied %zu files (%llu records) from %s (%s) to %s (%s)\n",
              r.files.size(), static_cast<unsigned long long>(r.records),
              src.c_str(), engine::storage_kind(from), dest.c_str(),
              engine::storage_kind(to));
  return kExitOk;
}

}  // namespace kalvoio::tool
