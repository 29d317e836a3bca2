// kalvoio: look into the data files, move records in and out, create,
// check and rebuild files, hold a record lock, call an entry of the
// library. One subcommand per task; `kalvoio SUBCOMMAND --help` tells more.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/kalvoio_tool.h"

namespace {

using namespace kalvoio::tool;

// The value returned by run becomes the exit status of the process.
struct Subcommand {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* summary;
};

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
    {"copy", cmd_copy, "move a data directory to another storage"},
    {"remove", cmd_remove, "remove data files (and their companions) for good"},
    {"mkdir", cmd_mkdir, "make data directories (on a server too)"},
    {"server-setup", cmd_server_setup,
     "set up (or bring up to date) a practice on a server"},
    {"who", cmd_who,
     "which programs have a data file open, and its locked records"},
};

void usage(std::FILE* out) {
  std::fputs(
      "usage: kalvoio SUBCOMMAND [ARGUMENTS]\n"
      "\n"
      "Subcommands:\n",
      out);
  for (const Subcommand& s : kSubcommands)
    std::fprintf(out, "  %-12s %s\n", s.name, s.summary);
  std::fputs(
      "\n"
      "FILE is the plain path of a data file. 'kalvoio SUBCOMMAND --help'\n"
      "describes a subcommand, 'kalvoio --version' prints the version.\n"
      "\n",
      out);
  std::fputs(kStorageOptionHelp, out);
  std::fputs("\nExit status: 0 done, 1 failed, 2 bad usage.\n", out);
}

// Takes "--storage URI" (or "--storage=URI") out of the arguments, before
// the options' end ("--") wherever it stands, so that every subcommand
// has it; *value is the last one given (nullptr: none). False when the
// option has no value.
bool take_storage_option(int* argc, char** argv, const char** value) {
  int out = 0;
  bool options_end = false;
  for (int i = 0; i < *argc; ++i) {
    const char* a = argv[i];
    if (!options_end && std::strcmp(a, "--") == 0) options_end = true;
    if (!options_end && std::strcmp(a, "--storage") == 0) {
      if (i + 1 >= *argc) return false;
      *value = argv[++i];
      continue;
    }
    if (!options_end && std::strncmp(a, "--storage=", 10) == 0) {
      *value = a + 10;
      continue;
    }
    argv[out++] = argv[i];
  }
  *argc = out;
  argv[out] = nullptr;
  return true;
}

// Makes `value` the storage of the run. The value is never shown: a
// connection URI may hold a password.
bool apply_storage_option(const char* value, const char* cmd) {
  if (!kalvoio::engine::use_storage(value).ok()) {
    usage_error(cmd,
                "--storage names no storage this build has (9/078): it "
                "takes lmdb or a postgresql:// connection URI");
    return false;
  }
  // `call` reaches the entries through the library, which has an engine
  // of its own: it hands the library the value (storage_option()).
  set_storage_option(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the subcommand too: "kalvoio --storage URI info FILE".
  const char* storage_value = nullptr;
  int rest = argc - 1;
  bool storage_given = take_storage_option(&rest, argv + 1, &storage_value);
  argc = rest + 1;
  const char* cmd = argc > 1 ? argv[1] : "--storage";
  if (!storage_given)
    return usage_error(cmd, "option '--storage' needs a value");
  if (storage_value && !apply_storage_option(storage_value, cmd))
    return kExitUsage;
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
    if (argc > 2) {
      for (const Subcommand& s : kSubcommands) {
        if (std::strcmp(argv[2], s.name) == 0) {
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
    if (std::strcmp(name, s.name) == 0) return s.run(argc - 2, argv + 2);
  }
  std::fprintf(stderr, "kalvoio: unknown subcommand '%s'\n\n", name);
  usage(stderr);
  return kExitUsage;
}
