// The fixture of the PostgreSQL storage's tests (pg_storage_test.cc: what
// the storage promises; pg_session_test.cc: what it keeps when sessions and
// the network fail): a throwaway server of its own per test process, set
// up as docs/deploying.md says, and the opens through the storage
// interface.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine_mp_harness.h"
#include "tests/pg_server.h"
#include "tests/pg_test_util.h"

namespace kalvoio::pgtest {

using engine::Change;
using engine::Entry;
using engine::LockCheck;
using engine::Seek;
using engine::to_string;
using testing::PgServer;

inline PgServer* g_server = nullptr;

class PgStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PgServer::unavailable().empty()) return;
    g_server = new PgServer;
    std::string why;
    if (!g_server->start(false, true, &why) ||
        !make_test_dirs(g_server->uri())) {
      ADD_FAILURE() << why;
      delete g_server;
      g_server = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete g_server;
    g_server = nullptr;
  }
  void SetUp() override {
    std::string why = PgServer::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(g_server, nullptr);
    uri_ = g_server->uri();
    // A lost session's next call waits this long for the server (helpers
    // inherit it).
    setenv("KALVOIO_RECONNECT_MS", "5000", 1);
    engine::reload_settings_for_tests();
  }

  std::unique_ptr<StorageFile> open(const std::string& path, OpenMode mode,
                                    char share = 'w',
                                    const FileDef& def = indexed_def()) {
    std::unique_ptr<StorageFile> f;
    Status s = open_file(uri_, path, def, mode, sharing(share), &f);
    EXPECT_EQ(to_string(s), "00") << path;
    return f;
  }
  std::string open_status(const std::string& path, OpenMode mode, char share,
                          const FileDef& def = indexed_def()) {
    std::unique_ptr<StorageFile> f;
    Status s = open_file(uri_, path, def, mode, sharing(share), &f);
    if (f) held_.push_back(std::move(f));
    return to_string(s);
  }
  static std::string change(StorageFile* f, Change what, const std::string& r) {
    uint64_t locked = 0;
    bool wait = false;
    return to_string(f->change(what, r.data(), {}, &locked, &wait));
  }
  // The prime keys of the file in the order of key `k`.
  static std::vector<std::string> order(StorageFile* f, int k,
                                        bool back = false) {
    std::vector<std::string> out;
    Entry e;
    EXPECT_TRUE(f->begin_read().ok());
    Status s = f->seek(k, back ? Seek::kLast : Seek::kFirst, nullptr, 0, 0, &e);
    while (s.ok()) {
      out.emplace_back(e.record, 6);
      s = f->seek(k, back ? Seek::kPrevious : Seek::kNext, nullptr, 0, 0, &e);
    }
    EXPECT_EQ(to_string(s), "10");
    f->end_read();
    return out;
  }
  static std::string read(StorageFile* f, int k, const std::string& key,
                          Entry* e) {
    EXPECT_TRUE(f->begin_read().ok());
    Status s = f->seek(k, Seek::kEqual, key.data(), key.size(), 0, e);
    std::string r = s.ok() ? std::string(e->record, e->record_length) : "";
    f->end_read();
    return s.ok() ? r : to_string(s);
  }
  // A new file at `path` holding the one record A (value "x"), closed.
  void make_with_one_record(const std::string& path) {
    auto f = open(path, OpenMode::kOutput, 'x');
    ASSERT_TRUE(f);
    EXPECT_EQ(change(f.get(), Change::kWrite, rec("A", "x", "u1")), "00");
    f->close();
  }
  static uint64_t count(StorageFile* f) {
    uint64_t n = 0;
    EXPECT_EQ(to_string(f->count(&n)), "00");
    return n;
  }
  // The bytes of a record-sequential file read to its end, record by record.
  static std::string seq_bytes(StorageFile* f) {
    char buf[64];
    uint32_t n = 0;
    std::string all;
    while (f->seq_read_next(buf, &n).ok()) all.append(buf, n);
    return all;
  }

  // Ends every session of this process and of its helpers (the library
  // names them "PROGRAM@host"; a URI that names its own application is
  // left alone): the number ended.
  static int end_library_sessions() {
    std::string out;
    if (!g_server->psql(
            "SELECT count(*) FROM (SELECT pg_terminate_backend(pid) FROM "
            "pg_stat_activity WHERE application_name LIKE '%@%' AND pid <> "
            "pg_backend_pid()) t;\n",
            "postgres", "postgres", &out))
      return -1;
    return std::atoi(out.c_str());
  }
  // The same, and waits until the server has ended them: the number ended.
  static int end_sessions() {
    int n = end_library_sessions();
    for (int i = 0; i < 200; ++i) {
      std::string out;
      if (g_server->psql("SELECT count(*) FROM pg_stat_activity WHERE "
                         "application_name LIKE '%@%';\n",
                         "postgres", "postgres", &out) &&
          std::atoi(out.c_str()) == 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return n;
  }

  std::string uri_;
  std::vector<std::unique_ptr<StorageFile>> held_;
};

// Runs a shell command; its standard output and error.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string text;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = rc;
  return text;
}

}  // namespace kalvoio::pgtest
