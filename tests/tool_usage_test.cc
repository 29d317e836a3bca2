// Tests of the kalvoio command (tool_fixture.h): its usage and help, files
// that are missing or foreign, storages named wrongly, checks with nothing
// to check, and --storage over the environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/storage_under_test.h"
#include "tests/tool_fixture.h"

namespace kalvoio::tool_test {
namespace {

// ------------------------------------------------------------------ usage

TEST_F(ToolTest, BadUsageExitsTwoAndChangesNothing) {
  make_file("F.DAT", records_of({1, 2, 3}));
  const std::string before = slurp(path("F.DAT"));
  const std::vector<std::string> names = listing();
  const char* const cases[] = {
      "",
      "frobnicate",
      "info",
      "info {D}/F.DAT {D}/F.DAT",
      "info {D}/F.DAT --bogus",
      "dump {D}/F.DAT --format xml",
      "dump {D}/F.DAT --limit many",
      "dump {D}/F.DAT --key 3",
      "dump {D}/F.DAT --from P00000000012",
      "dump {D}/F.DAT --from-hex 5",
      "dump {D}/F.DAT --from A --from-hex 41",
      "dump {D}/F.DAT --key",
      "unload {D}/F.DAT",
      "unload {D}/F.DAT {D}/F.DAT",
      "load {D}/F.DAT",
      "load {D}/F.DAT {D}/F.DAT --batch 0",
      "create {D}/N.DAT --key 0:4",
      "create {D}/N.DAT --record-length 10",
      "create {D}/N.DAT --record-length 0 --key 0:4",
      "create {D}/N.DAT --record-length 10 --key 5:6",
      "create {D}/N.DAT --record-length 10 --key 0:4:dup",
      "create {D}/N.DAT --record-length 10 --key 0:4:twice",
      "create {D}/N.DAT --record-length 10 --key 0:0",
      "create {D}/N.DAT --record-length 300 --key 0:256",
      "create {D}/N.DAT --record-length 10 --key 0:1 --key 1:1 --key 2:1 "
      "--key 3:1 --key 4:1 --key 5:1 --key 6:1 --key 7:1 --key 8:1",
      "create {D}/N.DAT --record-length 10 --key 0:4 --force=yes",
      "check",
      "rebuild {D}/F.DAT {D}/F.DAT",
      "lock {D}/F.DAT",
      "lock {D}/F.DAT P000000001 --seconds soon",
      "lock {D}/F.DAT 5030 --hex=1",
      "lock {D}/F.DAT 503 --hex",
      "lock {D}/F.DAT P0000000011",
      "call INSCIO",
      "call INSCIO 3 --dir {D}",
      "call INSCIO 30",
      "call INSCIO 30 --dir /a/directory/name/that/is/far/too/long/",
      "call INSCIO 30 --dir {D} --record A --record-file {D}/F.DAT",
      "info {D}/F.DAT --storage",
      "--storage lmdb",
      "copy",
      "copy {D}",
      "copy {D} {D}/B {D}/C",
      "copy {D} {D}/.",
      "copy {D} {D}/B --from-storage",
      "copy {D} {D}/B --to-storage lmdbx",
      "copy {D} {D}/B --sequential F.DAT",
      "copy {D} {D}/B --sequential F.DAT:0",
      "copy {D} {D}/B --consistent",
      "remove",
      "remove {D}/F.DAT --force=yes",
      "remove {D}/F.DAT --force --sequential F.DAT:0",
      "remove {D}/F.DAT --force --bogus",
      // Not asked for on a terminal, and no --force.
      "remove {D}/F.DAT",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Result r = kv(c);
    EXPECT_EQ(r.exit, 2);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(listing(), names);
  EXPECT_EQ(slurp(path("F.DAT")), before);
}

TEST_F(ToolTest, EverySubcommandHasHelp) {
  for (const char* sub : {"info", "dump", "unload", "load", "create", "check",
                          "rebuild", "lock", "call", "copy", "remove"}) {
    SCOPED_TRACE(sub);
    Result r = kv(std::string(sub) + " --help");
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out.rfind(std::string("usage: kalvoio ") + sub, 0), 0u)
        << r.out;
    EXPECT_TRUE(has(r.out, "--storage URI")) << r.out;
  }
  Result r = kv("--help");
  EXPECT_EQ(r.exit, 0);
  EXPECT_TRUE(has(r.out, "rebuild")) << r.out;
  EXPECT_TRUE(has(r.out, "copy")) << r.out;
}

// -------------------------------------------- missing and foreign files

TEST_F(ToolTest, MissingAndForeignFilesAreRefusedUntouchedOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  // Foreign: a text file, and an LMDB file that is not one of this
  // engine's.
  spit(path("TEXT.DAT"), std::string(4096, 'x'));
  {
    MDB_env* env;
    ASSERT_EQ(mdb_env_create(&env), 0);
    ASSERT_EQ(mdb_env_open(env, path("OTHER.DB").c_str(), MDB_NOSUBDIR, 0644),
              0);
    MDB_txn* txn;
    MDB_dbi dbi;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
    MDB_val k{3, const_cast<char*>("key")}, v{5, const_cast<char*>("value")};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  }
  spit(path("IN"), record(1));
  fs::create_directory(path("SUB"));
  kalvoio::storage_test::make_directory_on_storage(
      std::filesystem::path(path("SUB")).string());
  const std::string text = slurp(path("TEXT.DAT"));
  const std::string other = slurp(path("OTHER.DB"));
  const std::vector<std::string> names = listing();

  struct Case {
    const char* file;
    const char* says;
  };
  const Case files[] = {{"MISSING.DAT", "does not exist"},
                        {"TEXT.DAT", "not an indexed file of this engine"},
                        {"OTHER.DB", "not an indexed file of this engine"},
                        {"SUB", "a directory"}};
  const char* const commands[] = {
      "info {F}",
      "dump {F}",
      "unload {F} {D}/OUT",
      "load {F} {D}/IN",
      "check {F}",
      "rebuild {F}",
      "lock {F} P000000001",
      "create {F} --record-length 40 --key 0:10 --force"};
  for (const Case& f : files) {
    for (const char* c : commands) {
      std::string command = c;
      command.replace(command.find("{F}"), 3, "{D}/" + std::string(f.file));
      if (has(command, "create") && std::string(f.file) == "MISSING.DAT")
        continue;  // creates it, rightly
      SCOPED_TRACE(command);
      Result r = kv(command);
      EXPECT_EQ(r.exit, 1);
      EXPECT_TRUE(has(r.err, f.says)) << r.err;
    }
  }
  EXPECT_EQ(listing(), names);
  EXPECT_EQ(slurp(path("TEXT.DAT")), text);
  EXPECT_EQ(slurp(path("OTHER.DB")), other);

  // Foreign files that can tell more: the library's record-sequential
  // file, and a storage file of the other word size's build (its first
  // meta page where a 32-bit build puts it on a 64-bit one, and the
  // reverse).
  const std::string customer(1120, '0');
  spit(path("CUSTOMER.DAT"), customer);
  std::string other_build(8192, '\0');
  const uint32_t magic = 0xBEEFC0DE, version = 1;
  const size_t at = sizeof(size_t) == 8 ? 12 : 16;
  std::memcpy(&other_build[at], &magic, 4);
  std::memcpy(&other_build[at + 4], &version, 4);
  spit(path("W.DAT"), other_build);
  const Case told[] = {
      {"CUSTOMER.DAT",
       "(9/071): it is a record-sequential data file "
       "(1120-byte records), which 'kalvoio verify "},
      {"W.DAT", "(9/071): it was made by the build of the other word size"}};
  for (const Case& f : told) {
    for (const char* c : {"info", "check", "dump", "rebuild", "unload"}) {
      std::string command = std::string(c) + " {D}/" + f.file;
      if (has(command, "unload")) command += " {D}/OUT";
      SCOPED_TRACE(command);
      Result r = kv(command);
      EXPECT_EQ(r.exit, 1);
      EXPECT_TRUE(has(r.err, f.says)) << r.err;
    }
  }
  EXPECT_EQ(slurp(path("CUSTOMER.DAT")), customer);
  EXPECT_EQ(slurp(path("W.DAT")), other_build);
}

// A storage setting that names no storage is refused, never replaced by
// the local disk; so is one set but empty (a variable that was not set
// where the setting was made), while an unset one is the local disk.
TEST_F(ToolTest, AnUnknownStorageIsRefusedAndNothingIsMade) {
  ASSERT_EQ(kv("create {D}/OLD.DAT --record-length 40 --key 0:10").exit, 0);
  const std::vector<std::string> names = listing();
  const bool local = kalvoio::storage_test::on_local_disk();
  const char* const saved = std::getenv("KALVOIO_STORAGE");
  const std::string before = saved ? saved : "";
  for (const char* setting : {"lmbd", ""}) {
    setenv("KALVOIO_STORAGE", setting, 1);
    for (const char* c :
         {"create {D}/NEW.DAT --record-length 40 --key 0:10",
          "info {D}/OLD.DAT", "dump {D}/OLD.DAT", "lock {D}/OLD.DAT P000000001",
          "call INSCIO 30 --dir {D} --record A001"}) {
      SCOPED_TRACE(std::string(c) + " with KALVOIO_STORAGE=" + setting);
      Result r = kv(c);
      if (std::strncmp(c, "call", 4) == 0) {
        // The library's own refusal, in the control block.
        EXPECT_TRUE(has(r.out, "status ext:   \"078\"")) << r.out;
      } else {
        EXPECT_EQ(r.exit, 1);
      }
      EXPECT_TRUE(has(r.err, "kalvoio: KALVOIO_STORAGE: ")) << r.err;
    }
  }
  unsetenv("KALVOIO_STORAGE");
  if (local) {
    Result r = kv("info {D}/OLD.DAT");
    EXPECT_EQ(r.exit, 0) << r.err;
  } else {
    setenv("KALVOIO_STORAGE", before.c_str(), 1);
  }
  EXPECT_EQ(listing(), names);
}

// A directory that holds no data file is no backup and no practice: verify,
// backup and restore of one exit 1 and name the storage they looked on, so
// that a lost backup, a misspelt directory or a run on the wrong storage
// is reported, never passed. Every verdict of verify names the storage.
TEST_F(ToolTest, NothingCheckedIsNoCheckPassed) {
  const bool local = kalvoio::storage_test::on_local_disk();
  const std::string uri = local ? "" : std::getenv("KALVOIO_STORAGE");
  const std::string place = local ? "the local disk" : uri;
  fs::create_directory(path("empty"));
  spit(path("empty/NOTES.TXT"), "not a data file");
  for (const char* dir : {"{D}/empty", "{D}/misspelt"}) {
    SCOPED_TRACE(dir);
    Result r = kv(std::string("verify ") + dir);
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, "on " + place)) << r.out << r.err;
    r = kv(std::string("verify ") + dir + " --format json");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.out, "\"sound\":false")) << r.out;
    EXPECT_TRUE(has(r.out, "\"storage\":\"" + place + "\"")) << r.out;
    r = kv(std::string("backup ") + dir + " {D}/bk");
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_FALSE(fs::exists(path("bk")));
  }
  Result r = kv("verify {D}/empty");
  EXPECT_TRUE(has(r.out, "no data files on " + place)) << r.out;
  r = kv("backup {D}/empty {D}/bk");
  EXPECT_TRUE(has(r.err, "holds no data files on " + place)) << r.err;
  // A backup is read on the local disk whatever the run's storage.
  fs::create_directory(path("target"));
  r = kv("restore {D}/empty {D}/target");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "holds no data files on the local disk")) << r.err;

  // A sound local backup: sound on the local disk, and nothing at all on
  // the server, where a run that forgot --storage lmdb looks.
  fs::create_directory(path("data"));
  ASSERT_EQ(kv("create {D}/data/A.DAT --record-length 40 --key 0:10 "
               "--storage lmdb")
                .exit,
            0);
  ASSERT_EQ(kv("backup {D}/data {D}/bk --storage lmdb").exit, 0);
  r = kv("verify {D}/bk --storage lmdb");
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "sound (1 files) on the local disk")) << r.out;
  if (!local) {
    r = kv("verify {D}/bk");
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_TRUE(has(r.out, "no data files on " + uri)) << r.out;
    // The URI as shown never holds a password, from either place.
    std::string with_password = uri;
    with_password.insert(with_password.find('@'), ":hunter2");
    with_password += "&password=hunter2";
    r = run({KALVOIO_TOOL, "verify", path("bk"), "--storage", with_password});
    EXPECT_EQ(r.exit, 1) << r.err;
    std::string shown = uri;
    shown.insert(shown.find('@'), ":***");
    EXPECT_TRUE(has(r.out, "no data files on " + shown + "&password=***"))
        << r.out;
    EXPECT_FALSE(has(r.out + r.err, "hunter2")) << r.out << r.err;
  }
}

