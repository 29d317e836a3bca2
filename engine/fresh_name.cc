// Fresh names for new files (fresh_name.h).
#include "engine/fresh_name.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/maintenance.h"

namespace kalvoio::engine {
namespace {

// Tries before giving up: a name taken by chance is one in 2^32 per try;
// more than a few taken in a row means someone makes them on purpose.
constexpr int kTries = 16;

// The first attempt is the plain name; later ones add a dash and eight lowercase hexadecimal
// digits, padded with zeros, so "A.new-41" may become "A.new-41-0000beef". is_fresh_tail() must go
// on accepting this form.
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
  // Starting as kExists lets the loop begin. Only that error leads to another name: any other one
  // ends the loop at once and is what the caller gets. At most 16 names are tried, the plain one
  // and 15 random ones.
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
  // "41" and "41-0000beef" pass; "", "41-beef" and "41-0000BEEF" do not, as candidate() writes
  // eight digits in lowercase.
  size_t digits = std::strspn(tail, "0123456789");
  if (digits == 0) return false;
  const char* rest = tail + digits;
  if (*rest == '\0') return true;
  return rest[0] == '-' && std::strlen(rest + 1) == 8 &&
         std::strspn(rest + 1, "0123456789abcdef") == 8;
}

// "a/b.dat" gives "a/" and "b.dat"; a path that ends in a separator gives an empty name.
void split_path(const std::string& path, std::string* dir, std::string* name) {
  size_t cut = path.size();
  while (cut > 0 && !platform::is_path_separator(path[cut - 1])) --cut;
  *dir = path.substr(0, cut);
  *name = path.substr(cut);
}

// A valid `file` is open for append(), a non-empty `made` names a new file still to be removed or
// renamed, and `written` is the offset of the next append.
struct FileReplacement::State {
  platform::Directory dir;
  platform::Handle file = platform::kInvalidHandle;
  std::string name, made;
  uint64_t written = 0;
};

FileReplacement::FileReplacement() : s_(std::make_unique<State>()) {}

FileReplacement::~FileReplacement() { give_up(); }

std::string FileReplacement::begin(const std::string& path) {
  // Drops a replacement begun earlier and not finished, so its new file does not stay behind.
  give_up();
  std::string dir;
  split_path(path, &dir, &s_->name);
  platform::Err err = platform::Err::kNone;
  if (!platform::open_directory(dir.c_str(), &s_->dir, &err))
    return std::string("its directory cannot be opened: ") +
           platform::last_error_text();
  s_->file = create_fresh_in(
      s_->dir, s_->name + ".new-" + std::to_string(platform::process_id()),
      0666, &s_->made, &err);
  if (s_->file == platform::kInvalidHandle) {
    // The error text is taken before the directory is closed, since that call could change the
    // last error.
    std::string why = std::string("no new file can be made beside it: ") +
                      platform::last_error_text();
    platform::close_directory(&s_->dir);
    return why;
  }
  s_->written = 0;
  return "";
}

std::string FileReplacement::append(const void* data, size_t length) {
  platform::Err err = platform::Err::kNone;
  if (!platform::write_at(s_->file, data, length, s_->written, &err))
    return platform::last_error_text();
  // Moves on only after a successful write, so a failed append leaves the offset where it was.
  s_->written += length;
  return "";
}

std::string FileReplacement::finish() {
  platform::Err err = platform::Err::kNone;
  std::string why;
  // The contents are synced before the rename, so the final name does not come to lead to data
  // that may not have reached the disk.
  if (!platform::sync_file(s_->file, &err)) {
    why = platform::last_error_text();
  } else {
    platform::close_file(s_->file);
    s_->file = platform::kInvalidHandle;
    if (!platform::replace_in(s_->dir, s_->made.c_str(), s_->dir,
                              s_->name.c_str(), &err))
      why = platform::last_error_text();
    else
      s_->made.clear();
  }
  give_up();
  return why;
}

// Can be called repeatedly, as each step resets its state. The directory is closed last because
// the removal goes through it.
void FileReplacement::give_up() {
  if (s_->file != platform::kInvalidHandle) platform::close_file(s_->file);
  s_->file = platform::kInvalidHandle;
  if (!s_->made.empty()) platform::remove_in(s_->dir, s_->made.c_str());
  s_->made.clear();
  platform::close_directory(&s_->dir);
}

}  // namespace kalvoio::engine
