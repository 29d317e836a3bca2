// Helper process of tests/pg_many_test.cc: one program of a practice with
// many files open on the server at once, driven by lines on standard
// input, one reply line each ("00", or the first failure: "STATUS WHAT").
//   pg_program URI FILES
//   open      opens /p/MANY/F<k>.DAT, k < FILES, for input-output with
//             record locks, shared
//   work ID   in each open file: writes the record of ID, reads it by key,
//             locks it and rewrites it, lets go of the lock, reads the
//             first record and the next; then takes and lets go of the
//             request lock of /p/MANY/COUNTER.DAT
//   close     closes every file
#include <cstdio>
#include <iostream>
#include <sstream>
#include <vector>

#include "tests/pg_test_util.h"

using namespace kalvoio;
using namespace kalvoio::pgtest;

namespace {

using engine::Change;
using engine::Entry;
using engine::LockCheck;
using engine::Seek;
using engine::to_string;

// "00" and "02" (a duplicate value of the key that allows them) are both
// a change made.
bool made(Status s) { return s.ok() || to_string(s) == "02"; }

std::string work(StorageFile* f, long id) {
  const std::string pk = "P" + std::to_string(id);
  std::string u(4, '\0');
  for (int b = 0; b < 4; ++b) u[b] = static_cast<char>(id >> (24 - 8 * b));
  uint64_t locked = 0;
  bool wait = false;
  Status s =
      f->change(Change::kWrite, rec(pk, "d", u).data(), {}, &locked, &wait);
  if (!made(s)) return to_string(s) + " write";
  Entry e;
  const std::string key = pad(pk, 6);
  if (!(s = f->begin_read()).ok()) return to_string(s) + " begin";
  s = f->seek(0, Seek::kEqual, key.data(), key.size(), 0, &e);
  const uint64_t identity = e.identity;
  f->end_read();
  if (!s.ok()) return to_string(s) + " read";
  if (f->try_lock(identity) != LockCheck::kFree) return "9/068 lock";
  s = f->change(Change::kRewrite, rec(pk, "d", u, "again").data(), {}, &locked,
                &wait);
  f->release_locks();
  if (!made(s)) return to_string(s) + " rewrite";
  if (!(s = f->begin_read()).ok()) return to_string(s) + " begin";
  s = f->seek(0, Seek::kFirst, nullptr, 0, 0, &e);
  if (s.ok()) s = f->seek(0, Seek::kNext, nullptr, 0, 0, &e);
  f->end_read();
  if (!s.ok() && to_string(s) != "10") return to_string(s) + " next";
  return "00";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string uri = argv[1];
  const int files = std::atoi(argv[2]);
  Status failure = engine::kOk;
  engine::Storage* st = engine::pg_storage(uri.c_str(), &failure);
  if (!st) return 3;
  std::vector<std::unique_ptr<StorageFile>> open;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string reply = "00";
    if (cmd == "open") {
      for (int k = 0; k < files && reply == "00"; ++k) {
        std::unique_ptr<StorageFile> f;
        Status s =
            open_file(uri, "/p/MANY/F" + std::to_string(k) + ".DAT",
                      indexed_def(), OpenMode::kInputOutput, sharing('w'), &f);
        if (s.ok())
          open.push_back(std::move(f));
        else
          reply = to_string(s) + " open F" + std::to_string(k);
      }
    } else if (cmd == "work") {
      long id = 0;
      in >> id;
      for (auto& f : open) {
        if (reply != "00") break;
        reply = work(f.get(), id);
      }
      intptr_t h = -1;
      Status s = engine::kOk;
      if (reply == "00" &&
          !(s = st->request_lock("/p/MANY/COUNTER.DAT", &h)).ok())
        reply = to_string(s) + " request lock";
      if (s.ok() && h >= 0) st->request_unlock(h);
    } else if (cmd == "close") {
      for (auto& f : open) {
        Status s = f->close();
        if (!s.ok() && reply == "00") reply = to_string(s) + " close";
      }
      open.clear();
    } else {
      reply = "?";
    }
    std::cout << reply << std::endl;
  }
  return 0;
}
