// Shared pieces of the kalvoio command.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "engine/quoted.h"
#include "tools/kalvoio_tool.h"

namespace kalvoio::tool {

using engine::kMaxPathLength;

// ------------------------------------------------------------- arguments

bool Args::parse(int argc, char** argv, std::initializer_list<OptionDef> specs,
                 std::string* error) {
  // Set by the first "--" and never cleared, so a second "--" after it is kept as a positional.
  bool options_end = false;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // The size test comes before a[0] is read, so an empty argument is safe here and becomes a
    // positional, as does a lone "-", by convention a name for standard input or output.
    if (options_end || a.size() < 2 || a[0] != '-' || a == "-") {
      positional_.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    // Parsing goes on after a help option, so a bad option later in the line still makes parse()
    // return false and the help is not shown.
    if (a == "-h" || a == "--help") {
      help_ = true;
      continue;
    }
    // "-h" is the one short option. A positional that begins with a dash, such as "-5", has to
    // stand after "--".
    if (a.compare(0, 2, "--") != 0) {
      *error = "unknown option '" + a + "'";
      return false;
    }
    std::string name = a.substr(2), value;
    bool inline_value = false;
    // The split is at the first '=', so a value may hold more of them: "--key=a=b" gives the name
    // "key" and the value "a=b". "--key=" counts as a given, empty value and does not take the
    // next argument.
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inline_value = true;
    }
    const OptionDef* def = nullptr;
    for (const OptionDef& s : specs) {
      if (name == s.name) def = &s;
    }
    if (def == nullptr) {
      *error = "unknown option '--" + name + "'";
      return false;
    }
    // The next argument is taken as it stands, even when it looks like an option: with "--format
    // --help" the value is "--help" and no help is asked for.
    if (def->takes_value && !inline_value) {
      if (i + 1 >= argc) {
        *error = "option '--" + name + "' needs a value";
        return false;
      }
      value = argv[++i];
    } else if (!def->takes_value && inline_value) {
      *error = "option '--" + name + "' takes no value";
      return false;
    }
    // An option without a value is stored with an empty string, which is enough for has() to find
    // it.
    options_.emplace_back(name, value);
  }
  return true;
}

bool Args::has(const char* name) const { return value(name) != nullptr; }

// The pointer goes into options_, so it holds only while this Args lives and is not parsed again.
const std::string* Args::value(const char* name) const {
  const std::string* v = nullptr;
  for (const auto& o : options_) {
    if (o.first == name) v = &o.second;
  }
  return v;
}

std::vector<std::string> Args::values(const char* name) const {
  std::vector<std::string> v;
  for (const auto& o : options_) {
    if (o.first == name) v.push_back(o.second);
  }
  return v;
}

const char kStorageOptionHelp[] =
    "  --storage URI  where the files are for this run, in place of\n"
    "               KALVOIO_STORAGE: lmdb (the local disk) or a PostgreSQL\n"
    "               connection URI (postgresql://USER@HOST/DATABASE). Keep\n"
    "               a password out of the URI (other users can see a command\n"
    "               line): libpq takes it from ~/.pgpass or PGPASSWORD\n";

namespace {
// The record-sequential data files of the library: their record lengths.
// Every other data file of the library is an indexed file that describes
// itself.
const engine::SequentialName kKnownSequential[] = {
    {"CUSTOMER.DAT", 1120},  // CUSTIO: the customer record and its counters
};
}  // namespace

// The name and length in this text repeat the entry of kKnownSequential; change both together.
const char kSequentialOption[] =
    "  --sequential NAME:LENGTH\n"
    "               NAME is a record-sequential file of LENGTH-byte records\n"
    "               (repeatable; CUSTOMER.DAT, 1120, is known already)\n";

bool json_format(const char* cmd, const Args& args, bool* json,
                 int* exit_code) {
  *json = false;
  if (const std::string* f = args.value("format")) {
    if (*f == "json")
      *json = true;
    else if (*f != "text") {
      *exit_code = usage_error(cmd, "--format is text or json");
      return false;
    }
  }
  return true;
}

bool sequential_names(const char* cmd, const Args& args,
                      std::vector<engine::SequentialName>* out,
                      int* exit_code) {
  // Replaces whatever the caller had in *out. The known files come first and the names of the
  // command line follow in their order, without a check for duplicates.
  out->assign(std::begin(kKnownSequential), std::end(kKnownSequential));
  for (const std::string& v : args.values("sequential")) {
    // The last colon separates the length, so the name may hold colons itself: "C:/X.DAT:80" gives
    // "C:/X.DAT" and 80. A colon in first place would leave an empty name and is refused.
    size_t colon = v.rfind(':');
    uint64_t length = 0;
    if (colon == std::string::npos || colon == 0 ||
        !parse_number(v.substr(colon + 1), 1, engine::kMaxRecordLength,
                      &length)) {
      *exit_code = usage_error(cmd, "--sequential wants NAME:LENGTH, not '%s'",
                               v.c_str());
      return false;
    }
    out->push_back({v.substr(0, colon), static_cast<uint32_t>(length)});
  }
  return true;
}

