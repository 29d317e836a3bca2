// kalvoio: look into the data files, move records in and out, create,
// check and rebuild files, hold a record lock, call an entry of the
// library. One subcommand per task; `kalvoio SUBCOMMAND --help` tells more.
#include <cstdio>
#include <cstring>

#include "tools/kalvoio_tool.h"

namespace {

using namespace kalvoio::tool;

// The value returned by run becomes the exit status of the process.
struct Subcommand {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* summary;
};

// Both the dispatch in main and the list in usage walk this table, so a new subcommand needs only
// a row here besides its function. The order of the rows is the order of the help text.
const Subcommand kSubcommands[] = {
    {"info", cmd_info, "definition, record count and size of an indexed file"},
    {"dump", cmd_dump, "records in the order of a key, from a starting value"},
    {"unload", cmd_unload, "copy the records into a plain record file"},
    {"load", cmd_load, "add the records of a plain record file"},
    {"create", cmd_create, "create an empty indexed file"},
    {"check", cmd_check, "verify the definition and the alternate keys"},
    {"rebuild", cmd_rebuild, "rebuild the alternate keys and compact"},
    {"lock", cmd_lock, "hold a record lock (to see or test lock waits)"},
    {"call", cmd_call, "one call of an entry of the library"},
    {"backup", cmd_backup, "copy a data directory while it is in use"},
    {"restore", cmd_restore, "put a backup back into a data directory"},
    {"verify", cmd_verify, "check every data file of a directory"},
};

// The stream depends on the caller: stdout when help was asked for, stderr when the command line
// was wrong.
void usage(std::FILE* out) {
  std::fputs(
      "usage: kalvoio SUBCOMMAND [ARGUMENTS]\n"
      "\n"
      "Subcommands:\n",
      out);
  for (const Subcommand& s : kSubcommands)
    std::fprintf(out, "  %-8s %s\n", s.name, s.summary);
  std::fputs(
      "\n"
      "FILE is the plain path of a data file. 'kalvoio SUBCOMMAND --help'\n"
      "describes a subcommand, 'kalvoio --version' prints the version.\n"
      "Exit status: 0 done, 1 failed, 2 bad usage.\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return kExitUsage;
  }
  const char* name = argv[1];
  // The build gives the project's version (KALVOIO_VERSION).
  if (std::strcmp(name, "--version") == 0) {
    std::printf("kalvoio %s\n", KALVOIO_VERSION);
    return kExitOk;
  }
  if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0 ||
      std::strcmp(name, "help") == 0) {
    // "help dump" acts like "dump --help". With no second word, or one that matches no row,
    // control falls through to the general usage text and exit code 0.
    if (argc > 2) {
      for (const Subcommand& s : kSubcommands) {
        if (std::strcmp(argv[2], s.name) == 0) {
          // Arguments are passed as char*, which a string literal cannot be, hence the local
          // array. The null entry ends the list as in main's own argv.
          char help[] = "--help";
          char* args[] = {help, nullptr};
          return s.run(1, args);
        }
      }
    }
    usage(stdout);
    return kExitOk;
  }
  for (const Subcommand& s : kSubcommands) {
    // The program name and the subcommand name are dropped: "kalvoio dump F" has argc 3 and passes
    // one argument, F.
    if (std::strcmp(name, s.name) == 0) return s.run(argc - 2, argv + 2);
  }
  std::fprintf(stderr, "kalvoio: unknown subcommand '%s'\n\n", name);
  usage(stderr);
  return kExitUsage;
}
