// kalvoio dump FILE: records in the order of a key, from a starting value.
#include <cstring>

#include "tools/kalvoio_tool.h"

namespace kalvoio::tool {
namespace {

// Positions the file on a chosen key and prints records in that key's order until the limit or the
// end. The options are checked first, then describe_target supplies the key's offset and length,
// against which the starting value is checked before the open. One record buffer serves both
// steps: it carries the starting value into start, and read_next then overwrites it with each
// record. Records go to standard output, while errors and the notice of a wait go to standard
// error, so the output can be piped.
const char kHelp[] =
    "usage: kalvoio dump FILE [--key N] [--from VALUE | --from-hex HEX]\n"
    "                    [--limit N] [--format text|hex|json]\n"
    "\n"
    "Writes the records of the indexed file in the order of key N (default\n"
    "0, the prime key), starting at the first record whose key is not less\n"
    "than VALUE (compared over VALUE's length; default: the first record).\n"
    "\n"
    "  --key N         the key whose order is followed (0 = prime key)\n"
    "  --from VALUE    starting value, as text\n"
    "  --from-hex HEX  starting value, as hexadecimal bytes\n"
    "  --limit N       at most N records\n"
    "  --format F      text: one line per record, bytes that are not\n"
    "                  printable shown as '.' (default);\n"
    "                  hex: a hex dump of each record;\n"
    "                  json: an array of {\"key\": ..., \"record\": ...}, "
    "each\n"
    "                  byte one code point U+0000-U+00FF\n"
    "\n"
    "The file stays open to others. A record locked by another open is\n"
    "waited for (KALVOIO_LOCK_WAIT_MS limits the wait).\n";

enum class Format { kText, kHex, kJson };

}  // namespace

int cmd_dump(int argc, char** argv) {
  const char* cmd = "dump";
  Args args;
  int exit_code = 0;
  if (!parse_file_args(cmd, argc, argv,
                       {{"key", true},
                        {"from", true},
                        {"from-hex", true},
                        {"limit", true},
                        {"format", true}},
                       kHelp, &args, &exit_code))
    return exit_code;

  // UINT64_MAX stands for no limit; a given limit may be at most half of that. With --limit 0 the
  // file is still opened and positioned, but no record is read.
  uint64_t key = 0, limit = UINT64_MAX;
  if (const std::string* v = args.value("key")) {
    // Only the engine's general limit can be tested here; the file's own key count is compared
    // once the file has been described.
    if (!parse_number(*v, 0, engine::kMaxKeys - 1, &key))
      return usage_error(cmd, "--key wants a key number 0-%d",
                         engine::kMaxKeys - 1);
  }
  if (const std::string* v = args.value("limit")) {
    if (!parse_number(*v, 0, UINT64_MAX / 2, &limit))
      return usage_error(cmd, "--limit wants a number");
  }
  Format format = Format::kText;
  if (const std::string* v = args.value("format")) {
    if (*v == "text") {
      format = Format::kText;
    } else if (*v == "hex") {
      format = Format::kHex;
    } else if (*v == "json") {
      format = Format::kJson;
    } else {
      return usage_error(cmd, "--format is text, hex or json");
    }
  }
  if (args.has("from") && args.has("from-hex"))
    return usage_error(cmd, "give --from or --from-hex, not both");
  // Kept apart from have_from so that an empty starting value is refused below instead of being
  // taken for none. The value may hold zero bytes from --from-hex, so its size is used and not a
  // terminator.
  std::string from;
  bool have_from = false;
  if (const std::string* v = args.value("from")) {
    from = *v;
    have_from = true;
  }
  if (const std::string* v = args.value("from-hex")) {
    if (!parse_hex(*v, &from))
      return usage_error(cmd, "--from-hex wants pairs of hexadecimal digits");
    have_from = true;
  }

  Target t;
  if (int rc = describe_target(cmd, args.positional()[0], &t)) return rc;
  // Must come before the next line, which uses key as an index into the file's keys.
  if (key >= t.def.key_count)
    return usage_error(cmd, "the file has keys 0-%d", t.def.key_count - 1);
  const engine::KeyDef& kd = t.def.keys[key];
  // A value shorter than the key is allowed and compared over its own length. A longer one would
  // be copied past the key's place in the record buffer.
  if (have_from && (from.empty() || from.size() > kd.length))
    return usage_error(cmd, "the starting value must have 1-%u characters",
                       kd.length);

  File f;
  Status s = open_target(f, t, OpenMode::kInput, LockMode::kManual);
  if (!s.ok())
    return fail(cmd, "%s: %s", t.path.c_str(), open_failure(s).c_str());
  f.set_retry_on_lock(true);
  // A record another open has locked is waited for, and the wait is told
  // on standard error, as kalvoio lock tells it, with the holder where the
  // storage can tell (kalvoio who).
  static std::string waiting_on;
  // The notice function captures nothing and so cannot reach t; it finds the path through this
  // static variable, which must be set before a wait can occur.
  waiting_on = t.path;
  engine::set_lock_wait_notice([](const char* prime_key, size_t length) {
    std::fprintf(stderr,
                 "kalvoio dump: the record is locked by another open%s; "
                 "waiting\n",
                 lock_holder(waiting_on, prime_key, length).c_str());
  });

  // Without a starting value, the lowest value there is: every record.
  std::string record(t.def.record_length, '\0');
  std::memcpy(record.data() + kd.offset, from.data(), from.size());
  // The last argument is the number of key bytes compared: for a 10-byte key, --from AB passes 2,
  // and no starting value passes 10.
  s = f.start(static_cast<int>(key), record.data(),
              have_from ? from.size() : kd.length);
  // Finding nothing is a success, not an error. The opening bracket has not been written yet at
  // this point, so the whole empty array is printed here.
  if (s == engine::kNotFound) {
    if (format == Format::kJson) std::puts("[\n]");
    return kExitOk;  // no record from there on
  }
  if (!s.ok())
    return fail(cmd, "%s: start: %s", t.path.c_str(), open_failure(s).c_str());

  // Written only after start has succeeded, so a failed start leaves nothing on standard output.
  if (format == Format::kJson) std::fputs("[", stdout);
  uint64_t n = 0;
  // The limit is tested before the read, so no record beyond it is read or waited for. Leaving the
  // loop skips the increment, so n stays the number of records printed, which the error message
  // below relies on.
  for (; n < limit; ++n) {
    s = f.read_next(record.data());
    if (s == engine::kAtEnd) break;
    if (!s.ok()) {
      // Closes the array so that the records written so far still form complete JSON; the exit
      // code tells of the failure. The flush puts them ahead of the error message.
      if (format == Format::kJson) std::fputs("\n]\n", stdout);
      std::fflush(stdout);
      return fail(cmd, "%s: read after %llu records: %s", t.path.c_str(),
                  static_cast<unsigned long long>(n), open_failure(s).c_str());
    }
    const char* r = record.data();
    switch (format) {
      case Format::kText:
        std::printf("%s\n", printable(r, record.size()).c_str());
        break;
      case Format::kHex:
        std::printf("record %llu, key %s\n",
                    static_cast<unsigned long long>(n + 1),
                    quoted(r + kd.offset, kd.length).c_str());
        hex_dump(stdout, r, record.size());
        break;
      case Format::kJson:
        // The comma goes in front of each record but the first (n is 0), so none trails after the
        // last, whichever way the loop ends.
        std::printf("%s\n{\"key\": %s, \"record\": %s}", n ? "," : "",
                    json_string(r + kd.offset, kd.length).c_str(),
                    json_string(r, record.size()).c_str());
        break;
    }
  }
  if (format == Format::kJson) std::fputs("\n]\n", stdout);
  // Both tests are needed: an earlier write may have failed and set the error flag although this
  // last flush has nothing left to write.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return fail(cmd, "cannot write the output");
  return kExitOk;
}

}  // namespace kalvoio::tool
