// kalvoio call ENTRY FUNCTION: one call of an entry of libkalvoio.so (on
// Windows kalvoio.dll), with a fresh control block, for scripts and
// support.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/control.h"
#include "io/module_table.h"
#include "tools/kalvoio_tool.h"

namespace kalvoio::tool {
namespace {

// Calls one library entry with a hand-built control block and record area, then prints what the
// entry left in them. cmd_call checks the arguments first, then finds and loads the library, looks
// up the entry and hands over the storage, so a bad command line fails before foreign code runs.
// Two sets of load_library, find_entry and library_path, one for each platform, give it the same
// interface. tell_if_locked runs just before the call, because the call itself may block without a
// word. The block and area are the only channel for results.
const char kHelp[] =
    "usage: kalvoio call ENTRY FUNCTION --dir DIR\n"
    "                    [--record TEXT | --record-file F] [--length N]\n"
    "\n"
    "Makes one call of the library's entry ENTRY (INSCIO, PATIO, ...) with\n"
    "function code FUNCTION (two digits: 10 open for input, 30 read, 40\n"
    "write, ...) on the data directory DIR, and prints the outcome: the\n"
    "return code, file status, status extension, file path, the entry's\n"
    "open state and the record.\n"
    "\n"
    "The control block starts as a program's would: return code 000, the\n"
    "function code, DIR as the data directory (a '/' is added when it does\n"
    "not end with one; at most 36 characters) and every open state 'C'.\n"
    "Each call is a run of its own: a file it opens is closed at its end.\n"
    "\n"
    "  --dir DIR        the data directory\n"
    "  --record TEXT    the record area's contents (the rest is spaces)\n"
    "  --record-file F  the record area's contents, from a file\n"
    "  --length N       show N bytes of the record area (default: up to its\n"
    "                   last character that is not a space)\n"
    "\n"
#ifdef _WIN32
    "The library is KALVOIO_LIBRARY when set, otherwise kalvoio.dll in the\n"
    "directory of this command. Exit status 0 when the return code is 000,\n"
    "1 otherwise.\n";
#else
    "The library is KALVOIO_LIBRARY when set, otherwise libkalvoio.so of\n"
    "the build this command belongs to (../files/ beside its directory),\n"
    "otherwise the one the system finds. Exit status 0 when the return code\n"
    "is 000, 1 otherwise.\n";
#endif

#ifdef _WIN32
using EntryFn = int(__stdcall*)(char*, char*);  // the DLL's entries
using UseStorageFn = int(__stdcall*)(const char*);
#else
using EntryFn = int (*)(char*, char*);
using UseStorageFn = int (*)(const char*);
#endif

constexpr size_t kBlockLength = 1024;  // 616 and room to see overruns
// One limit serves three places: the size of the area handed to the entry, the longest record
// accepted and the largest --length. They must stay equal, or a copy or the printout could run
// past the area.
constexpr size_t kRecordArea = 65536;

#ifdef _WIN32
// kalvoio.dll beside the command (never one the system's search finds in
// the working directory or on the PATH).
std::string library_path() {
  if (const char* env = std::getenv("KALVOIO_LIBRARY"); env && *env) return env;
  char exe[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  // A name too long for the buffer comes back cut, with n equal to the buffer size, so n must be
  // smaller for the name to count.
  std::string dir = n > 0 && n < sizeof exe ? std::string(exe, n) : "";
  size_t cut = dir.find_last_of("\\/");
  dir = cut == std::string::npos ? "." : dir.substr(0, cut);
  return dir + "\\kalvoio.dll";
}

// The library at `path`, loaded; nullptr with *why. The entry `name` of it.
void* load_library(const std::string& path, std::string* why) {
  HMODULE m = LoadLibraryA(path.c_str());
  if (m == nullptr) *why = "Windows error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(m);
}
void* find_entry(void* lib, const std::string& name) {
  return reinterpret_cast<void*>(
      GetProcAddress(static_cast<HMODULE>(lib), name.c_str()));
}
#else
void* load_library(const std::string& path, std::string* why) {
  // RTLD_NOW resolves the library's functions at load time, so a missing one is reported here
  // through dlerror and not in the middle of the entry's call. RTLD_LOCAL keeps its symbols from
  // being used to resolve those of libraries loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) *why = ::dlerror();
  return handle;
}
void* find_entry(void* lib, const std::string& name) {
  return ::dlsym(lib, name.c_str());
}

std::string library_path() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("KALVOIO_LIBRARY"); env && *env) return env;
  char exe[PATH_MAX];
  // readlink writes no terminating zero, so one byte of the buffer is held back for the one added
  // below.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    std::string dir(exe);
    dir.resize(dir.rfind('/'));
    // For a command at /b/tools/kalvoio the candidate is /b/tools/../files/libkalvoio.so. It is
    // taken only when readable, so an installed command falls through to the plain name.
    std::string candidate = dir + "/../files/libkalvoio.so";
    if (::access(candidate.c_str(), R_OK) == 0) return candidate;
  }
  // A name without a slash makes dlopen search the system's library directories instead of opening
  // a given path.
  return "libkalvoio.so";
}
#endif

