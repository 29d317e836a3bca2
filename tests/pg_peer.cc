// Helper process of the PostgreSQL storage tests: one open of one file,
// driven by lines on standard input, one reply line each.
//   pg_peer URI [netns NAME] [stderr FILE]
//   open PATH MODE SHARE   MODE i, io or o; SHARE as pgtest::sharing()
//   lock PK                reads the record and takes its lock
//   write PK DUP UNIQ      one record
//   rewrite PK DUP UNIQ DATA
//   writemany FROM COUNT   writes records FROM.. one at a time, a line
//                          "STATUS KEY" after each; stops after a failure
//   close
// The replies are statuses as the engine writes them ("00", "9/068").
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "tests/pg_test_util.h"

using namespace kalvoio;
using namespace kalvoio::pgtest;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string uri = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "netns") {
      // The helper's connections go out of that network namespace (made
      // by the test).
      std::string ns = std::string("/var/run/netns/") + argv[i + 1];
      int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        std::perror(ns.c_str());
        return 3;
      }
      ::close(fd);
    } else if (opt == "stderr") {
      // What the library writes on its standard error, for the test.
      if (!std::freopen(argv[i + 1], "w", stderr)) return 3;
    } else {
      return 2;
    }
  }
  std::unique_ptr<StorageFile> f;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    Status s = engine::kOk;
    if (cmd == "open") {
      std::string path, mode, share;
      in >> path >> mode >> share;
      OpenMode m = mode == "i"    ? OpenMode::kInput
                   : mode == "io" ? OpenMode::kInputOutput
                                  : OpenMode::kOutput;
      s = open_file(uri, path, indexed_def(), m, sharing(share[0]), &f);
    } else if (cmd == "lock") {
      std::string pk;
      in >> pk;
      pk = pad(pk, 6);
      engine::Entry e;
      s = f->begin_read();
      if (s.ok()) s = f->seek(0, engine::Seek::kEqual, pk.data(), 6, 0, &e);
      uint64_t id = e.identity;
      f->end_read();
      if (s.ok() && f->try_lock(id) != engine::LockCheck::kFree)
        s = engine::kRecordLocked;
    } else if (cmd == "write") {
      std::string pk, dup, uniq;
      in >> pk >> dup >> uniq;
      uint64_t locked = 0;
      bool wait = false;
      s = f->change(engine::Change::kWrite, rec(pk, dup, uniq).data(), {},
                    &locked, &wait);
    } else if (cmd == "rewrite") {
      std::string pk, dup, uniq, data;
      in >> pk >> dup >> uniq >> data;
      uint64_t locked = 0;
      bool wait = false;
      s = f->change(engine::Change::kRewrite, rec(pk, dup, uniq, data).data(),
                    {}, &locked, &wait);
    } else if (cmd == "writemany") {
      long from = 0, n = 0;
      in >> from >> n;
      for (long i = from; i < from + n; ++i) {
        std::string pk = std::to_string(i);
        uint64_t locked = 0;
        bool wait = false;
        // The unique value: the number's four bytes.
        std::string u(4, '\0');
        for (int b = 0; b < 4; ++b) u[b] = static_cast<char>(i >> (24 - 8 * b));
        s = f->change(engine::Change::kWrite, rec(pk, "d", u).data(), {},
                      &locked, &wait);
        std::cout << engine::to_string(s) << " " << pk << std::endl;
        if (!s.ok()) break;
      }
      continue;
    } else if (cmd == "close") {
      s = f->close();
      f.reset();
    } else {
      std::cout << "?" << std::endl;
      continue;
    }
    std::cout << engine::to_string(s) << std::endl;
  }
  return 0;
}
