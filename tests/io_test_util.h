// Test helpers for the record access framework: a control block and a
// record with guard bytes around them, a scratch data directory, and a
// helper process that holds a record lock (a HelperProcess, as the
// Windows tests start theirs).
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/storage_under_test.h"
#include "windows/test_process.h"

namespace kalvoio::testing {

inline constexpr size_t kGuard = 64;
inline constexpr char kGuardByte = '\x5a';

// A control block of 616 characters with guard bytes before and after it.
// The reserved areas are filled with a pattern; allowed() lists the
// positions a call of an entry may change, and untouched_except() checks
// that no other byte changed.
class Block {
 public:
  Block() : buf_(kGuard + 616 + kGuard, kGuardByte) {
    for (size_t i = 0; i < 616; ++i) c()[i] = static_cast<char>('!' + i % 90);
    set(47, "000");
    set(53, "  ");
    set(55, "   ");
    set(71, "  ");
    std::memset(c() + 320, ' ', 36);
    std::memset(c() + 536, ' ', 80);
    snapshot();
  }
  char* c() { return buf_.data() + kGuard; }
  // Writes `s` at a 1-based position.
  void set(int pos, const std::string& s) {
    std::memcpy(c() + pos - 1, s.data(), s.size());
  }
  std::string get(int pos, size_t len) const {
    return std::string(buf_.data() + kGuard + pos - 1, len);
  }
  std::string rc() const { return get(47, 3); }
  std::string status() const { return get(53, 2); }
  std::string ext() const { return get(55, 3); }
  std::string detail() const { return get(53, 5); }  // "9/068"
  std::string file_path() const { return get(73, 24); }
  char state(int pos) const { return buf_[kGuard + pos - 1]; }
  void set_state(int pos, char letter) { c()[pos - 1] = letter; }
  void set_dir(const std::string& dir) {
    std::memset(c() + 320, ' ', 36);
    std::memcpy(c() + 320, dir.data(), std::min<size_t>(dir.size(), 36));
  }
  void reset(const std::string& function) {
    set(47, "000");
    set(71, function);
  }
  void snapshot() { before_ = buf_; }
  // Every byte outside IO-RETURN-CODE, IO-FILE-STATUS, IO-STATUS-EXT,
  // IO-FILE-PATH (when `path`) and the listed state positions is as at the
  // last snapshot, the guard bytes included.
  ::testing::AssertionResult untouched_except(std::vector<int> states,
                                              bool path = true) const {
    for (size_t i = 0; i < buf_.size(); ++i) {
      if (buf_[i] == before_[i]) continue;
      long pos = static_cast<long>(i) - static_cast<long>(kGuard) + 1;
      bool ok = (pos >= 47 && pos <= 49) || (pos >= 53 && pos <= 57) ||
                (path && pos >= 73 && pos <= 96);
      for (int s : states) ok = ok || pos == s;
      if (!ok) {
        return ::testing::AssertionFailure()
               << "control block changed at position " << pos;
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  std::vector<char> buf_;
  std::vector<char> before_;
};

// A record area of `length` characters with guard bytes after it.
class Record {
 public:
  explicit Record(size_t length)
      : len_(length), buf_(length + kGuard, kGuardByte) {
    std::memset(buf_.data(), ' ', length);
  }
  char* r() { return buf_.data(); }
  size_t length() const { return len_; }
  void fill(const std::string& key, char body) {
    std::memset(buf_.data(), body, len_);
    std::memcpy(buf_.data(), key.data(), key.size());
  }
  void put(size_t pos, const std::string& s) {
    std::memcpy(buf_.data() + pos - 1, s.data(), s.size());
  }
  std::string str() const { return std::string(buf_.data(), len_); }
  bool guard_intact() const {
    for (size_t i = len_; i < buf_.size(); ++i)
      if (buf_[i] != kGuardByte) return false;
    return true;
  }

 private:
  size_t len_;
  std::vector<char> buf_;
};

// A fresh directory under the system's temporary directory, removed at the
// end. path() ends with a separator, as IO-DATA-DIR wants it.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/kvioXXXXXX";
    char* d = mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    dir_ = d;
    storage_test::make_directory_on_storage(dir_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path() const { return dir_ + "/"; }

 private:
  std::string dir_;
};

// A helper process holding a record lock (tests/io_lock_holder.cc): it
// reads the record with `key` with a lock, prints "locked", and exits when
// its standard input closes.
class LockHolder {
 public:
  LockHolder(const std::string& exe, const std::vector<std::string>& args)
      : helper_(exe, args) {}
  // The helper's first line ("locked" once the lock is held).
  std::string first_line() { return helper_.line(); }
  void release() { helper_.release(); }

 private:
  HelperProcess helper_;
};

}  // namespace kalvoio::testing