// Reads until read returns 0, so it needs no file size and also works on a pipe. After a false
// return *out may hold the part read so far.
bool read_file(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  out->clear();
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read before any data arrived is no failure; the read is simply
    // made again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return false;
    }
    if (r == 0) break;
    out->append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return true;
}

// A call that is about to wait for a record another open has locked says
// so first on standard error, as kalvoio lock does: the reads by prime key
// that wait (the row's retry reads of "30") and the locked rewrite of
// "50". The record's lock is tried through an open of this process (taken
// and let go at once when free); the library's call then waits as ever.
// The line names the holder where the storage can tell (kalvoio who).
void tell_if_locked(const io::ModuleRow& row, int code, const std::string& dir,
                    const std::vector<char>& area) {
  const bool waits = (code == 30 && row.retry_reads.has(30)) ||
                     (code == 50 && row.rewrite == io::RewriteForm::kLocked);
  if (!waits) return;
  Target t;
  t.path = dir + row.physical_name;
  // Failures here and at the open below end the probe silently. It exists only for the message,
  // and the real call follows in either case and reports its own outcome.
  if (!engine::describe(t.path.c_str(), &t.def).ok()) return;
  File f;
  if (!open_target(f, t, OpenMode::kInput, LockMode::kManual).ok()) return;
  const engine::KeyDef& k = t.def.keys[0];
  // Only the prime key's bytes are taken from the caller's area, at the offset the definition
  // gives; the rest stays spaces. The size test keeps the copy inside the area when a definition
  // puts the key beyond it.
  std::string record(t.def.record_length, ' ');
  if (k.offset + k.length <= area.size())
    std::memcpy(record.data() + k.offset, area.data() + k.offset, k.length);
  if (f.read(0, record.data(), true) == engine::kRecordLocked)
    std::fprintf(
        stderr,
        "kalvoio call: the record is locked by another open%s; waiting\n",
        lock_holder(t.path, record.data() + k.offset, k.length).c_str());
  // The probe's own lock must be gone before the function returns: the library's call comes next
  // and could otherwise meet a lock held by this very process.
  f.release_locks();
  f.close();
}

}  // namespace

