// kalvoio server-setup URI --practice NAME: a practice's roles, database,
// catalog and the owner's functions on a server, made or brought up to
// date. kalvoio mkdir DIR...: the directories files are then created in.
#include <string>

#include "engine/file.h"
#include "tools/kalvoio_tool.h"

namespace kalvoio::tool {
namespace {

// Passes two administrative commands on to the engine and turns the results into messages and exit
// codes. cmd_server_setup makes one engine call for one URI, and cmd_mkdir one call for each
// directory. Both parse their arguments with Args directly and answer a help request before
// checking the operands, so help works without any.
const char kSetupHelp[] =
    "usage: kalvoio server-setup URI --practice NAME\n"
    "\n"
    "Sets up the practice NAME on the PostgreSQL server that URI reaches,\n"
    "connected as a superuser (postgresql://postgres@/postgres through the\n"
    "server's socket, for instance): the roles NAME_owner (which owns\n"
    "everything and never logs in) and NAME_app (the one the workstations\n"
    "log in as), the database NAME, and in it the schema kalvoio with the\n"
    "catalog, the practice's directories and the owner's functions, and\n"
    "the application role's rights (docs/deploying.md shows the SQL).\n"
    "Run again, it changes nothing that is right and puts right what is\n"
    "not: a database set up by an earlier version is brought up to date\n"
    "(its files' tables go to NAME_owner), its files and records stay.\n"
    "It never sets a password: give NAME_app one with psql's \\password.\n"
    "Exit status: 0 set up, 1 failed, 2 bad usage.\n"
    "\n"
    "  --practice NAME   the practice: 1 to 48 of a-z, 0-9 and _, not\n"
    "                    beginning with a digit (kalvoio for the single\n"
    "                    practice of a server)\n";

const char kMkdirHelp[] =
    "usage: kalvoio mkdir DIR...\n"
    "\n"
    "Makes each directory DIR, with the directories above it, on the\n"
    "storage (KALVOIO_STORAGE, or --storage): on the local disk the\n"
    "directory itself; on a server the directory by which the practice's\n"
    "files in it are named (with KALVOIO_NAME_ROOT as the programs have\n"
    "it). A program creates a file (\"15\") only in a directory that\n"
    "exists, on both storages: elsewhere it gets \"30\". A directory that\n"
    "exists already is left as it is.\n"
    "Exit status: 0 every DIR made, 1 some DIR not made, 2 bad usage.\n";

}  // namespace

// Checks only that there is one URI and a --practice value; the value itself goes to the engine as
// given. The engine fills either of two texts: report is printed on success, why on failure.
int cmd_server_setup(int argc, char** argv) {
  const char* cmd = "server-setup";
  Args args;
  std::string error;
  if (!args.parse(argc, argv, {{"practice", true}}, &error))
    return usage_error(cmd, "%s", error.c_str());
  if (args.help()) return show_help(kSetupHelp);
  if (args.positional().size() != 1)
    return usage_error(cmd, "expected one URI");
  const std::string* practice = args.value("practice");
  if (!practice) return usage_error(cmd, "--practice NAME is needed");
  std::string report, why;
  // The URI is never shown: it may hold a password.
  if (!engine::set_up_practice(args.positional()[0].c_str(), practice->c_str(),
                               &report, &why))
    return fail(cmd, "%s", why.c_str());
  std::fputs(report.c_str(), stdout);
  return kExitOk;
}

// Goes on after a failure, so one bad directory does not keep the later ones from being made. With
// three directories of which the second fails, the third is still tried and the command returns
// kExitFailed.
int cmd_mkdir(int argc, char** argv) {
  const char* cmd = "mkdir";
  Args args;
  std::string error;
  if (!args.parse(argc, argv, {}, &error))
    return usage_error(cmd, "%s", error.c_str());
  if (args.help()) return show_help(kMkdirHelp);
  if (args.positional().empty())
    return usage_error(cmd, "expected at least one DIR");
  // Only ever changed to kExitFailed, so a later success cannot hide an earlier failure.
  int rc = kExitOk;
  for (const std::string& dir : args.positional()) {
    // Declared inside the loop so that the reason for one directory cannot turn up in the message
    // for the next.
    std::string why;
    Status s = engine::make_directory(dir.c_str(), &why);
    if (!s.ok()) {
      // The value fail returns is not used here, because returning it would end the loop early; rc
      // carries the result instead.
      fail(cmd, "%s (%s)", why.c_str(), status_text(s).c_str());
      rc = kExitFailed;
    }
  }
  return rc;
}

}  // namespace kalvoio::tool