bool parse_number(const std::string& text, uint64_t min, uint64_t max,
                  uint64_t* out) {
  // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the sum below cannot
  // overflow. Leading zeros count as digits too, and *out is left alone on every failure.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

bool parse_hex(const std::string& text, std::string* out) {
  // Gives the value of one digit in either case, or -1, which the loop below turns into a failure.
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return false;
  // Empty text is valid and gives no bytes. After a bad digit *out still holds the bytes read
  // before it, so callers must go by the result.
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "4a" gives 4 * 16 + 10 = 74, the byte 0x4A.
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

bool parse_file_args(const char* cmd, int argc, char** argv,
                     std::initializer_list<OptionDef> specs, const char* help,
                     Args* args, int* exit_code) {
  std::string error;
  // The order matters: help is looked at before the positionals are counted, so "--help" works
  // without a FILE, while an argument error comes before both.
  if (!args->parse(argc, argv, specs, &error)) {
    *exit_code = usage_error(cmd, "%s", error.c_str());
  } else if (args->help()) {
    *exit_code = show_help(help);
  } else if (args->positional().size() != 1) {
    *exit_code = usage_error(cmd, "expects one FILE");
  } else {
    return true;
  }
  return false;
}

// ------------------------------------------------------------- messages

int usage_error(const char* cmd, const char* fmt, ...) {
  std::fprintf(stderr, "kalvoio %s: ", cmd);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "\nTry 'kalvoio %s --help'.\n", cmd);
  return kExitUsage;
}

int fail(const char* cmd, const char* fmt, ...) {
  std::fprintf(stderr, "kalvoio %s: ", cmd);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  return kExitFailed;
}

namespace {
// Only the pointer is kept, not a copy. main passes a part of argv, which lasts as long as the
// program.
const char* g_storage_option = nullptr;
}  // namespace

void set_storage_option(const char* value) { g_storage_option = value; }
const char* storage_option() { return g_storage_option; }

int show_help(const char* text) {
  std::fputs(text, stdout);
  std::fputs("\n", stdout);
  std::fputs(kStorageOptionHelp, stdout);
  return kExitOk;
}

std::string status_text(Status s) { return engine::to_string(s); }

const char* status_meaning(Status s) { return engine::meaning(s); }

std::string lock_holder(const std::string& path, const char* key,
                        size_t length) {
  // A std::string must not be built from a null pointer, so this has to come before `wanted`.
  if (key == nullptr) return "";
  std::vector<engine::FileUser> users;
  std::string why;
  if (!engine::file_users(path.c_str(), &users, &why)) return "";
  // Built with its length, so keys that hold zero bytes are compared whole; a key of another
  // length never matches.
  const std::string wanted(key, length);
  for (const engine::FileUser& u : users)
    for (const std::string& k : u.locked)
      if (k == wanted)
        return std::string(" (") +
               (engine::storage_capabilities(nullptr).files_on_this_disk
                    ? "process "
                    : "server process ") +
               std::to_string(u.pid) + ", " + u.program + ")";
  return "";
}

std::string open_failure(Status s) {
  return std::string(status_meaning(s)) + " (" + status_text(s) + ")";
}

bool holds_data_files(const std::vector<engine::DirectoryFile>& files) {
  for (const engine::DirectoryFile& f : files)
    if (f.kind != engine::DataKind::kOther) return true;
  return false;
}

std::string open_failure_of(const std::string& path, Status s) {
  std::string text = open_failure(s);
  // Only this status leads to a closer look at the file; any other keeps the short text.
  if (s != Status::class9(engine::kErrNotEngineFile)) return text;
  if (engine::made_by_other_word_size(path.c_str()))
    return text +
           ": it was made by the build of the other word size (the 32-bit "
           "Windows DLL's data files and the 64-bit library's are not "
           "interchangeable, docs/windows.md); use it with the build that "
           "made it";
  // "data/CUSTOMER.DAT" gives the base "CUSTOMER.DAT" and the directory "data"; without a slash
  // the directory is ".". The base must equal a name of kKnownSequential exactly, including case;
  // names given with --sequential are not known here.
  const size_t slash = path.find_last_of('/');
  const std::string base =
      slash == std::string::npos ? path : path.substr(slash + 1);
  for (const engine::SequentialName& n : kKnownSequential) {
    if (base == n.name) {
      const std::string dir =
          slash == std::string::npos ? "." : path.substr(0, slash);
      return text + ": it is a record-sequential data file (" +
             std::to_string(n.record_length) +
             "-byte records), which 'kalvoio verify " + dir + "' checks";
    }
  }
  return text;
}

// ------------------------------------------------------------- files

int check_path(const char* cmd, const std::string& path) {
  // Must stay first: back() below needs at least one character.
  if (path.empty()) return usage_error(cmd, "empty file path");
  if (path.size() > kMaxPathLength)
    return usage_error(cmd, "file path longer than %zu characters",
                       kMaxPathLength);
  if (path.back() == ' ')
    return usage_error(cmd, "a file path cannot end with a space");
  return 0;
}

int describe_target(const char* cmd, const std::string& path, Target* t) {
  if (int rc = check_path(cmd, path)) return rc;
  t->path = path;
  // Clears what an earlier use of *t left, so that the definition comes from this file alone.
  t->def = FileDef{};
  Status s = engine::describe(path.c_str(), &t->def);
  if (!s.ok())
    return fail(cmd, "%s: %s", path.c_str(), open_failure_of(path, s).c_str());
  return 0;
}

Status open_target(File& f, Target& t, OpenMode mode, LockMode lock_mode) {
  t.def.lock_mode = lock_mode;
  // The definition points into t.path without owning it, so the target must stay in place with its
  // path unchanged while that pointer is in use. Setting it at each open also puts it right for a
  // copied Target.
  t.def.path_area = t.path.c_str();
  t.def.path_area_length = t.path.size();
  return f.open(t.def, mode);
}

// ------------------------------------------------------------- records

namespace {
// Takes an unsigned char because bytes from 0x80 up would be negative in a signed char. The fixed
// range does not depend on the locale, as isprint() does.
inline bool is_print(unsigned char c) { return c >= 0x20 && c < 0x7f; }
}  // namespace

std::string printable(const char* p, size_t n) {
  // One character comes out for each byte, which keeps the text of hex_dump() in step with its
  // byte columns.
  std::string s(p, n);
  for (char& c : s) {
    if (!is_print(static_cast<unsigned char>(c))) c = '.';
  }
  return s;
}

std::string quoted(const char* p, size_t n) {
  return engine::quoted_bytes(p, n);
}

std::string json_string(const char* p, size_t n) {
  return engine::quoted_bytes(p, n, true);
}

std::string hex(const char* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // Without the cast a byte such as 0xFF could be negative and index outside kDigits. 0x4A gives
    // "4A", which parse_hex() reads back.
    unsigned char c = static_cast<unsigned char>(p[i]);
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

void hex_dump(std::FILE* out, const char* p, size_t n) {
  for (size_t off = 0; off < n; off += 16) {
    // With 20 bytes the second line has 4; the loop fills the 12 missing cells with three blanks
    // each, so that the text column stays aligned.
    size_t len = n - off < 16 ? n - off : 16;
    std::fprintf(out, "  %06zx ", off);
    for (size_t i = 0; i < 16; ++i) {
      if (i < len) {
        std::fprintf(out, " %02X", static_cast<unsigned char>(p[off + i]));
      } else {
        std::fputs("   ", out);
      }
    }
    std::fprintf(out, "  |%s|\n", printable(p + off, len).c_str());
  }
}

// ------------------------------------------------------------- progress

void ProgressBar::update(uint64_t done, bool last, const char* label) {
  if (!on_) return;
  // The steady clock is not moved by changes of the system time, which would upset the rate and
  // the redraw interval.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // Time runs from the first update, not from the construction, so the first bar drawn shows a
  // rate of 0.
  if (start_ms_ < 0) start_ms_ = now;
  double t = static_cast<double>(now - start_ms_) / 1000.0;
  // The first update passes because shown_ starts at -1, and the last one is drawn however soon it
  // comes, since it ends the line.
  if (!last && shown_ >= 0 && t - shown_ < 0.1) return;
  shown_ = t;
  // More may be done than the total announced; the cap keeps the display at 100%.
  if (done > total_) done = total_;
  const int width = 30;
  // 400 of 1000 gives 400 * 30 / 1000 = 12 marks and 18 dots. A total of 0 is shown as a full bar,
  // which also avoids a division by zero.
  int filled = total_ ? static_cast<int>(done * width / total_) : width;
  char bar[width + 1];
  for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
  bar[width] = '\0';
  // The average since the first update, not the current speed: 400 records after 0.16 seconds show
  // as 2500 per second.
  double rate = t > 0 ? static_cast<double>(done) / t : 0;
  std::fprintf(stderr, "\r[%s] %3d%%  %llu/%llu %s  %.0f %s/s %s", bar,
               total_ ? static_cast<int>(done * 100 / total_) : 100,
               static_cast<unsigned long long>(done),
               static_cast<unsigned long long>(total_), unit_, rate, unit_,
               label ? label : "");
  if (label) std::fputs("\033[K", stderr);  // the rest of an older label
  if (last) std::fputc('\n', stderr);
  std::fflush(stderr);
}

bool ends_in_separator(const std::string& path) {
  if (path.empty()) return false;
#ifdef _WIN32
  if (path.back() == '\\') return true;
#endif
  return path.back() == '/';
}

}  // namespace kalvoio::tool
