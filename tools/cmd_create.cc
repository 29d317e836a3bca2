// kalvoio create FILE: a new, empty indexed file of a given definition.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/kalvoio_tool.h"

namespace kalvoio::tool {
namespace {

// Builds a complete file definition from the command line and checks it before touching storage.
// cmd_create takes the record length first, then turns each --key into a KeyDef through parse_key,
// so that each key can be measured against the record. On the local disk an exclusive open then
// claims the name, while on a server engine::describe tells whether the file is there. Opening for
// output through the engine and closing again makes the empty file. Two flags, made and
// lock_existed, remember what was there before, so that a failure takes away just what this run
// added.
const char kHelp[] =
    "usage: kalvoio create FILE --record-length N --key OFFSET:LENGTH[:dup]\n"
    "                      [--key OFFSET:LENGTH[:dup] ...] [--force]\n"
    "\n"
    "Creates the indexed file FILE, empty, for files that no entry of the\n"
    "library has created yet. The first --key is the prime key (never with\n"
    "duplicates), each further one an alternate key; ':dup' lets an\n"
    "alternate key hold one value in several records. Offsets count from 0.\n"
    "At most 8 keys of 1-255 bytes; records of 1-65535 bytes.\n"
    "\n"
    "  --record-length N  the record length\n"
    "  --key O:L[:dup]    a key at offset O of length L\n"
    "  --force            replace an existing file of this engine (its\n"
    "                     records are lost); without it an existing FILE is\n"
    "                     refused\n";

// Splits at the first two colons: "10:5:dup" gives offset 10, length 5, duplicates allowed. What
// follows the second colon must be the flag exactly, so "10:5:" and "10:5:dup:x" are refused. A
// bad flag is noticed after offset and length are stored, so the caller must drop *kd on false.
// Whether the key fits the record is left to the caller.
bool parse_key(const std::string& text, engine::KeyDef* kd) {
  size_t a = text.find(':');
  if (a == std::string::npos) return false;
  size_t b = text.find(':', a + 1);
  std::string off = text.substr(0, a);
  // Without a second colon, b is npos and as a count takes the rest of the text. For "10:5:dup", a
  // is 2 and b is 4, so the count is 1 and len is "5".
  std::string len = text.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  uint64_t o = 0, l = 0;
  if (!parse_number(off, 0, engine::kMaxRecordLength - 1, &o) ||
      !parse_number(len, 1, engine::kMaxKeyLength, &l))
    return false;
  // The limits passed to parse_number must stay within 16 bits, or these casts would silently cut
  // the values.
  kd->offset = static_cast<uint16_t>(o);
  kd->length = static_cast<uint16_t>(l);
  kd->duplicates = false;
  if (b != std::string::npos) {
    std::string flag = text.substr(b + 1);
    if (flag != "dup" && flag != "duplicates") return false;
    kd->duplicates = true;
  }
  return true;
}

}  // namespace

int cmd_create(int argc, char** argv) {
  const char* cmd = "create";
  Args args;
  int exit_code = 0;
  if (!parse_file_args(
          cmd, argc, argv,
          {{"record-length", true}, {"key", true}, {"force", false}}, kHelp,
          &args, &exit_code))
    return exit_code;
  const std::string& path = args.positional()[0];
  if (int rc = check_path(cmd, path)) return rc;

  Target t;
  t.path = path;
  FileDef& def = t.def;
  uint64_t rl = 0;
  const std::string* rl_text = args.value("record-length");
  if (!rl_text) return usage_error(cmd, "--record-length is required");
  if (!parse_number(*rl_text, 1, engine::kMaxRecordLength, &rl))
    return usage_error(cmd, "--record-length wants 1-%zu",
                       engine::kMaxRecordLength);
  def.organisation = engine::Organisation::kIndexed;
  def.record_length = static_cast<uint32_t>(rl);
  std::vector<std::string> keys = args.values("key");
  if (keys.empty()) return usage_error(cmd, "at least one --key is required");
  if (keys.size() > static_cast<size_t>(engine::kMaxKeys))
    return usage_error(cmd, "at most %d keys", engine::kMaxKeys);
  for (const std::string& k : keys) {
    engine::KeyDef kd;
    if (!parse_key(k, &kd))
      return usage_error(cmd,
                         "--key '%s': wants OFFSET:LENGTH or "
                         "OFFSET:LENGTH:dup, length 1-%zu",
                         k.c_str(), engine::kMaxKeyLength);
    // The sum is one past the key's last byte, so it may equal the record length: in an 80-byte
    // record 70:10 fits and 71:10 is refused.
    if (uint64_t{kd.offset} + kd.length > rl)
      return usage_error(cmd, "--key '%s' reaches past the %llu-byte record",
                         k.c_str(), static_cast<unsigned long long>(rl));
    // key_count is still 0 while the first --key is handled, so this test has to come before the
    // increment below.
    if (def.key_count == 0 && kd.duplicates)
      return usage_error(cmd,
                         "the prime key (the first --key) cannot allow "
                         "duplicates");
    def.keys[def.key_count++] = kd;
  }

  // On the local disk the data file is made here, exclusively, so that a
  // file that appears meanwhile is never emptied without --force. A server
  // keeps no file on this disk: there the storage is asked.
  bool made = false;
  const std::string lock_path =
      engine::companion_path(path, engine::kLockCompanion);
  // Has to be looked up before the engine opens the file, since afterwards a lock file made by
  // that open could not be told from an older one.
  bool lock_existed = ::access(lock_path.c_str(), F_OK) == 0;
  if (engine::storage_capabilities(nullptr).files_on_this_disk) {
    // O_EXCL makes the test for an existing file and its creation one step. The descriptor is
    // closed at once because only the name is wanted here; the engine opens the file itself later.
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      made = true;
    } else if (errno != EEXIST) {
      // An error other than EEXIST, such as a directory that is not there, ends the command even
      // with --force. EEXIST with --force goes on with made still false.
      return fail(cmd, "%s: %s", path.c_str(), std::strerror(errno));
    } else if (!args.has("force")) {
      return fail(cmd, "%s exists; --force replaces it (its records are lost)",
                  path.c_str());
    }
  } else {
    FileDef there;
    Status d = engine::describe(path.c_str(), &there);
    // A class 9 status stops the command, since the state of the file is then unknown. The status
    // for something that is not an engine file is let through and counts as an existing file in
    // the next test.
    if (d != engine::kFileNotFound && d.is_class9() &&
        d != Status::class9(engine::kErrNotEngineFile))
      return fail(cmd, "%s: %s; nothing created", path.c_str(),
                  open_failure(d).c_str());
    if (d != engine::kFileNotFound && !args.has("force"))
      return fail(cmd, "%s exists; --force replaces it (its records are lost)",
                  path.c_str());
  }

  File f;
  Status s = open_target(f, t, OpenMode::kOutput, LockMode::kManual);
  // The close counts as part of the creation: its failure is handled like a failed open.
  if (s.ok()) s = f.close();
  if (!s.ok()) {
    // A file that was there before and was to be replaced with --force is not unlinked, because
    // made is false for it.
    if (made) {
      ::unlink(path.c_str());
      if (!lock_existed) ::unlink(lock_path.c_str());
    }
    return fail(cmd, "%s: %s; nothing created", path.c_str(),
                open_failure(s).c_str());
  }
  std::printf("created %s: record length %u, %u key%s\n", path.c_str(),
              def.record_length, def.key_count, def.key_count > 1 ? "s" : "");
  return kExitOk;
}

}  // namespace kalvoio::tool