// The order of the steps matters: the lengths are checked before the copies that rely on them, and
// the storage is set before the entry runs. The library stays loaded until the process ends.
int cmd_call(int argc, char** argv) {
  const char* cmd = "call";
  Args args;
  std::string error;
  if (!args.parse(argc, argv,
                  {{"dir", true},
                   {"record", true},
                   {"record-file", true},
                   {"length", true}},
                  &error))
    return usage_error(cmd, "%s", error.c_str());
  if (args.help()) return show_help(kHelp);
  if (args.positional().size() != 2)
    return usage_error(cmd, "expects ENTRY and FUNCTION");
  const std::string& entry = args.positional()[0];
  const std::string& function = args.positional()[1];
  // Both characters must be digits because the code is later computed from them: "30" gives 3 * 10
  // + 0 = 30.
  if (function.size() != 2 || function[0] < '0' || function[0] > '9' ||
      function[1] < '0' || function[1] > '9')
    return usage_error(cmd, "FUNCTION is a two-digit function code");
  const std::string* dir_arg = args.value("dir");
  if (!dir_arg || dir_arg->empty())
    return usage_error(cmd, "--dir DIR is required");
  std::string dir = *dir_arg;
#ifdef _WIN32
  if (!ends_in_separator(dir)) dir += '\\';
#else
  if (!ends_in_separator(dir)) dir += '/';
#endif
  // The length is tested after the separator is added, since that is what goes into the block. A
  // name of 36 characters without a final '/' becomes 37 and is refused. The test also bounds the
  // copy into the block's directory field.
  if (dir.size() > io::kDataDirLength)
    return usage_error(cmd,
                       "the data directory (with its '/') has more "
                       "than %zu characters",
                       io::kDataDirLength);
  // The name goes into the block without a terminator and with spaces after it, so a space within
  // it could not be told from the padding.
  if (dir.find(' ') != std::string::npos)
    return usage_error(cmd, "the data directory cannot hold a space");
  if (args.has("record") && args.has("record-file"))
    return usage_error(cmd, "give --record or --record-file, not both");
  std::string record;
  if (const std::string* v = args.value("record")) record = *v;
  if (const std::string* v = args.value("record-file")) {
    if (!read_file(*v, &record))
      return fail(cmd, "%s: %s", v->c_str(), std::strerror(errno));
  }
  if (record.size() > kRecordArea)
    return usage_error(cmd, "the record has more than %zu bytes", kRecordArea);
  uint64_t show = 0;
  // Tells --length 0, which shows an empty record, from no --length at all, where the length is
  // worked out after the call.
  bool show_given = false;
  if (const std::string* v = args.value("length")) {
    if (!parse_number(*v, 0, kRecordArea, &show))
      return usage_error(cmd, "--length wants 0-%zu", kRecordArea);
    show_given = true;
  }

  // Entries are upper-case names; anything else the library exports is
  // no entry and must not be called as one.
  const io::ModuleRow* row = io::find_module_row(entry.c_str());
  if (row == nullptr)
    return fail(cmd, "'%s' is not an entry of the library", entry.c_str());
  std::string lib = library_path();
  std::string why;
  void* handle = load_library(lib, &why);
  if (handle == nullptr)
    return fail(cmd, "cannot load the library %s: %s", lib.c_str(),
                why.c_str());
  auto fn = reinterpret_cast<EntryFn>(find_entry(handle, entry));
  if (fn == nullptr)
    return fail(cmd, "the library %s has no entry %s (not built yet?)",
                lib.c_str(), entry.c_str());
  // The library has an engine of its own: the run's --storage is handed
  // to it (its value never shown: a connection URI may hold a password).
  if (const char* storage = storage_option()) {
    // A library without this function is refused when a storage was given, since the call would
    // otherwise run on some other storage than the one asked for.
    auto use = reinterpret_cast<UseStorageFn>(
        find_entry(handle, "kalvoio_use_storage"));
    if (use == nullptr || use(storage) != 0)
      return fail(cmd, "the library %s cannot use the --storage given",
                  lib.c_str());
  }

  // Spaces are the starting value of every field not set below, so what the entry leaves alone
  // prints as blanks.
  std::vector<char> block(kBlockLength, ' ');
  std::memcpy(block.data() + io::kReturnCodeOffset, "000", 3);
  std::memcpy(block.data() + io::kFunctionOffset, function.data(), 2);
  std::memcpy(block.data() + io::kDataDirOffset, dir.data(), dir.size());
  std::memset(block.data() + io::kOpenTableOffset, io::kClosed,
              io::kOpenTableLength);
  // A copy of the bytes behind the control block, 1024 - 616 = 408 of them, all spaces at this
  // point. Comparing them after the call shows whether the entry wrote past its block. The extra
  // room catches such a write only within those 408 bytes.
  const std::vector<char> tail(block.begin() + io::kControlLength, block.end());
  std::vector<char> area(kRecordArea, ' ');
  std::memcpy(area.data(), record.data(), record.size());

  tell_if_locked(*row, (function[0] - '0') * 10 + (function[1] - '0'), dir,
                 area);
  // The returned int is dropped: the outcome is read from the return code field of the block,
  // which also decides the exit status.
  fn(block.data(), area.data());

  const char* b = block.data();
  std::printf("return code:  %s\n",
              printable(b + io::kReturnCodeOffset, 3).c_str());
  std::printf("file status:  %s\n",
              quoted(b + io::kFileStatusOffset, 2).c_str());
  std::printf("status ext:   %s\n",
              quoted(b + io::kStatusExtOffset, 3).c_str());
  std::printf("file path:    %s\n",
              quoted(b + io::kFilePathOffset, io::kFilePathLength).c_str());
  std::printf("open state:  ");
  bool any = false;
  for (uint16_t pos : row->state_positions) {
    // Positions count from 1, so position 1 is b[0], and 0 marks a slot that is not used. Without
    // this test a 0 would read the byte before the block.
    if (pos == 0) continue;
    std::printf(" %u %c", pos, b[pos - 1]);
    any = true;
  }
  std::printf("%s\n", any ? "" : " (the entry keeps none)");
  size_t n = show;
  if (!show_given) {
    n = kRecordArea;
    while (n > 0 && area[n - 1] == ' ') --n;
    // Trailing spaces the user gave are kept: with --record "AB  " and an unchanged area the loop
    // stops at 2, and this raises it to 4.
    if (n < record.size()) n = record.size();
  }
  std::printf("record:       %s\n", quoted(area.data(), n).c_str());
  if (!std::equal(tail.begin(), tail.end(), block.begin() + io::kControlLength))
    std::fprintf(stderr,
                 "kalvoio call: warning: the entry changed the control block "
                 "after position %zu\n",
                 io::kControlLength);
  std::fflush(stdout);
  return std::memcmp(b + io::kReturnCodeOffset, "000", 3) == 0 ? kExitOk
                                                               : kExitFailed;
}

}  // namespace kalvoio::tool
