// One program of the practice for the takeover test, on the storage that
// KALVOIO_STORAGE names, through the entries as the application calls them:
//   pg_ha_program init DIR   makes CLAIM.DAT and CUSTOMER.DAT (counters at
//                            0) in DIR; prints "ok"
//   pg_ha_program run DIR ID LIMIT FN EVERY
//                            prints "ready", starts on a line from standard
//                            input and, until standard input closes, writes
//                            claims of its own (CLAIMIO "40"), reads each
//                            back ("30") and, every EVERY-th claim, takes a
//                            number with CUSTIO's FN ("85": the first
//                            counter, "86": the second)
//   pg_ha_program check DIR  reads claim keys from standard input, one a
//                            line, and prints "missing KEY" or "wrong KEY"
//                            for each that is not stored with the record
//                            its writer gave it, then "checked N"
// A call that answers 9/079 has lost the server. The program then does
// what an application can do: cancels the entry (closing its files),
// waits a moment and calls again, for at most LIMIT seconds from the first
// 9/079 (then it prints "G" and ends with 1). A write that answered 9/079
// may or may not have been committed: it reads the claim again to find
// out, and writes it again if it is not there.
//
// What "run" prints, one line each, as it happens:
//   W KEY MS  the write of KEY answered "000" (wall clock, ms)
//   U KEY     the write of KEY answered 9/079 (not known)
//   P KEY     ... and KEY was found, with its record, when read again
//   A KEY     ... and KEY was not there (it is written again)
//   N FN NUMBER  FN answered "000" and handed out NUMBER
//   X         FN answered 9/079 (the number is not known)
//   L MS      the first 9/079 after a call that worked (wall clock, ms)
//   B MS      the first call that worked after one (wall clock, ms)
//   E TEXT    anything else: an answer that is wrong
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kalvoio.h"

namespace {

constexpr size_t kClaimLength = 384;
constexpr size_t kCustomerLength = 1120;
constexpr size_t kFirstCounter = 168;
constexpr size_t kSecondCounter = 178;

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A control block and a record area of one entry.
struct Call {
  Call(kalvoio_entry_fn entry, const std::string& dir, size_t length)
      : entry_(entry), dir_(dir), record(length, ' ') {
    reset();
  }
  // A fresh control block: every open state "C" (closed).
  void reset() {
    std::memset(control, ' ', sizeof control);
    std::memset(control + 536, 'C', 80);
    std::memcpy(control + 320, dir_.data(), std::min<size_t>(dir_.size(), 36));
  }
  std::string run(const char* fn) {
    std::memcpy(control + 46, "000", 3);
    std::memcpy(control + 70, fn, 2);
    entry_(control, record.data());
    return std::string(control + 46, 3);
  }
  bool lost() const { return std::memcmp(control + 52, "9/079", 5) == 0; }
  bool not_found() const { return std::memcmp(control + 52, "23", 2) == 0; }
  std::string outcome() const {
    return std::string(control + 46, 3) + " " + std::string(control + 52, 5);
  }

