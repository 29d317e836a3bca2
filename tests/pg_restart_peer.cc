// A program of the practice for the server-restart tests: it keeps one
// claims file open for its whole run and, round after round, takes a
// number from CUSTIO ("85"), writes a claim under that number, reads it
// back, reads an earlier claim of its own again and now and then rewrites
// one under its record lock, until it is told to stop.
//   pg_restart_peer init DIR      makes DIR/CLAIMS.DAT (empty); prints the
//                                 status
//   pg_restart_peer run DIR ID    prints "ready", starts on a line, then
//                                 works; a line "mark" is answered "mark
//                                 F" (F: failed calls since the last mark),
//                                 "stop" ends the run with "numbers" and
//                                 one line per number handed out, then
//                                 "end"
// Every failed call is told at once as "f WHAT STATUS", every answer that
// differs from what this program stored as "wrong WHAT ...". After a
// change whose call failed, the claim is read again: it holds the change
// whole or not at all, and the program goes on from what it finds.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/file.h"
#include "kalvoio.h"
#include "tests/support/custio_call.h"

namespace {

using kalvoio::engine::File;
using kalvoio::engine::FileDef;
using kalvoio::engine::OpenMode;
using kalvoio::engine::Status;
using kalvoio::engine::to_string;

constexpr uint32_t kClaimLength = 200;  // key [0,10), program [10,14)

using Call = kalvoio::test_support::CustioCall;

FileDef claims_def(const std::string& path) {
  FileDef d;
  d.organisation = kalvoio::engine::Organisation::kIndexed;
  d.record_length = kClaimLength;
  d.key_count = 2;
  d.keys[0] = {0, 10, false};
  d.keys[1] = {10, 4, true};  // the program's claims
  d.lock_mode = kalvoio::engine::LockMode::kManual;
  d.path_area = path.data();
  d.path_area_length = path.size();
  return d;
}

std::string claim(const std::string& number, const std::string& id,
                  int version) {
  std::string r(kClaimLength, ' ');
  r.replace(0, 10, number);
  r.replace(10, 4, id);
  std::string body = "claim " + number + " of " + id + " version " +
                     std::to_string(version) + " ";
  for (size_t at = 14; at < kClaimLength; at += body.size())
    r.replace(at, std::min(body.size(), kClaimLength - at), body, 0,
              std::min(body.size(), kClaimLength - at));
  return r;
}

int failures = 0;
void failed(const char* what, Status s) {
  ++failures;
  std::printf("f %s %s\n", what, to_string(s).c_str());
  std::fflush(stdout);
}
void wrong(const char* what, const std::string& detail) {
  std::printf("wrong %s %s\n", what, detail.c_str());
  std::fflush(stdout);
}

// The claim under `number` as the file has it: "00" with *out, "23", or
// the failure.
Status read_claim(File& f, const std::string& number, std::string* out,
                  bool lock = false) {
  std::string area(kClaimLength, ' ');
  area.replace(0, 10, number);
  Status s = f.read(0, area.data(), lock);
  if (s.ok() || s == kalvoio::engine::kDuplicateAlt) {
    *out = area;
    return kalvoio::engine::kOk;
  }
  return s;
}

int run(const std::string& dir, const std::string& id) {
  const std::string path = dir + "CLAIMS.DAT";
  File f;
  Status s = f.open(claims_def(path), OpenMode::kInputOutput);
  if (!s.ok()) {
    std::printf("open %s\n", to_string(s).c_str());
    return 1;
  }
  if (!kalvoio::test_support::ready_then_go()) return 3;
  char line[64];
  Call c(dir);
  std::vector<std::string> numbers;
  std::map<std::string, std::pair<int, std::string>> mine;  // version, rec
  unsigned seed = static_cast<unsigned>(std::atoi(id.c_str()) * 7919 + 1);
  for (unsigned round = 0;; ++round) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      if (!std::fgets(line, sizeof line, stdin)) break;
      if (std::strncmp(line, "mark", 4) == 0) {
        std::printf("mark %d\n", failures);
        std::fflush(stdout);
        failures = 0;
        continue;
      }
      break;  // "stop"
    }
    // A number.
    std::string rc = c.run("85");
    if (rc != "000") {
      ++failures;
      std::printf("f custio rc %s %s\n", rc.c_str(), c.detail().c_str());
      std::fflush(stdout);
      continue;
    }
    const std::string number(c.record + 168, 10);
    numbers.push_back(number);
    // Its claim, written; after a failed call, read again to learn whether
    // it was made (whole) or not (then written again).
    std::string want = claim(number, id, 0);
    for (int attempt = 0; attempt < 3; ++attempt) {
      s = f.write(want.data());
      if (s.ok() || s == kalvoio::engine::kDuplicateAlt) break;
      failed("write", s);
      std::string got;
      Status r = read_claim(f, number, &got);
      if (r.ok()) {
        if (got != want) wrong("write", number);
        break;
      }
      if (r != kalvoio::engine::kNotFound) failed("read after write", r);
    }
    mine[number] = {0, want};
    // Read back, and an earlier claim of this program again.
    std::string got;
    s = read_claim(f, number, &got);
    if (!s.ok())
      failed("read", s);
    else if (got != want)
      wrong("read", number);
    if (mine.size() > 1) {
      auto it = mine.begin();
      std::advance(it, static_cast<long>(rand_r(&seed) % mine.size()));
      s = read_claim(f, it->first, &got);
      if (!s.ok())
        failed("read earlier", s);
      else if (got != it->second.second)
        wrong("read earlier", it->first + " " + got.substr(14, 40));
    }
    // Every fourth round: a rewrite of an earlier claim under its lock.
    if (round % 4 == 0 && !mine.empty()) {
      auto it = mine.begin();
      std::advance(it, static_cast<long>(rand_r(&seed) % mine.size()));
      auto& [version, stored] = it->second;
      s = read_claim(f, it->first, &got, true);
      if (!s.ok()) {
        failed("locked read", s);
      } else {
        if (got != stored) wrong("locked read", it->first);
        std::string next = claim(it->first, id, version + 1);
        s = f.rewrite(next.data());
        if (s.ok() || s == kalvoio::engine::kDuplicateAlt) {
          ++version;
          stored = next;
        } else {
          failed("rewrite", s);
          // Made whole or not at all: the claim is one of the two.
          Status r = read_claim(f, it->first, &got);
          if (r.ok() && got == next) {
            ++version;
            stored = next;
          } else if (r.ok() && got != stored) {
            wrong("rewrite", it->first);
          }
        }
      }
      f.release_locks();
    }
  }
  std::printf("numbers\n");
  for (const std::string& n : numbers) std::printf("%s\n", n.c_str());
  std::printf("end\n");
  std::fflush(stdout);
  f.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1], dir = argv[2];
  if (mode == "init") {
    const std::string path = dir + "CLAIMS.DAT";
    File f;
    Status s = f.open(claims_def(path), OpenMode::kOutput);
    if (s.ok()) s = f.close();
    std::printf("%s\n", to_string(s).c_str());
    return 0;
  }
  if (mode == "run" && argc > 3) return run(dir, argv[3]);
  return 2;
}
