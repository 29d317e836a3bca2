// kalvoio who FILE: which programs have a data file open, how, and which
// of its records each has locked.
#include <ctime>
#include <string>
#include <vector>

#include "tools/kalvoio_tool.h"

namespace kalvoio::tool {
namespace {

// Reports who has a data file open, as text or as one JSON object. The list comes from
// engine::file_users in a single call, and both forms are made from that same list, with start
// times worded by when(). The JSON is put together in one string and written at the end.
const char kWhoHelp[] =
    "usage: kalvoio who FILE [--format text|json]\n"
    "\n"
    "Lists every program that has the data file FILE open: its process,\n"
    "program and start, how it has the file open, and the prime keys of\n"
    "the records it has locked. What the storage cannot see is not listed:\n"
    "on the local disk the processes of this machine that this user may\n"
    "look into (root sees all); a process that ended, killed or not, holds\n"
    "nothing and is never listed. On a server each open is a session: its\n"
    "server process, the application's name and the workstation's\n"
    "address. Exit status 0 also when nobody has the file open.\n"
    "\n"
    "  --format json  one JSON object: {\"file\", \"opens\": [{\"pid\",\n"
    "                 \"program\", \"started\", \"mode\", \"locked\": "
    "[...]}]}\n";

std::string when(int64_t t) {
  // A start time of 0 or less is taken as unknown. The JSON form then carries "?" as well, so a
  // reader of it must not expect a date there.
  if (t <= 0) return "?";
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // The format needs 19 characters and the closing null for a four-digit year.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

int cmd_who(int argc, char** argv) {
  const char* cmd = "who";
  Args args;
  int exit_code = 0;
  // False means that the command ends here, with the exit code that the call has set.
  if (!parse_file_args(cmd, argc, argv, {{"format", true}}, kWhoHelp, &args,
                       &exit_code))
    return exit_code;
  bool json = false;
  if (!json_format(cmd, args, &json, &exit_code)) return exit_code;
  const std::string& path = args.positional()[0];
  std::vector<engine::FileUser> users;
  std::string why;
  // Only a failed query is an error. An empty list is a normal answer and leads to kExitOk in both
  // forms.
  if (!engine::file_users(path.c_str(), &users, &why))
    return fail(cmd, "%s: %s", path.c_str(), why.c_str());
  if (json) {
    std::string out =
        "{\"file\":" + json_string(path.data(), path.size()) + ",\"opens\":[";
    for (size_t i = 0; i < users.size(); ++i) {
      const engine::FileUser& u = users[i];
      const std::string started = when(u.started);
      // The comma goes before each element but the first, so an empty list gives "opens":[] and no
      // comma is left over.
      out += std::string(i ? "," : "") + "{\"pid\":" + std::to_string(u.pid) +
             ",\"program\":" + json_string(u.program.data(), u.program.size()) +
             ",\"started\":" + json_string(started.data(), started.size()) +
             ",\"mode\":" + json_string(u.mode.data(), u.mode.size()) +
             ",\"locked\":[";
      for (size_t k = 0; k < u.locked.size(); ++k)
        out += std::string(k ? "," : "") +
               json_string(u.locked[k].data(), u.locked[k].size());
      out += "]}";
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
    return kExitOk;
  }
  // Gives "1 open", but "0 opens" and "2 opens".
  std::printf("%s: %zu open%s\n", path.c_str(), users.size(),
              users.size() == 1 ? "" : "s");
  for (const engine::FileUser& u : users) {
    std::printf("  process %u (%s), started %s: %s\n", u.pid, u.program.c_str(),
                when(u.started).c_str(), u.mode.c_str());
    for (const std::string& k : u.locked)
      std::printf("    holds the lock of the record %s\n",
                  quoted(k.data(), k.size()).c_str());
  }
  return kExitOk;
}

}  // namespace kalvoio::tool
