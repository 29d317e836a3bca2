// Engine settings, read once, on first use: from the process's environment,
// and where the engine is a DLL (Windows) also from "kalvoio.ini" in the
// DLL's own directory, so that a site can configure a workstation without
// touching the application's environment. A setting the environment gives
// is taken from there.
#include "engine/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/platform.h"

namespace kalvoio::engine {
namespace {

constexpr const char* kSettingsFileName = "kalvoio.ini";
constexpr uint64_t kSettingsFileMax = 64 * 1024;

// The settings, by their places in kNames.
enum Setting : int {
  kSync,
  kLockWait,
  kMapSize,
  kStorage,
  kNameRoot,
  kNetworkShare,
  kReconnect,
  kNameCount
};
const char* const kNames[kNameCount] = {
    "KALVOIO_SYNC",        "KALVOIO_LOCK_WAIT_MS", "KALVOIO_MAP_SIZE",
    "KALVOIO_STORAGE",     "KALVOIO_NAME_ROOT",    "KALVOIO_NETWORK_SHARE",
    "KALVOIO_RECONNECT_MS"};

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool same_name(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return true;
}

bool all_digits(const std::string& v) {
  if (v.empty() || v.size() > 18) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

// Is `v` a value the file may give for the setting `name` (an index into
// kNames)? The file is held to the documented values: a slip there would
// otherwise go unseen at every start of the application.
bool valid_value(int name, const std::string& v) {
  switch (name) {
    case kSync:
      return v == "full" || v == "off";
    case kLockWait:
    case kReconnect:
      return all_digits(v);
    case kMapSize:
      return all_digits(v) && std::strtoull(v.c_str(), nullptr, 10) > 0;
    case kNameRoot:
      return true;  // empty: no root (whether a root is usable, storage())
    case kNetworkShare:
      return v == "refuse" || v == "single-workstation";
    default:
      return !v.empty();
  }
}

// The settings file's values by name; `bad_line` the first line that is not
// understood (0: none).
struct FileValues {
  bool given[kNameCount] = {};
  std::string value[kNameCount];
  int bad_line = 0;
};

FileValues parse_file(const char* text, size_t length) {
  FileValues f;
  size_t pos = 0;
  // The byte-order mark that Windows editors put before UTF-8 text.
  if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) pos = 3;
  for (int line = 1; pos < length && f.bad_line == 0; ++line) {
    size_t end = pos;
    while (end < length && text[end] != '\n') ++end;
    std::string raw(text + pos, end - pos);
    pos = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string s = trim(raw);
    if (s.empty() || s[0] == '#' || s[0] == ';') continue;
    if (s[0] == '[') {
      if (!same_name(s, "[KALVOIO]")) f.bad_line = line;
      continue;
    }
    size_t eq = s.find('=');
    int name = -1;
    if (eq != std::string::npos) {
      std::string n = trim(s.substr(0, eq));
      for (int i = 0; i < kNameCount; ++i)
        if (same_name(n, kNames[i])) name = i;
    }
    if (name < 0 || f.given[name] || s.find('\0') != std::string::npos ||
        !valid_value(name, trim(s.substr(eq + 1)))) {
      f.bad_line = line;
      continue;
    }
    f.given[name] = true;
    f.value[name] = trim(s.substr(eq + 1));
  }
  if (f.bad_line != 0) {
    for (int i = 0; i < kNameCount; ++i) {
      f.given[i] = false;
      f.value[i].clear();
    }
  }
  return f;
}

// The environment's value of one of the settings (kept until the next
// look-up of the same name).
const char* from_environment(const char* name) {
  static std::string values[kNameCount];
  for (int i = 0; i < kNameCount; ++i) {
    if (std::strcmp(name, kNames[i]) == 0)
      return platform::environment_value(name, &values[i]) ? values[i].c_str()
                                                           : nullptr;
  }
  return nullptr;
}

// Reads the settings file of the engine's module into *text: false when
// there is none (or the engine reads none), true with *readable false when
// it is there but cannot be read.
bool read_settings_file(std::string* path, std::string* text, bool* readable) {
  char dir[1024];
  if (!platform::module_directory(dir, sizeof dir)) return false;
  *path = std::string(dir) + kSettingsFileName;
  platform::Err err = platform::Err::kNone;
  platform::Handle h = platform::open_file(path->c_str(), false, false, &err);
  if (h == platform::kInvalidHandle) {
    if (err == platform::Err::kNotFound) return false;
    *readable = false;
    return true;
  }
  uint64_t size = 0;
  *readable = platform::file_size(h, &size) && size <= kSettingsFileMax;
  if (*readable) {
    text->resize(size);
    *readable = size == 0 || platform::read_at(h, text->data(), size, 0) ==
                                 static_cast<int64_t>(size);
  }
  platform::close_file(h);
  return true;
}

Settings read_settings() {
  std::string path, text;
  bool readable = true;
  if (!read_settings_file(&path, &text, &readable))
    return settings_from(from_environment, nullptr, 0, nullptr);
  int bad_line = readable ? 0 : -1;
  Settings s = readable ? settings_from(from_environment, text.data(),
                                        text.size(), &bad_line)
                        : settings_from(from_environment, nullptr, 0, nullptr);
  if (bad_line != 0) {
    // Only the file and the line are named: a line may hold a password.
    std::string ignored;
    bool refused = !platform::environment_value("KALVOIO_STORAGE", &ignored);
    if (refused) s.settings_file_refused = true;
    char where[32] = "cannot be read";
    if (bad_line > 0) std::snprintf(where, sizeof where, "line %d", bad_line);
    std::fprintf(
        stderr,
        "kalvoio: %s: %s is not a setting (NAME=value): the file is "
        "not used%s\n",
        path.c_str(), where,
        refused ? ", and no data file opens until it is corrected" : "");
  }
  return s;
}

Settings& current() {
  static Settings s = read_settings();
  return s;
}

// The part of the settings that the storages act on.
StorageOptions options_of(const Settings& s) {
  StorageOptions o;
  o.lock_wait_ms = s.lock_wait_ms;
  o.sync_full = s.sync_full;
  o.sync_serial = s.sync_serial;
  o.sync_unsealed = s.sync_unsealed;
  o.map_size = s.map_size;
  o.name_root = s.name_root;
  o.reconnect_ms = s.reconnect_ms;
  o.network_share_allowed = s.network_share_allowed;
  return o;
}

// The storages' options: made once and never destroyed (a storage may
// still use them while static objects are destroyed at exit).
StorageOptions& live_options() {
  static StorageOptions* o = new StorageOptions(options_of(current()));
  return *o;
}

}  // namespace

Settings settings_from(const char* (*env)(const char* name),
                       const char* file_text, size_t file_length,
                       int* bad_line) {
  FileValues f;
  if (file_text != nullptr) f = parse_file(file_text, file_length);
  if (bad_line != nullptr) *bad_line = f.bad_line;
  // Each setting's text: the environment's, else the file's.
  const char* v[kNameCount];
  bool from_env[kNameCount];
  for (int i = 0; i < kNameCount; ++i) {
    v[i] = env(kNames[i]);
    from_env[i] = v[i] != nullptr;
    if (!from_env[i] && f.given[i]) v[i] = f.value[i].c_str();
  }
  Settings s;
  if (const char* t = v[kSync]) {
    s.sync_full = std::strcmp(t, "off") != 0;
    s.sync_serial = std::strcmp(t, "serial") == 0;
    s.sync_unsealed = s.sync_serial || std::strcmp(t, "grouped") == 0;
  }
  if (const char* t = v[kLockWait]) {
    char* end = nullptr;
    long long ms = std::strtoll(t, &end, 10);
    if (end != t && ms >= 0) s.lock_wait_ms = ms;
  }
  if (const char* t = v[kMapSize]) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(t, &end, 10);
    if (end != t && n > 0) s.map_size = n;
  }
  if (v[kStorage]) s.storage = v[kStorage];
  if (v[kNameRoot]) s.name_root = v[kNameRoot];
  // Anything but the exception's own name keeps the refusal.
  if (const char* t = v[kNetworkShare])
    s.network_share_allowed = std::strcmp(t, "single-workstation") == 0;
  if (const char* t = v[kReconnect]) {
    char* end = nullptr;
    long long ms = std::strtoll(t, &end, 10);
    if (end != t && ms >= 0) s.reconnect_ms = ms;
  }
  if (f.bad_line != 0 && !from_env[kStorage]) s.settings_file_refused = true;
  return s;
}

const Settings& settings() { return current(); }

const StorageOptions& storage_options() { return live_options(); }

void reload_settings_for_tests() {
  current() = read_settings();
  live_options() = options_of(current());
}

void set_storage_setting(const char* name) {
  // Named outright, the storage no longer depends on a settings file.
  current().storage = name;
  current().settings_file_refused = false;
}

}  // namespace kalvoio::engine
