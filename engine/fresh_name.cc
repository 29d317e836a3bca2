// Fresh names for new files (fresh_name.h).
#include "engine/fresh_name.h"

#include <cstdio>
#include <cstring>

namespace kalvoio::engine {
namespace {

// Tries before giving up: a name taken by chance is one in 2^32 per try;
// more than a few taken in a row means someone makes them on purpose.
constexpr int kTries = 16;

std::string candidate(const std::string& name, int attempt) {
  if (attempt == 0) return name;
  char tail[16];
  std::snprintf(tail, sizeof tail, "-%08x",
                static_cast<unsigned>(platform::random_bits() & 0xffffffffu));
  return name + tail;
}

}  // namespace

platform::Handle create_fresh_in(const platform::Directory& dir,
                                 const std::string& name, uint32_t mode,
                                 std::string* made, platform::Err* err) {
  platform::Err e = platform::Err::kExists;
  for (int i = 0; i < kTries && e == platform::Err::kExists; ++i) {
    std::string n = candidate(name, i);
    platform::Handle h = platform::create_new_in(dir, n.c_str(), mode, &e);
    if (h != platform::kInvalidHandle) {
      *made = n;
      if (err) *err = platform::Err::kNone;
      return h;
    }
  }
  if (err) *err = e;
  return platform::kInvalidHandle;
}

bool make_fresh_directory_in(const platform::Directory& dir,
                             const std::string& name, std::string* made,
                             platform::Err* err) {
  platform::Err e = platform::Err::kExists;
  for (int i = 0; i < kTries && e == platform::Err::kExists; ++i) {
    std::string n = candidate(name, i);
    if (platform::make_directory_in(dir, n.c_str(), &e)) {
      *made = n;
      if (err) *err = platform::Err::kNone;
      return true;
    }
  }
  if (err) *err = e;
  return false;
}

bool is_fresh_tail(const char* tail) {
  size_t digits = std::strspn(tail, "0123456789");
  if (digits == 0) return false;
  const char* rest = tail + digits;
  if (*rest == '\0') return true;
  return rest[0] == '-' && std::strlen(rest + 1) == 8 &&
         std::strspn(rest + 1, "0123456789abcdef") == 8;
}

void split_path(const std::string& path, std::string* dir, std::string* name) {
  size_t cut = path.size();
  while (cut > 0 && !platform::is_path_separator(path[cut - 1])) --cut;
  *dir = path.substr(0, cut);
  *name = path.substr(cut);
}

}  // namespace kalvoio::engine
