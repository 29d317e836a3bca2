// A program that keeps working on the data files while the backup tests
// copy them. Each mode changes files in a loop and prints one line per
// change once the engine has reported it done ("00" for every step), so
// that whatever the test has read was done before it looked. Every mode
// stops at the end of its standard input (checked between changes).
//
//   backup_peer write PATH FIRST        writes the records FIRST, FIRST+1, ...
//                                       prints each number written
//   backup_peer rewrite PATH KEY        locked read, +1, rewrite, release of
//                                       the counter record KEY; prints the
//                                       counter's new value
//   backup_peer seq PATH LENGTH         replaces a record-sequential file
//                                       (output open, one record, close)
//                                       with a counter; prints the counter
//   backup_peer pair PATH1 PATH2 KEY    the counter record KEY advanced in
//                                       PATH1 and then in PATH2; prints the
//                                       value both now hold
//   backup_peer seq2 PATH1 PATH2 LENGTH opens the record-sequential PATH2
//                                       for output and prints "holding";
//                                       at the next line of standard input
//                                       replaces PATH1 too (output open,
//                                       one record, close), then closes
//                                       PATH2 and prints "done"
//
// The indexed files have 40-byte records: the prime key (10), an alternate
// key with duplicates (10), an alternate key without (8), and a counter in
// the last 12 bytes.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/file.h"

namespace {

using namespace kalvoio::engine;

constexpr size_t kCounterAt = 28, kCounterLength = 12;

void say(const std::string& line) {
  std::string l = line + "\n";
  size_t off = 0;
  while (off < l.size()) {
    ssize_t n = ::write(1, l.data() + off, l.size() - off);
    if (n <= 0) std::_Exit(4);
    off += static_cast<size_t>(n);
  }
}

[[noreturn]] void fail(const char* what, Status s) {
  std::fprintf(stderr, "backup_peer: %s: status %c%c (%d)\n", what, s.code[0],
               s.is_class9() ? '/' : s.code[1], s.error_number());
  std::_Exit(3);
}

// The end of standard input, without waiting.
bool stdin_closed() {
  struct pollfd p = {0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::read(0, &c, 1) <= 0;
}

struct Indexed {
  std::string path;
  FileDef def;
  File f;
  explicit Indexed(const char* p) : path(p) {
    Status s = describe(path.c_str(), &def);
    if (!s.ok()) fail("describe", s);
    def.path_area = path.c_str();
    def.path_area_length = path.size();
    def.lock_mode = LockMode::kManual;
    def.retry_on_lock = true;
    s = f.open(def, OpenMode::kInputOutput);
    if (!s.ok()) fail("open", s);
  }
};

uint64_t counter_of(const char* record) {
  return std::strtoull(std::string(record + kCounterAt, kCounterLength).c_str(),
                       nullptr, 10);
}
void set_counter(char* record, uint64_t v) {
  char buf[kCounterLength + 1];
  std::snprintf(buf, sizeof buf, "%012llu", static_cast<unsigned long long>(v));
  std::memcpy(record + kCounterAt, buf, kCounterLength);
}

// The counter record `key` advanced by one, as the application changes a
// record: locked read, rewrite, release.
uint64_t advance(Indexed& x, const char* key) {
  char record[40];
  std::memset(record, ' ', sizeof record);
  std::memcpy(record, key, std::min<size_t>(std::strlen(key), 10));
  Status s = x.f.read(0, record, true);
  if (!s.ok()) fail("locked read", s);
  uint64_t v = counter_of(record) + 1;
  set_counter(record, v);
  s = x.f.rewrite(record);
  if (!s.ok()) fail("rewrite", s);
  s = x.f.release_locks();
  if (!s.ok()) fail("release", s);
  return v;
}

int write_loop(const char* path, uint64_t first) {
  Indexed x(path);
  for (uint64_t n = first; !stdin_closed(); ++n) {
    char record[64];
    std::snprintf(record, sizeof record, "P%09lluWRITER%4lluN%07llu%012llu",
                  static_cast<unsigned long long>(n),
                  static_cast<unsigned long long>(first / 1000000),
                  static_cast<unsigned long long>(n % 10000000),
                  static_cast<unsigned long long>(n));
    Status s = x.f.write(record);
    if (!s.ok()) fail("write", s);
    say(std::to_string(n));
  }
  return 0;
}

int rewrite_loop(const char* path, const char* key) {
  Indexed x(path);
  while (!stdin_closed()) say(std::to_string(advance(x, key)));
  return 0;
}

int pair_loop(const char* p1, const char* p2, const char* key) {
  Indexed a(p1), b(p2);
  while (!stdin_closed()) {
    uint64_t va = advance(a, key);
    uint64_t vb = advance(b, key);
    if (va != vb) {
      std::fprintf(stderr, "backup_peer: the pair differs: %llu %llu\n",
                   static_cast<unsigned long long>(va),
                   static_cast<unsigned long long>(vb));
      return 3;
    }
    say(std::to_string(va));
  }
  return 0;
}

int seq_loop(const char* path, uint32_t length) {
  std::string p = path;
  FileDef def;
  def.organisation = Organisation::kRecordSequential;
  def.record_length = length;
  def.lock_mode = LockMode::kNone;
  def.path_area = p.c_str();
  def.path_area_length = p.size();
  std::string record(length, ' ');
  for (uint64_t n = 1; !stdin_closed(); ++n) {
    char buf[32];
    int len = std::snprintf(buf, sizeof buf, "%012llu",
                            static_cast<unsigned long long>(n));
    std::memcpy(record.data(), buf, static_cast<size_t>(len));
    File f;
    Status s = f.open(def, OpenMode::kOutput);
    if (!s.ok()) fail("output open", s);
    s = f.write(record.data());
    if (!s.ok()) fail("write", s);
    s = f.close();
    if (!s.ok()) fail("close", s);
    say(std::to_string(n));
  }
  return 0;
}

FileDef seq_def(const std::string& path, uint32_t length) {
  FileDef def;
  def.organisation = Organisation::kRecordSequential;
  def.record_length = length;
  def.lock_mode = LockMode::kNone;
  def.path_area = path.c_str();
  def.path_area_length = path.size();
  return def;
}

int seq2(const std::string& p1, const std::string& p2, uint32_t length) {
  const std::string record(length, '2');
  File second;
  Status s = second.open(seq_def(p2, length), OpenMode::kOutput);
  if (!s.ok()) fail("output open of the second", s);
  s = second.write(record.data());
  if (!s.ok()) fail("write", s);
  say("holding");
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n') {
  }
  File first;
  s = first.open(seq_def(p1, length), OpenMode::kOutput);
  if (!s.ok()) fail("output open of the first", s);
  s = first.write(std::string(length, '1').data());
  if (!s.ok()) fail("write", s);
  s = first.close();
  if (!s.ok()) fail("close", s);
  s = second.close();
  if (!s.ok()) fail("close", s);
  say("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 4)
    return write_loop(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (mode == "rewrite" && argc == 4) return rewrite_loop(argv[2], argv[3]);
  if (mode == "pair" && argc == 5) return pair_loop(argv[2], argv[3], argv[4]);
  if (mode == "seq2" && argc == 5)
    return seq2(argv[2], argv[3],
                static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
  if (mode == "seq" && argc == 4)
    return seq_loop(argv[2],
                    static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  std::fprintf(stderr, "usage: see the head of backup_peer.cc\n");
  return 2;
}