  char control[616];
  kalvoio_entry_fn entry_;
  std::string dir_;
  std::string record;
};

// The claim its writer gives key `key`: the key, a patient that ten
// claims share (the alternate key, with duplicates), and letters from the
// key.
std::string claim(const std::string& key) {
  std::string r(kClaimLength, ' ');
  r.replace(0, key.size(), key);
  for (size_t i = 14; i < 342; ++i)
    r[i] = static_cast<char>('a' + (key[i % key.size()] + i) % 26);
  std::string patient = "PT" + key.substr(1, 2) + key.substr(9, 4);
  r.replace(342, 8, patient);
  return r;
}

int init(const std::string& dir) {
  Call claims(CLAIMIO, dir, kClaimLength);
  std::string rc = claims.run("15");
  if (rc != "000") {
    say("E create CLAIM.DAT " + claims.outcome());
    return 1;
  }
  claims.run("90");
  Call customer(CUSTIO, dir, kCustomerLength);
  customer.record.replace(kFirstCounter, 10, "0000000000");
  customer.record.replace(kSecondCounter, 10, "0000000000");
  customer.record.replace(1096, 2, "01");
  rc = customer.run("40");
  if (rc != "000") {
    say("E write CUSTOMER.DAT " + customer.outcome());
    return 1;
  }
  kalvoio_cancel_all();
  say("ok");
  return 0;
}

// Whether standard input has closed (or said anything: the test only
// closes it).
bool told_to_stop() {
  pollfd p{0, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

class Program {
 public:
  Program(const std::string& dir, int id, int limit_s, const std::string& fn,
          int every)
      : fn_(fn),
        every_(every > 0 ? every : 1),
        claims_(CLAIMIO, dir, kClaimLength),
        customer_(CUSTIO, dir, kCustomerLength),
        id_(id),
        limit_ms_(int64_t(limit_s) * 1000) {}

  int run() {
    say("ready");
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) return 3;
    for (long seq = 1; !told_to_stop(); ++seq) {
      char key[32];
      std::snprintf(key, sizeof key, "H%02d%011ld", id_, seq);
      if (!write(key) || !read_back(key)) return 1;
      if (seq % every_ == 0 && !take_number()) return 1;
    }
    kalvoio_cancel_all();
    return 0;
  }

 private:
  // After each call: true when it worked or failed other than by a lost
  // server; on a lost server the entries are cancelled and, after a
  // pause, false (call again), until the limit.
  bool settled(Call& c) {
    if (!c.lost()) {
      if (outage_start_) say("B " + std::to_string(wall_ms()));
      outage_start_ = 0;
      return true;
    }
    if (!outage_start_) {
      outage_start_ = wall_ms();
      say("L " + std::to_string(outage_start_));
    }
    kalvoio_cancel("CLAIMIO");
    kalvoio_cancel("CUSTIO");
    claims_.reset();
    if (wall_ms() - outage_start_ > limit_ms_) {
      say("G");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return false;
  }

  // "30" of `key` until it is answered; true with *found when it is there
  // with the record its writer gave it.
  bool find(const std::string& key, bool* found) {
    std::string rc;
    do {
      claims_.record.assign(kClaimLength, ' ');
      claims_.record.replace(0, key.size(), key);
      rc = claims_.run("30");
    } while (!settled(claims_));
    if (rc == "000") {
      *found = true;
      if (claims_.record == claim(key)) return true;
      say("E read " + key + " another record");
      return false;
    }
    *found = false;
    if (claims_.not_found()) return true;
    say("E read " + key + " " + claims_.outcome());
    return false;
  }

  bool write(const std::string& key) {
    for (;;) {
      claims_.record = claim(key);
      std::string rc = claims_.run("40");
      if (!claims_.lost()) {
        settled(claims_);
        if (rc == "000") {
          say("W " + key + " " + std::to_string(wall_ms()));
          return true;
        }
        say("E write " + key + " " + claims_.outcome());
        return false;
      }
      say("U " + key);
      settled(claims_);
      bool found = false;
      if (!find(key, &found)) return false;
      say((found ? "P " : "A ") + key);
      if (found) return true;
    }
  }

  bool read_back(const std::string& key) {
    bool found = false;
    if (!find(key, &found)) return false;
    if (!found) say("E read " + key + " not found after its write");
    return found;
  }

  bool take_number() {
    std::string rc = customer_.run(fn_.c_str());
    if (customer_.lost()) {
      say("X");
      settled(customer_);
      return true;  // the next round asks for another
    }
    settled(customer_);
    if (rc != "000") {
      say("E number " + customer_.outcome());
      return false;
    }
    say("N " + fn_ + " " +
        customer_.record.substr(fn_ == "86" ? kSecondCounter : kFirstCounter,
                                10));
    return true;
  }

  std::string fn_;
  int every_;
  Call claims_, customer_;
  int id_;
  int64_t limit_ms_;
  int64_t outage_start_ = 0;
};

int check(const std::string& dir) {
  Call claims(CLAIMIO, dir, kClaimLength);
  char line[64];
  long n = 0;
  while (std::fgets(line, sizeof line, stdin)) {
    std::string key(line);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r'))
      key.pop_back();
    if (key.empty()) continue;
    ++n;
    claims.record.assign(kClaimLength, ' ');
    claims.record.replace(0, key.size(), key);
    std::string rc = claims.run("30");
    if (claims.not_found()) {
      say("missing " + key);
    } else if (rc != "000" || claims.record != claim(key)) {
      say("wrong " + key + " " + claims.outcome());
    }
  }
  kalvoio_cancel_all();
  say("checked " + std::to_string(n));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1], dir = argv[2];
  if (mode == "init") return init(dir);
  if (mode == "check") return check(dir);
  if (mode == "run" && argc == 7 &&
      (std::strcmp(argv[5], "85") == 0 || std::strcmp(argv[5], "86") == 0))
    return Program(dir, std::atoi(argv[3]), std::atoi(argv[4]), argv[5],
                   std::atoi(argv[6]))
        .run();
  return 2;
}