// A name root that is not absolute is refused where names are shared (the
// server's storage), as a storage setting that names no storage is; the
// local disk names nothing by it and goes on.
TEST_F(ToolTest, ANameRootThatIsNotAbsoluteIsRefusedOnTheServer) {
  setenv("KALVOIO_NAME_ROOT", "srv/practice", 1);
  Result r = kv("create {D}/ROOT.DAT --record-length 40 --key 0:10");
  const bool local = kalvoio::storage_test::on_local_disk();
  EXPECT_EQ(r.exit, local ? 0 : 1) << r.err;
  EXPECT_EQ(has(r.err, "KALVOIO_NAME_ROOT"), !local) << r.err;
  if (!local) {
    EXPECT_TRUE(has(r.err, "9/078")) << r.err;
  }
  setenv("KALVOIO_NAME_ROOT", "", 1);  // empty: no root
  EXPECT_EQ(kv("info {D}/ROOT.DAT").exit, local ? 0 : 1);
  EXPECT_EQ(
      kv("create {D}/ROOT.DAT --record-length 40 --key 0:10 --force").exit, 0);
  unsetenv("KALVOIO_NAME_ROOT");
}

// The option names the storage of one run, over the environment's; a value
// that names none is refused without being shown (a URI may hold a
// password).
TEST_F(ToolTest, StorageOptionOverridesTheEnvironment) {
  const std::vector<std::string> nonsense = {"KALVOIO_STORAGE=nonsense"};
  Result r = kv("create {D}/L.DAT --record-length 40 --key 0:10 --storage lmdb",
                nonsense);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(fs::exists(path("L.DAT")));
  EXPECT_EQ(kv("--storage=lmdb info {D}/L.DAT", nonsense).exit, 0);
  EXPECT_EQ(kv("info {D}/L.DAT", nonsense).exit, 1);
  // `call` reaches the entries through the library, which takes it too.
  r = kv("call INSCIO 30 --dir {D} --record A001", nonsense);
  EXPECT_TRUE(has(r.out, "status ext:   \"078\"")) << r.out;
  r = kv("call INSCIO 30 --dir {D} --record A001 --storage lmdb", nonsense);
  EXPECT_TRUE(has(r.out, "file status:  \"35\"")) << r.out;
  // "--" ends the options: after it, --storage is a FILE.
  EXPECT_EQ(kv("info --storage lmdb -- {D}/L.DAT", nonsense).exit, 0);
  EXPECT_EQ(kv("info {D}/L.DAT -- --storage lmdb", nonsense).exit, 2);

  for (const char* bad :
       {"postgresql:hunter2", "lmdb://hunter2", "mysql://u:hunter2@h/db"}) {
    SCOPED_TRACE(bad);
    for (const std::string& c :
         {"info {D}/L.DAT --storage " + std::string(bad),
          "copy {D} {D}/B --from-storage " + std::string(bad),
          "copy {D} {D}/B --to-storage=" + std::string(bad)}) {
      r = kv(c);
      EXPECT_EQ(r.exit, 2);
      EXPECT_TRUE(has(r.err, "9/078")) << r.err;
      EXPECT_TRUE(has(r.err, "storage")) << r.err;
      EXPECT_FALSE(has(r.err, "hunter2")) << r.err;
    }
  }

  if (!kalvoio::storage_test::on_local_disk()) {
    // The server's URI given on the command line, while the environment
    // names the local disk: the file is made on the server.
    const std::string uri = std::getenv("KALVOIO_STORAGE");
    const std::vector<std::string> local = {"KALVOIO_STORAGE=lmdb"};
    r = kv("create {D}/S.DAT --record-length 40 --key 0:10 --storage " + uri,
           local);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_FALSE(fs::exists(path("S.DAT")));
    r = kv("info {D}/S.DAT --storage " + uri, local);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(has(r.out, "storage:        postgresql (no file on this disk)"))
        << r.out;
    EXPECT_EQ(kv("info {D}/S.DAT", local).exit, 1);
  }
}

}  // namespace
}  // namespace kalvoio::tool_test
