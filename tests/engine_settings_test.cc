// The engine's settings as the environment and a workstation's settings
// file give them: the file's form, what makes a file unusable, and the
// environment before the file; and the options a storage is made with,
// which it acts on in place of the settings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "engine/file.h"
#include "engine/lmdb/lmdb_storage.h"
#include "engine/storage.h"

using namespace kalvoio::engine;

namespace {

std::map<std::string, std::string> g_env;

const char* fake_env(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

Settings from(const std::string& text, int* bad_line,
              std::map<std::string, std::string> env = {}) {
  g_env = std::move(env);
  return settings_from(fake_env, text.data(), text.size(), bad_line);
}

TEST(SettingsFile, EveryFormOfLineIsRead) {
  int bad = -1;
  Settings s = from(
      "\xEF\xBB\xBF"  // as Notepad saves UTF-8
      "; the practice's server\r\n"
      "[kalvoio]\r\n"
      "\r\n"
      "  KALVOIO_STORAGE = postgresql://clinic@10.0.0.5/practice \r\n"
      "# waits\r\n"
      "kalvoio_lock_wait_ms=2500\r\n"
      "KALVOIO_SYNC=off\n"
      "KALVOIO_NAME_ROOT = P:\\ \r\n"
      "KALVOIO_NETWORK_SHARE=single-workstation\r\n"
      "KALVOIO_MAP_SIZE=4194304",  // no line end after the last line
      &bad);
  EXPECT_EQ(bad, 0);
  EXPECT_FALSE(s.settings_file_refused);
  EXPECT_EQ(s.storage, "postgresql://clinic@10.0.0.5/practice");
  EXPECT_EQ(s.lock_wait_ms, 2500);
  EXPECT_FALSE(s.sync_full);
  EXPECT_EQ(s.map_size, 4194304u);
  EXPECT_EQ(s.name_root, "P:\\");
  EXPECT_TRUE(s.network_share_allowed);
}

TEST(SettingsFile, NoFileAndEmptyFileGiveTheDefaults) {
  g_env.clear();
  int bad = -1;
  Settings none = settings_from(fake_env, nullptr, 0, &bad);
  EXPECT_EQ(bad, 0);
  Settings empty = from("\n# nothing\n", &bad);
  EXPECT_EQ(bad, 0);
  for (const Settings& s : {none, empty}) {
    EXPECT_EQ(s.storage, "lmdb");
    EXPECT_FALSE(s.settings_file_refused);
    EXPECT_TRUE(s.sync_full);
    EXPECT_EQ(s.lock_wait_ms, -1);
    EXPECT_EQ(s.map_size, 0u);
    EXPECT_EQ(s.name_root, "");
    EXPECT_FALSE(s.network_share_allowed);
  }
  // An empty name root is no root, not a line the file does not understand.
  Settings no_root = from("KALVOIO_NAME_ROOT=\nKALVOIO_SYNC=off\n", &bad);
  EXPECT_EQ(bad, 0);
  EXPECT_FALSE(no_root.sync_full);
  EXPECT_EQ(no_root.name_root, "");
}

// A file with one line not understood is not used at all, and names no
// storage: a workstation with a mistyped file must not quietly keep its
// files on its own disk instead of the server's.
TEST(SettingsFile, ALineNotUnderstoodRefusesTheWholeFile) {
  struct Case {
    const char* text;
    int line;
  } cases[] = {
      {"KALVOIO_LOCK_WAIT_MS=100\nKALVOIO_STORGE=postgresql://h/db\n", 2},
      {"KALVOIO_LOCK_WAIT_MS=100\nKALVOIO_STORAGE\n", 2},
      {"KALVOIO_STORAGE=\n", 1},
      {"KALVOIO_LOCK_WAIT_MS=100\nKALVOIO_LOCK_WAIT_MS=200\n", 2},
      {"KALVOIO_LOCK_WAIT_MS=-1\n", 1},
      {"KALVOIO_LOCK_WAIT_MS=2s\n", 1},
      {"KALVOIO_MAP_SIZE=0\n", 1},
      {"KALVOIO_SYNC=yes\n", 1},
      {"KALVOIO_SYNC=off\nKALVOIO_NETWORK_SHARE=yes\n", 2},
      {"KALVOIO_NAME_ROOT=P:\\\nKALVOIO_NAME_ROOT=Q:\\\n", 2},
      {"[other]\nKALVOIO_LOCK_WAIT_MS=100\n", 1},
      {"KALVOIO_LOCK_WAIT_MS=100\nPATH=C:\\\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int bad = 0;
    Settings s = from(c.text, &bad);
    EXPECT_EQ(bad, c.line);
    EXPECT_TRUE(s.settings_file_refused);
    EXPECT_EQ(s.lock_wait_ms, -1);  // the good lines are not used either
    EXPECT_FALSE(s.network_share_allowed);
  }
}

TEST(SettingsFile, TheEnvironmentWins) {
  int bad = -1;
  Settings s = from(
      "KALVOIO_STORAGE=postgresql://h/db\nKALVOIO_LOCK_WAIT_MS=100\n"
      "KALVOIO_SYNC=off\nKALVOIO_NAME_ROOT=P:\\\n",
      &bad,
      {{"KALVOIO_LOCK_WAIT_MS", "7"},
       {"KALVOIO_SYNC", "full"},
       {"KALVOIO_NAME_ROOT", "/srv/practice"}});
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(s.name_root, "/srv/practice");
  EXPECT_EQ(s.lock_wait_ms, 7);
  EXPECT_TRUE(s.sync_full);
  EXPECT_EQ(s.storage, "postgresql://h/db");  // not in the environment

  // A storage the environment names is used even beside a broken file.
  s = from("KALVOIO_LOCK_WAIT_MS=x\n", &bad, {{"KALVOIO_STORAGE", "lmdb"}});
  EXPECT_EQ(bad, 1);
  EXPECT_EQ(s.storage, "lmdb");
  EXPECT_FALSE(s.settings_file_refused);
}

void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");  // "" removes it
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

// A directory of the test's own under the temporary directory.
std::filesystem::path fresh_directory() {
  std::random_device random;
  for (;;) {
    auto p = std::filesystem::temp_directory_path() /
             ("kalvoio-opt-" + std::to_string(random()));
    if (std::filesystem::create_directory(p)) return p;
  }
}

// The reconnect limit: from the file, held to a number of milliseconds,
// and the environment's before it.
TEST(SettingsFile, TheReconnectLimit) {
  int bad = -1;
  struct Case {
    const char* file;
    std::map<std::string, std::string> env;
    int bad_line;
    int64_t reconnect_ms;
  } cases[] = {
      {"", {}, 0, 30000},
      {"KALVOIO_RECONNECT_MS=1500\n", {}, 0, 1500},
      {"KALVOIO_RECONNECT_MS=0\n", {}, 0, 0},
      {"KALVOIO_RECONNECT_MS=soon\n", {}, 1, 30000},
      {"KALVOIO_RECONNECT_MS=1500\n",
       {{"KALVOIO_RECONNECT_MS", "300"}},
       0,
       300},
  };
  for (const Case& c : cases) {
    Settings st = from(c.file, &bad, c.env);
    EXPECT_EQ(bad, c.bad_line) << c.file;
    EXPECT_EQ(st.reconnect_ms, c.reconnect_ms) << c.file;
  }
}

// The engine's options for its storages are one object, kept current with
// the settings (a storage keeps the reference it was made with).
TEST(StorageOptions, TheEnginesAreKeptCurrent) {
  const StorageOptions* before = &storage_options();
  set_env("KALVOIO_LOCK_WAIT_MS", "250");
  set_env("KALVOIO_MAP_SIZE", "65536");
  reload_settings_for_tests();
  EXPECT_EQ(&storage_options(), before);
  EXPECT_EQ(storage_options().lock_wait_ms, 250);
  EXPECT_EQ(storage_options().map_size, 65536u);
  set_env("KALVOIO_LOCK_WAIT_MS", nullptr);
  set_env("KALVOIO_MAP_SIZE", nullptr);
  reload_settings_for_tests();
  EXPECT_EQ(storage_options().lock_wait_ms, -1);
}

// A storage waits as long as the options it was made with say, whatever
// the process's settings: with no limit there, a storage that read them
// would wait for ever for a request lock held beside it.
TEST(StorageOptions, AStorageWaitsAsItsOptionsSay) {
  set_env("KALVOIO_LOCK_WAIT_MS", nullptr);
  reload_settings_for_tests();
  ASSERT_EQ(settings().lock_wait_ms, -1);
  const std::filesystem::path dir = fresh_directory();
  const std::string path = (dir / "COUNTER.DAT").string();
  static const StorageOptions own = [] {
    StorageOptions o;
    o.lock_wait_ms = 200;
    return o;
  }();
  Storage* st = lmdb_storage(own);
  ASSERT_NE(st, lmdb_storage(storage_options()));
  EXPECT_EQ(st, lmdb_storage(own));
  intptr_t first = -1, second = -1;
  ASSERT_TRUE(st->request_lock(path.c_str(), &first).ok());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(st->request_lock(path.c_str(), &second), kRecordLocked);
  EXPECT_GE(std::chrono::steady_clock::now() - t0,
            std::chrono::milliseconds(150));
  st->request_unlock(first);
  ASSERT_TRUE(st->request_lock(path.c_str(), &second).ok());
  st->request_unlock(second);
  std::filesystem::remove_all(dir);
}

}  // namespace
