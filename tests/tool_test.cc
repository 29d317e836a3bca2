// Tests of the kalvoio command, run as the program it is. The test process
// itself never opens a data file through the engine (a process keeps the
// storage of a file it opened, which a rebuild rightly refuses); it looks
// at the files through the command, and damages them through LMDB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/lmdb/layout.h"
#include "tests/storage_under_test.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace layout = kalvoio::engine::layout;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) v.push_back(l);
  return v;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The environment of a child: ours, with `extra` ("NAME=value") on top.
std::vector<std::string> child_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    bool replaced = false;
    for (const std::string& x : extra)
      replaced |= v.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    if (!replaced) env.push_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (std::string& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

struct Result {
  int exit = -1;
  std::string out, err;
};

// A process running in the background, its standard input and output on
// pipes (standard error goes to the test's).
class Background {
 public:
  Background(const std::string& exe, std::vector<std::string> args,
             std::vector<std::string> extra_env = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    args.insert(args.begin(), exe);
    std::vector<std::string> env = child_env(extra_env);
    std::vector<char*> argv = c_strings(args), envp = c_strings(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc =
        posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "posix_spawn " << exe << ": " << std::strerror(rc);
    }
  }
  ~Background() {
    close_stdin();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  pid_t pid() const { return pid_; }

  // The next line of its standard output, without the newline; "" after
  // 10 s or at its end.
  std::string line() {
    std::string l;
    for (;;) {
      struct pollfd p = {stdout_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return l;
      char c;
      if (::read(stdout_, &c, 1) != 1) return l;
      if (c == '\n') return l;
      l += c;
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Writes `text` to its standard input.
  void say(const std::string& text) {
    EXPECT_EQ(::write(stdin_, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // Whether it has ended, without waiting; its exit status (as wait() gives
  // it) then in *exit.
  bool ended(int* exit) {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    *exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }
  // Its exit status (-1 when it did not exit normally).
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// The 40-byte records of most tests: prime key (10), an alternate key with
// duplicates (10), an alternate key without (8), text (12).
const char kDef[] = "--record-length 40 --key 0:10 --key 10:10:dup --key 20:8";
const char* const kNames[] = {"SMITH", "JONES", "BROWN", "TAYLOR", "WILSON"};

std::string record(int id, const std::string& name, const std::string& text) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "P%09d%-10sN%07d%-12s", id, name.c_str(), id,
                text.c_str());
  return std::string(buf, 40);
}
std::string record(int id) {
  return record(id, kNames[id % 5], "rec " + std::to_string(id));
}

// The ids 0..n-1 in a scrambled but fixed order.
std::vector<int> scrambled(int n) {
  std::vector<int> ids;
  for (int i = 0; i < n; ++i) ids.push_back(static_cast<int>((i * 7919L) % n));
  return ids;
}

std::string records_of(const std::vector<int>& ids) {
  std::string s;
  for (int id : ids) s += record(id);
  return s;
}

std::string as_lines(const std::string& records) {
  std::string s;
  for (size_t i = 0; i < records.size(); i += 40)
    s += records.substr(i, 40) + "\n";
  return s;
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under /tmp: short enough to be a data directory of the library.
    std::string tmpl = "/tmp/kalvoio-tool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    kalvoio::storage_test::make_directory_on_storage(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs kalvoio with the arguments (split at spaces; "{D}" is the
  // directory), standard input from /dev/null (or `stdin_fd`).
  Result kv(const std::string& command, std::vector<std::string> extra_env = {},
            int stdin_fd = -1) {
    std::vector<std::string> args = {KALVOIO_TOOL};
    std::stringstream ss(command);
    std::string a;
    while (ss >> a) {
      for (size_t p; (p = a.find("{D}")) != std::string::npos;)
        a.replace(p, 3, dir_);
      args.push_back(a);
    }
    return run(args, extra_env, stdin_fd);
  }
  // Runs kalvoio with exactly these arguments; standard input from
  // `stdin_fd` when one is given.
  Result run(std::vector<std::string> args,
             std::vector<std::string> extra_env = {}, int stdin_fd = -1) {
    std::string out = path(".out"), err = path(".err");
    std::vector<std::string> env = child_env(extra_env);
    std::vector<char*> argv = c_strings(args), envp = c_strings(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0)
      posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    else
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    Result r;
    int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(),
                         envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
      return r;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    fs::remove(out);
    fs::remove(err);
    return r;
  }

  // A file of kDef holding the records, loaded in the order given.
  void make_file(const std::string& name, const std::string& records) {
    ASSERT_EQ(kv("create {D}/" + name + " " + kDef).exit, 0);
    spit(path(name + ".in"), records);
    Result r = kv("load {D}/" + name + " {D}/" + name + ".in");
    ASSERT_EQ(r.exit, 0) << r.err;
    fs::remove(path(name + ".in"));
  }

  // The names in the directory, sorted.
  std::vector<std::string> listing() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir_))
      v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }

  std::string dir_;
};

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

// ---------------------------------------------------------- create, info

// A file is created only in a directory that exists; `kalvoio mkdir`
// makes one, with those above it, on the storage of the run (a server
// knows its directories only so), and a directory made already is fine.
TEST_F(ToolTest, MkdirMakesTheDirectoryFilesAreCreatedIn) {
  Result r = kv("create {D}/NEW/SUB/A.DAT " + std::string(kDef));
  EXPECT_EQ(r.exit, 1);
  if (!kalvoio::storage_test::on_local_disk()) {
    EXPECT_TRUE(has(r.err, "(30)")) << r.err;
  }
  r = kv("mkdir {D}/NEW/SUB {D}/OTHER");
  ASSERT_EQ(r.exit, 0) << r.err;
  for (const char* f : {"NEW/SUB/A.DAT", "NEW/B.DAT", "OTHER/C.DAT"}) {
    r = kv("create {D}/" + std::string(f) + " " + std::string(kDef));
    EXPECT_EQ(r.exit, 0) << f << ": " << r.err;
  }
  EXPECT_EQ(kv("mkdir {D}/NEW").exit, 0);
  EXPECT_EQ(kv("info {D}/NEW/SUB/A.DAT").exit, 0);
  EXPECT_EQ(kv("mkdir").exit, 2);
}

TEST_F(ToolTest, CreateAndInfoOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  Result r = kv("create {D}/A.DAT " + std::string(kDef));
  ASSERT_EQ(r.exit, 0) << r.err;
  r = kv("info {D}/A.DAT");
  ASSERT_EQ(r.exit, 0) << r.err;
  std::vector<std::string> l = lines(r.out);
  ASSERT_EQ(l.size(), 9u) << r.out;
  EXPECT_EQ(l[1], "organisation:   indexed");
  EXPECT_EQ(l[2], "record length:  40");
  EXPECT_EQ(l[3], "keys:           3");
  EXPECT_EQ(l[4], "  key 0 (prime): offset 0, length 10 (positions 1-10)");
  EXPECT_EQ(l[5],
            "  key 1:         offset 10, length 10 (positions 11-20), "
            "duplicates");
  EXPECT_EQ(l[6], "  key 2:         offset 20, length 8 (positions 21-28)");
  EXPECT_EQ(l[7], "records:        0");
  EXPECT_TRUE(has(l[8], "data file " +
                            std::to_string(fs::file_size(path("A.DAT"))) +
                            " bytes, lock file " +
                            std::to_string(fs::file_size(path("A.DAT-lock")))))
      << l[8];

  spit(path("IN"), records_of({4, 5, 6}));
  ASSERT_EQ(kv("load {D}/A.DAT {D}/IN").exit, 0);
  EXPECT_TRUE(has(kv("info {D}/A.DAT").out, "records:        3\n"));

  // An existing file is replaced only with --force, and then is empty.
  r = kv("create {D}/A.DAT --record-length 20 --key 2:4");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "exists")) << r.err;
  EXPECT_TRUE(has(kv("info {D}/A.DAT").out, "records:        3\n"));
  ASSERT_EQ(kv("create {D}/A.DAT --record-length 20 --key 2:4 --force").exit,
            0);
  r = kv("info {D}/A.DAT");
  EXPECT_TRUE(has(r.out, "record length:  20\n")) << r.out;
  EXPECT_TRUE(has(r.out, "records:        0\n")) << r.out;

  // A directory that does not exist: nothing created.
  r = kv("create {D}/NO/B.DAT --record-length 20 --key 0:4");
  EXPECT_EQ(r.exit, 1);
  EXPECT_FALSE(fs::exists(path("NO")));
}

// ---------------------------------------------------------- load, unload

TEST_F(ToolTest, LoadReportsDuplicatesAndUnloadRoundTrips) {
  const int n = 20000;
  make_file("A.DAT", records_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // First a record whose key 2 value another record has; then every id,
  // ten of them already on file; then a repeat from the input itself.
  std::vector<int> order = scrambled(n);
  std::string in = record(50000, "CLASH", "x");
  std::memcpy(in.data() + 20, "N0000005", 8);
  in += records_of(order) + record(12345);
  spit(path("IN"), in);
  Result r = kv("load {D}/A.DAT {D}/IN --batch 3000");  // seven batches
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "loaded 19990 of 20002 records into")) << r.out;
  EXPECT_TRUE(has(r.out, "12 records skipped as duplicates; the first:"))
      << r.out;
  std::vector<std::string> l = lines(r.out);
  auto at = std::find(l.begin(), l.end(),
                      "  \"P000050000\": key 2 value \"N0000005\" already on "
                      "file");
  EXPECT_NE(at, l.end()) << r.out;
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [](const std::string& s) {
                            return has(s, ": prime key already on file");
                          }),
            4)
      << r.out;

  // Unloaded in prime-key order: every id once.
  std::vector<int> all(n);
  for (int i = 0; i < n; ++i) all[i] = i;
  r = kv("unload {D}/A.DAT {D}/OUT");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "unloaded 20000 records of 40 bytes")) << r.out;
  EXPECT_EQ(slurp(path("OUT")), records_of(all));

  // In the order of key 1: by name, and among one name in the order the
  // records were written.
  std::vector<int> written = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (int id : order)
    if (id > 9) written.push_back(id);
  std::stable_sort(written.begin(), written.end(), [](int a, int b) {
    return std::strcmp(kNames[a % 5], kNames[b % 5]) < 0;
  });
  ASSERT_EQ(kv("unload {D}/A.DAT {D}/OUT1 --key 1").exit, 0);
  EXPECT_EQ(slurp(path("OUT1")), records_of(written));

  // The unloaded file loads into a new file that unloads the same.
  ASSERT_EQ(kv("create {D}/B.DAT " + std::string(kDef)).exit, 0);
  r = kv("load {D}/B.DAT {D}/OUT");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "loaded 20000 of 20000 records")) << r.out;
  ASSERT_EQ(kv("unload {D}/B.DAT {D}/OUT2").exit, 0);
  EXPECT_EQ(slurp(path("OUT2")), slurp(path("OUT")));

  // An input that is not a whole number of records loads nothing; an
  // unload refused leaves the old output as it was.
  spit(path("BAD"), records_of({90001, 90002}) + "x");
  r = kv("load {D}/B.DAT {D}/BAD");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "not a whole number of 40-byte records")) << r.err;
  EXPECT_TRUE(has(kv("info {D}/B.DAT").out, "records:        20000\n"));
  r = kv("unload {D}/B.DAT {D}/OUT --key 5");
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(slurp(path("OUT")), records_of(all));
}

TEST_F(ToolTest, UnloadWaitsForNoWritersUnlessShared) {
  make_file("A.DAT", records_of({1, 2, 3}));
  Background lock(KALVOIO_TOOL, {"lock", path("A.DAT"), "P000000009"});
  ASSERT_EQ(lock.line(), "");  // no such record: it ends at once
  EXPECT_EQ(lock.wait(), 1);

  Background holder(KALVOIO_TOOL, {"lock", path("A.DAT"), "P000000001"});
  ASSERT_EQ(holder.line(), "locked");
  // An input-output open elsewhere: a plain unload is refused, a shared
  // one waits for the locked record (here: gives up after 100 ms).
  Result r = kv("unload {D}/A.DAT {D}/OUT");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "--shared")) << r.err;
  r = kv("unload {D}/A.DAT {D}/OUT --shared", {"KALVOIO_LOCK_WAIT_MS=100"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "9/068")) << r.err;
  EXPECT_FALSE(fs::exists(path("OUT")));
  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
  ASSERT_EQ(kv("unload {D}/A.DAT {D}/OUT --shared").exit, 0);
  EXPECT_EQ(slurp(path("OUT")), records_of({1, 2, 3}));
}

// ------------------------------------------------------------------ dump

TEST_F(ToolTest, DumpFollowsAKeyFromAValue) {
  std::vector<int> ids = scrambled(30);
  std::string odd = record(30, "ODD", "");
  odd[28] = '\x01';
  odd[29] = '\xE9';
  make_file("A.DAT", records_of(ids) + odd);
  std::vector<int> sorted(30);
  for (int i = 0; i < 30; ++i) sorted[i] = i;
  // From TAYLOR on key 1: TAYLOR, then WILSON, each in the order written.
  std::vector<int> taylor_on;
  for (const char* name : {"TAYLOR", "WILSON"})
    for (int id : ids)
      if (std::strcmp(kNames[id % 5], name) == 0) taylor_on.push_back(id);

  struct Case {
    const char* args;
    std::string out;
  };
  const std::string odd_text = "P000000030ODD       N0000030..          ";
  const Case cases[] = {
      {"", as_lines(records_of(sorted)) + odd_text + "\n"},
      {"--limit 2", as_lines(records_of({0, 1}))},
      {"--from P000000025 --limit 3", as_lines(records_of({25, 26, 27}))},
      {"--from P00000002",
       as_lines(records_of({20, 21, 22, 23, 24, 25, 26, 27, 28, 29})) +
           odd_text + "\n"},
      {"--from-hex 503030303030303032 --limit 1", as_lines(record(20))},
      {"--from Q", ""},
      {"--key 1 --from TAYLOR", as_lines(records_of(taylor_on))},
      {"--key 2 --from N0000029", as_lines(record(29)) + odd_text + "\n"},
      {"--key 1 --from ODD --limit 1 --format json",
       "[\n{\"key\": \"ODD       \", \"record\": \"P000000030ODD       "
       "N0000030\\u0001\\u00E9          \"}\n]\n"},
      {"--from Q --format json", "[\n]\n"},
      {"--from P000000030 --format hex",
       "record 1, key \"P000000030\"\n"
       "  000000  50 30 30 30 30 30 30 30 33 30 4F 44 44 20 20 20  "
       "|P000000030ODD   |\n"
       "  000010  20 20 20 20 4E 30 30 30 30 30 33 30 01 E9 20 20  "
       "|    N0000030..  |\n"
       "  000020  20 20 20 20 20 20 20 20                          "
       "|        |\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = kv("dump {D}/A.DAT " + std::string(c.args));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// ------------------------------------------------------- check, rebuild

// Deletes the first entry of alternate key 1 and adds an entry to key 2
// that no record has, through LMDB itself.
void damage(const std::string& file) {
  MDB_env* env;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, layout::kMaxDatabases);
  ASSERT_EQ(mdb_env_open(env, file.c_str(), MDB_NOSUBDIR, 0644), 0);
  MDB_txn* txn;
  MDB_dbi k1, k2;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  ASSERT_EQ(mdb_dbi_open(txn, layout::kKeyDbNames[1], 0, &k1), 0);
  ASSERT_EQ(mdb_dbi_open(txn, layout::kKeyDbNames[2], 0, &k2), 0);
  MDB_cursor* c;
  MDB_val k, v;
  ASSERT_EQ(mdb_cursor_open(txn, k1, &c), 0);
  ASSERT_EQ(mdb_cursor_get(c, &k, &v, MDB_FIRST), 0);
  ASSERT_EQ(mdb_cursor_del(c, 0), 0);
  mdb_cursor_close(c);
  MDB_val stray{8, const_cast<char*>("ZZZZZZZZ")};
  MDB_val prime{10, const_cast<char*>("P999999999")};
  ASSERT_EQ(mdb_put(txn, k2, &stray, &prime, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

TEST_F(ToolTest, CheckFindsFaultsAndRebuildRepairsThemOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  // Written in scrambled order, so that the order among duplicates of key
  // 1 is not the prime-key order, and many transactions long.
  std::vector<int> ids = scrambled(200);
  ASSERT_EQ(kv("create {D}/C.DAT " + std::string(kDef)).exit, 0);
  for (int part = 0; part < 4; ++part) {
    spit(path("IN"),
         records_of(std::vector<int>(ids.begin() + part * 50,
                                     ids.begin() + part * 50 + 50)));
    ASSERT_EQ(kv("load {D}/C.DAT {D}/IN").exit, 0);
  }
  Result r = kv("check {D}/C.DAT");
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(r.out, path("C.DAT") + ": sound: 200 records, 3 keys\n");
  const std::string by_key1 = kv("dump {D}/C.DAT --key 1").out;
  const std::string by_key2 = kv("dump {D}/C.DAT --key 2").out;
  ASSERT_EQ(lines(by_key1).size(), 200u);

  damage(path("C.DAT"));
  r = kv("check {D}/C.DAT");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.out,
                  "fault: key 1: record without its alternate key "
                  "entry\n"))
      << r.out;
  EXPECT_TRUE(has(r.out,
                  "fault: key 1: alternate key entries without their "
                  "record\n"))
      << r.out;
  EXPECT_TRUE(has(r.out,
                  "fault: key 2: alternate key entries without their "
                  "record\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "not sound: 3 faults in 200 records")) << r.out;

  const std::vector<std::string> names = listing();
  r = kv("rebuild {D}/C.DAT");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(
      r.out, "rebuilt " + path("C.DAT") + ": 200 records, 2 alternate keys"))
      << r.out;
  r = kv("check {D}/C.DAT");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_EQ(kv("dump {D}/C.DAT --key 1").out, by_key1);
  EXPECT_EQ(kv("dump {D}/C.DAT --key 2").out, by_key2);
  EXPECT_EQ(listing(), names);  // the new file took the old one's place

  // The rebuilt file takes new records after the old among duplicates.
  spit(path("IN"), records_of({300, 305}));
  ASSERT_EQ(kv("load {D}/C.DAT {D}/IN").exit, 0);
  EXPECT_EQ(kv("check {D}/C.DAT").exit, 0);
  std::vector<std::string> l =
      lines(kv("dump {D}/C.DAT --key 1 --from SMITH --limit 42").out);
  ASSERT_EQ(l.size(), 42u);
  EXPECT_EQ(l[40], record(300));
  EXPECT_EQ(l[41], record(305));
}

TEST_F(ToolTest, RebuildRefusesAFileInUseOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  make_file("A.DAT", records_of({1, 2, 3}));
  struct stat before;
  ASSERT_EQ(::stat(path("A.DAT").c_str(), &before), 0);
  {
    // Open in another process.
    Background lock(KALVOIO_TOOL, {"lock", path("A.DAT"), "P000000002"});
    ASSERT_EQ(lock.line(), "locked");
    Result r = kv("rebuild {D}/A.DAT");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.err, "is in use")) << r.err;
  }
  struct stat after;
  ASSERT_EQ(::stat(path("A.DAT").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  {
    // Opened and closed by a process that still runs: it let go of the
    // file's storage with its last close, so nothing stands in the way.
    Background holder(TOOL_HOLDER, {path("A.DAT")});
    ASSERT_EQ(holder.line(), "closed");
    Result r = kv("rebuild {D}/A.DAT");
    EXPECT_EQ(r.exit, 0) << r.err;
  }
  ASSERT_EQ(::stat(path("A.DAT").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(kv("dump {D}/A.DAT").out, as_lines(records_of({1, 2, 3})));
  EXPECT_EQ(kv("check {D}/A.DAT").exit, 0);
}

// ------------------------------------------------------------------ lock

TEST_F(ToolTest, LockHoldsARecordUntilToldToLetGo) {
  make_file("A.DAT", records_of({1, 2, 3, 4}));
  const std::vector<std::string> wait = {"KALVOIO_LOCK_WAIT_MS=100"};
  {
    Background lock(KALVOIO_TOOL, {"lock", path("A.DAT"), "P000000003"});
    ASSERT_EQ(lock.line(), "locked");
    Result r = kv("dump {D}/A.DAT", wait);
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.err,
                    "read after 2 records: the record is locked by "
                    "another open (9/068)"))
        << r.err;
    EXPECT_EQ(r.err.rfind("kalvoio dump: the record is locked by another "
                          "open; waiting\n",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.out, as_lines(records_of({1, 2})));
    EXPECT_EQ(kv("dump {D}/A.DAT --from P000000004", wait).exit, 0);
    // A second lock of the record waits for the first.
    Background second(KALVOIO_TOOL, {"lock", path("A.DAT"), "P000000003"});
    ::usleep(200 * 1000);  // let it start waiting
    lock.close_stdin();
    EXPECT_EQ(lock.wait(), 0);
    EXPECT_EQ(second.line(), "locked");
    second.close_stdin();
    EXPECT_EQ(second.wait(), 0);
  }
  EXPECT_EQ(kv("dump {D}/A.DAT", wait).exit, 0);
  {
    // --seconds ends the hold by itself, with standard input still open.
    Background lock(KALVOIO_TOOL,
                    {"lock", path("A.DAT"), "P000000001", "--seconds", "1"});
    ASSERT_EQ(lock.line(), "locked");
    EXPECT_EQ(lock.wait(), 0);
  }
  {
    // A signal ends it; --hex names the key by its bytes.
    Background lock(KALVOIO_TOOL,
                    {"lock", path("A.DAT"), "50303030303030303032", "--hex"});
    ASSERT_EQ(lock.line(), "locked");
    EXPECT_EQ(kv("dump {D}/A.DAT --from P000000002 --limit 1", wait).exit, 1);
    lock.signal(SIGTERM);
    EXPECT_EQ(lock.wait(), 0);
  }
  EXPECT_EQ(kv("dump {D}/A.DAT --from P000000002 --limit 1", wait).exit, 0);
  Result r = kv("lock {D}/A.DAT P000000009");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "no record with prime key \"P000000009\"")) << r.err;
  EXPECT_EQ(r.out, "");
}

// who names every other process's open of a file, how it has it open and
// the records it has locked; a holder that was killed holds nothing and is
// not named. On the local disk an open is named by its process; on a
// server by its session (the server's process for it, the application's
// name and the client).
TEST_F(ToolTest, WhoNamesTheOpensOfAFileAndTheirLocks) {
  const bool local = kalvoio::storage_test::on_local_disk();
  make_file("A.DAT", records_of({1, 2, 3}));
  Result r = kv("who {D}/A.DAT");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, path("A.DAT") + ": 0 opens\n");
  {
    Background a(KALVOIO_TOOL, {"lock", path("A.DAT"), "P000000002"});
    Background b(KALVOIO_TOOL, {"lock", path("A.DAT"), "P000000003"});
    ASSERT_EQ(a.line(), "locked");
    ASSERT_EQ(b.line(), "locked");
    r = kv("who {D}/A.DAT");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(has(r.out, path("A.DAT") + ": 2 opens\n")) << r.out;
    for (auto [who, key] : {std::pair{&a, "P000000002"}, {&b, "P000000003"}}) {
      const std::string locks =
          "\n    holds the lock of the record \"" + std::string(key) + "\"";
      const size_t at = r.out.find(locks);
      ASSERT_NE(at, std::string::npos) << r.out;
      const size_t begin = r.out.rfind("\n", at - 1) + 1;
      const std::string line = r.out.substr(begin, at - begin);
      const std::string process =
          local ? "  process " + std::to_string(who->pid()) + " (kalvoio), "
                : "  process ";
      EXPECT_EQ(line.rfind(process, 0), 0u) << line;
      if (!local) {
        EXPECT_TRUE(has(line, " (kalvoio from ")) << line;
      }
      EXPECT_TRUE(has(line, ": input-output or output")) << line;
    }
    r = kv("who {D}/A.DAT --format json");
    EXPECT_TRUE(has(r.out, "\"locked\":[\"P000000002\"]")) << r.out;
    if (local) {
      EXPECT_TRUE(has(r.out, "{\"pid\":" + std::to_string(a.pid()) +
                                 ",\"program\":\"kalvoio\",\"started\":"))
          << r.out;
    }
    b.signal(SIGKILL);
    b.wait();
    // The server ends the killed holder's session once it sees its
    // connection closed.
    for (int i = 0; i < 200 && !has(r.out, ": 1 open\n"); ++i) {
      ::usleep(50 * 1000);
      r = kv("who {D}/A.DAT");
    }
    EXPECT_TRUE(has(r.out, ": 1 open\n")) << r.out;
    EXPECT_FALSE(has(r.out, "P000000003")) << r.out;
    a.close_stdin();
    EXPECT_EQ(a.wait(), 0);
  }
  for (int i = 0; i < 200 && !has(r.out, ": 0 opens\n"); ++i) {
    ::usleep(50 * 1000);
    r = kv("who {D}/A.DAT");
  }
  EXPECT_EQ(r.out, path("A.DAT") + ": 0 opens\n");
  r = kv("who {D}/MISSING.DAT");
  EXPECT_EQ(r.exit, 1);
}

// ------------------------------------------------------------------ copy

// An indexed file whose duplicates of two keys come in the order of
// writing, not of the prime key: key 1 (the names) and key 3 (two bytes of
// the text, one value in every record).
const char kTwoDups[] =
    "--record-length 40 --key 0:10 --key 10:10:dup --key 20:8 --key 30:2:dup";

// The records of `written` in the order of key 1 (by name, then as
// written) and of key 3 (one value: as written).
std::string in_key1_order(std::vector<int> written) {
  std::stable_sort(written.begin(), written.end(), [](int a, int b) {
    return std::strcmp(kNames[a % 5], kNames[b % 5]) < 0;
  });
  return records_of(written);
}

class CopyTest : public ToolTest {
 protected:
  // {D}/DIR/A.DAT on `storage`, loaded with the ids 0..299 in a scrambled
  // order, and two record-sequential files beside it (on the local disk
  // only, where they are plain files).
  void make_source(const std::string& dir, const std::string& storage) {
    fs::create_directories(path(dir));
    kalvoio::storage_test::make_directory_on_storage(
        std::filesystem::path(path(dir)).string());
    std::string a = "{D}/" + dir + "/A.DAT";
    ASSERT_EQ(kv("create " + a + " " + kTwoDups + " --storage " + storage).exit,
              0);
    spit(path("in"), records_of(written_));
    Result r = kv("load " + a + " {D}/in --storage " + storage);
    ASSERT_EQ(r.exit, 0) << r.err;
    fs::remove(path("in"));
    customer_ = std::string(1120, 'C') + std::string(1120, 'D');
    log_ = records_of({7, 3, 5});
    if (storage == "lmdb") {
      spit(path(dir + "/CUSTOMER.DAT"), customer_);
      spit(path(dir + "/LOG.SEQ"), log_);
    }
  }

  // The records of the file in the order of key k.
  std::string unloaded(const std::string& file, int k,
                       const std::string& storage) {
    Result r = kv("unload {D}/" + file + " {D}/out --key " + std::to_string(k) +
                  " --storage " + storage);
    EXPECT_EQ(r.exit, 0) << r.err;
    std::string s = slurp(path("out"));
    fs::remove(path("out"));
    return s;
  }

  std::vector<int> written_ = scrambled(300);
  std::string customer_, log_;
};

// From the local disk to the server and back: every file, every record,
// the duplicates of both keys in the order they were written.
TEST_F(CopyTest, RoundTripOnAServerKeepsEveryOrder) {
  if (kalvoio::storage_test::on_local_disk())
    GTEST_SKIP() << "needs the server of the PostgreSQL run";
  make_source("src", "lmdb");
  std::vector<int> by_id(300);
  for (int i = 0; i < 300; ++i) by_id[i] = i;
  const std::string key1 = in_key1_order(written_);
  ASSERT_EQ(unloaded("src/A.DAT", 1, "lmdb"), key1);
  ASSERT_EQ(unloaded("src/A.DAT", 3, "lmdb"), records_of(written_));

  // To the server (the run's storage), then back to the local disk.
  Result r =
      kv("copy {D}/src {D}/pg --from-storage lmdb --sequential LOG.SEQ:40");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "copied 3 files (305 records) from")) << r.out;
  EXPECT_TRUE(has(r.out,
                  "300 records with their identities and places, read back "
                  "and checked (4 keys)"))
      << r.out;
  EXPECT_FALSE(fs::exists(path("pg")));  // nothing on the local disk
  r = kv("copy {D}/pg {D}/back --to-storage lmdb");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "copied 3 files (305 records)")) << r.out;

  for (const char* f : {"pg/A.DAT", "back/A.DAT"}) {
    SCOPED_TRACE(f);
    const std::string st =
        f[0] == 'p' ? std::string(std::getenv("KALVOIO_STORAGE")) : "lmdb";
    EXPECT_EQ(unloaded(f, 0, st), records_of(by_id));
    EXPECT_EQ(unloaded(f, 1, st), key1);
    EXPECT_EQ(unloaded(f, 2, st), records_of(by_id));
    EXPECT_EQ(unloaded(f, 3, st), records_of(written_));
  }
  r = kv("info {D}/back/A.DAT --storage lmdb");
  EXPECT_TRUE(has(r.out,
                  "  key 3:         offset 30, length 2 (positions "
                  "31-32), duplicates\n"))
      << r.out;
  EXPECT_EQ(slurp(path("back/CUSTOMER.DAT")), customer_);
  EXPECT_EQ(slurp(path("back/LOG.SEQ")), log_);
  EXPECT_EQ(kv("check {D}/back/A.DAT --storage lmdb").exit, 0);

  // A second copy into the same place is refused and changes nothing.
  r = kv("copy {D}/src {D}/pg --from-storage lmdb");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, path("pg/A.DAT") + " is there already")) << r.err;
  EXPECT_EQ(unloaded("pg/A.DAT", 3, std::getenv("KALVOIO_STORAGE")),
            records_of(written_));
}

// Records written in prime-key order, then a few rewritten with a new
// value of key 1, which gives them new places in key 1 alone: key 3 (one
// value) keeps the prime key's order, key 1 has the moved records last
// among the JONESes. No single order of writing gives both, and only the
// JONESes need putting in order; the copy keeps both orders (through the
// server and back on its run, on the local disk on the other).
TEST_F(CopyTest, KeepsOrdersThatNoOrderOfWritingGives) {
  for (int i = 0; i < 300; ++i) written_[i] = i;
  make_source("src", "lmdb");
  const std::vector<int> moved = {250, 5, 100, 35, 200};  // SMITHs
  std::vector<std::string> args = {path("src/A.DAT"), "10", "JONES     "};
  for (int id : moved) args.push_back(record(id).substr(0, 10));
  {
    Background rw(TOOL_REWRITER, args, {"KALVOIO_STORAGE=lmdb"});
    EXPECT_EQ(rw.line(), "rewrote 5");
    EXPECT_EQ(rw.wait(), 0);
  }
  auto is_moved = [&](int id) {
    return std::find(moved.begin(), moved.end(), id) != moved.end();
  };
  auto rec = [&](int id) {
    return is_moved(id) ? record(id, "JONES", "rec " + std::to_string(id))
                        : record(id);
  };
  // Key 3: as written. Key 1: by name, as written, the moved ones last
  // among the JONESes in the order of their rewrites.
  std::string key1, key3;
  for (int id : written_) key3 += rec(id);
  for (const char* name : {"BROWN", "JONES", "SMITH", "TAYLOR", "WILSON"}) {
    for (int id : written_)
      if (!is_moved(id) && std::strcmp(kNames[id % 5], name) == 0)
        key1 += rec(id);
    if (std::strcmp(name, "JONES") == 0)
      for (int id : moved) key1 += rec(id);
  }
  ASSERT_EQ(unloaded("src/A.DAT", 1, "lmdb"), key1);
  ASSERT_EQ(unloaded("src/A.DAT", 3, "lmdb"), key3);

  // Every record with its identity and places: nothing is rewritten.
  const char kRewrites[] =
      "300 records with their identities and places, read back and checked";
  std::string copy = "dst/A.DAT";
  if (kalvoio::storage_test::on_local_disk()) {
    Result r = kv("copy {D}/src {D}/dst");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(has(r.out, kRewrites)) << r.out;
  } else {
    Result r = kv("copy {D}/src {D}/pg --from-storage lmdb");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(has(r.out, kRewrites)) << r.out;
    r = kv("copy {D}/pg {D}/dst --to-storage lmdb");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(has(r.out, kRewrites)) << r.out;
  }
  EXPECT_EQ(unloaded(copy, 1, "lmdb"), key1);
  EXPECT_EQ(unloaded(copy, 3, "lmdb"), key3);
  EXPECT_EQ(unloaded(copy, 0, "lmdb"), unloaded("src/A.DAT", 0, "lmdb"));
}

// A source file that a program has open for writing stops the copy
// before anything is made; once it is closed the copy goes through.
TEST_F(CopyTest, RefusedWhileASourceIsOpenForWriting) {
  const std::string run = kalvoio::storage_test::on_local_disk()
                              ? "lmdb"
                              : std::string(std::getenv("KALVOIO_STORAGE"));
  make_source("src", run);
  {
    Background writer(KALVOIO_TOOL, {"lock", path("src/A.DAT"), "P000000007"});
    ASSERT_EQ(writer.line(), "locked");
    Result r = kv("copy {D}/src {D}/dst --to-storage lmdb");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.err, path("src/A.DAT") + " is open for writing"))
        << r.err;
    EXPECT_TRUE(has(r.err, "nothing was copied")) << r.err;
    EXPECT_FALSE(fs::exists(path("dst")));
  }
  Result r = kv("copy {D}/src {D}/dst --to-storage lmdb");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(unloaded("dst/A.DAT", 1, "lmdb"), in_key1_order(written_));
}

// Ctrl-C or kill in the middle of a copy ends it as a failure does: what it
// made is removed again (on the server on its run).
TEST_F(CopyTest, ASignalStopsItAndWhatItMadeGoes) {
  fs::create_directories(path("src"));
  kalvoio::storage_test::make_directory_on_storage(
      std::filesystem::path(path("src")).string());
  ASSERT_EQ(
      kv("create {D}/src/A.DAT " + std::string(kDef) + " --storage lmdb").exit,
      0);
  // Enough records for the copy to take a while after it has made its
  // file; the signal comes as soon as the file is there.
  spit(path("in"), records_of(scrambled(200000)));
  ASSERT_EQ(kv("load {D}/src/A.DAT {D}/in --storage lmdb").exit, 0);
  Background copy(KALVOIO_TOOL,
                  {"copy", path("src"), path("dst"), "--from-storage", "lmdb"});
  const bool local = kalvoio::storage_test::on_local_disk();
  for (int i = 0; i < 20000; ++i) {
    if (local ? fs::exists(path("dst/A.DAT"))
              : kv("who {D}/dst/A.DAT").exit == 0)  // (it opens nothing)
      break;
    ::usleep(1000);
  }
  copy.signal(SIGTERM);
  EXPECT_EQ(copy.wait(), 1);
  Result r = kv("info {D}/dst/A.DAT");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "does not exist (35)")) << r.err;
  if (kalvoio::storage_test::on_local_disk()) {
    EXPECT_FALSE(fs::exists(path("dst")));
  }
}

// A destination that holds a file of a name to be copied is refused
// untouched; a copy that fails part-way removes the files it made.
TEST_F(CopyTest, OccupiedDestinationRefusedAndAFailureCleansUp) {
  make_source("src", "lmdb");
  fs::create_directories(path("dst"));
  kalvoio::storage_test::make_directory_on_storage(
      std::filesystem::path(path("dst")).string());
  ASSERT_EQ(kv("create {D}/dst/A.DAT --record-length 8 --key 0:8 "
               "--storage lmdb")
                .exit,
            0);
  const std::string before = slurp(path("dst/A.DAT"));
  Result r = kv("copy {D}/src {D}/dst --from-storage lmdb --to-storage lmdb");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, path("dst/A.DAT") + " is there already")) << r.err;
  EXPECT_EQ(slurp(path("dst/A.DAT")), before);

  // CUSTOMER.DAT comes after A.DAT, and cannot be made: a directory has
  // its name.
  fs::create_directories(path("dst2/CUSTOMER.DAT"));
  r = kv("copy {D}/src {D}/dst2 --from-storage lmdb --to-storage lmdb");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, path("dst2/CUSTOMER.DAT"))) << r.err;
  EXPECT_TRUE(has(r.err, "(1 file) is removed again")) << r.err;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(path("dst2")))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"CUSTOMER.DAT"});

  // A record-sequential file whose length is not a whole number of its
  // records stops the copy too.
  spit(path("src/LOG.SEQ"), log_ + "x");
  r =
      kv("copy {D}/src {D}/dst3 --from-storage lmdb --to-storage lmdb "
         "--sequential LOG.SEQ:40");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "not a whole number of 40-byte records")) << r.err;
  EXPECT_FALSE(fs::exists(path("dst3")));
}

// ------------------------------------------------------------------ remove

class RemoveTest : public CopyTest {
 protected:
  void SetUp() override {
    CopyTest::SetUp();
    run_ = kalvoio::storage_test::on_local_disk()
               ? "lmdb"
               : std::string(std::getenv("KALVOIO_STORAGE"));
  }
  // The files of make_source() copied into {D}/T on the run's storage.
  void make_target() {
    Result r =
        kv("copy {D}/src {D}/T --from-storage lmdb --sequential LOG.SEQ:40");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(has(r.out, "copied 3 files (305 records)")) << r.out;
  }
  std::string removed(const std::string& name, const std::string& records) {
    return "removed " + path(name) + " (" + records + ")\n";
  }
  // Runs kalvoio with standard input on a terminal where `typed` was typed.
  Result on_terminal(const std::string& command, const std::string& typed) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      ADD_FAILURE() << "no terminal: " << std::strerror(errno);
      if (master >= 0) ::close(master);
      return {};
    }
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0) << std::strerror(errno);
    EXPECT_EQ(::write(master, typed.data(), typed.size()),
              static_cast<ssize_t>(typed.size()));
    Result r = kv(command, {}, slave);
    ::close(slave);
    ::close(master);
    return r;
  }
  std::string run_;
};

// Every kind of data file goes with what the storage keeps beside it; a
// later open finds no file, a missing one among them is reported and the
// others go all the same, and a copy into the directory makes the files
// again.
TEST_F(RemoveTest, RemovesEachKindOfFileAndACopyCanMakeThemAgain) {
  make_source("src", "lmdb");
  make_target();
  const std::string seq = " --sequential LOG.SEQ:40";
  Result r =
      kv("remove {D}/T/A.DAT {D}/T/CUSTOMER.DAT {D}/T/LOG.SEQ --force" + seq);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, removed("T/A.DAT", "300 records") +
                       removed("T/CUSTOMER.DAT", "2 records") +
                       removed("T/LOG.SEQ", "3 records"));
  EXPECT_EQ(r.err, "");
  for (const char* c :
       {"info {D}/T/A.DAT", "dump {D}/T/A.DAT", "remove {D}/T/A.DAT --force",
        "remove {D}/T/LOG.SEQ --force --sequential "
        "LOG.SEQ:40"}) {
    SCOPED_TRACE(c);
    r = kv(c);
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.err, "does not exist (35)")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  if (run_ == "lmdb") {
    // Nothing of them is left, companions included.
    EXPECT_TRUE(fs::is_empty(path("T"))) << ::testing::PrintToString(
        std::vector<fs::path>(fs::directory_iterator(path("T")), {}));
  }

  make_target();
  EXPECT_EQ(unloaded("T/A.DAT", 1, run_), in_key1_order(written_));
  EXPECT_EQ(kv("check {D}/T/A.DAT").exit, 0);

  // A missing file is reported; the files before and after it go.
  r = kv("remove {D}/T/LOG.SEQ {D}/T/NONE.DAT {D}/T/A.DAT --force" + seq);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, removed("T/LOG.SEQ", "3 records") +
                       removed("T/A.DAT", "300 records"));
  EXPECT_TRUE(has(r.err, path("T/NONE.DAT") + ": the file does not exist (35)"))
      << r.err;
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  // The file not named is there, whole.
  r = kv("remove {D}/T/CUSTOMER.DAT --force");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, removed("T/CUSTOMER.DAT", "2 records"));
}

// On the local disk a plain file is removed only as a record-sequential
// file known by name: anything else stays as it is.
TEST_F(RemoveTest, LeavesAPlainFileThatIsNotKnownAsADataFileOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  fs::create_directories(path("T"));
  kalvoio::storage_test::make_directory_on_storage(
      std::filesystem::path(path("T")).string());
  spit(path("T/NOTES.TXT"), "not records\n");
  spit(path("T/LOG.SEQ"), records_of({1, 2}));
  fs::create_directories(path("T/SUB"));
  kalvoio::storage_test::make_directory_on_storage(
      std::filesystem::path(path("T/SUB")).string());
  const std::vector<std::string> before = {"LOG.SEQ", "NOTES.TXT", "SUB"};
  Result r = kv("remove {D}/T/NOTES.TXT {D}/T/LOG.SEQ {D}/T/SUB --force");
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines(r.err).size(), 3u) << r.err;
  EXPECT_TRUE(has(r.err, path("T/NOTES.TXT") + ": not an indexed file"))
      << r.err;
  EXPECT_TRUE(has(r.err, "--sequential NAME:LENGTH")) << r.err;
  EXPECT_TRUE(has(r.err, path("T/SUB") + ": ")) << r.err;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path("T")))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, before);
  EXPECT_EQ(slurp(path("T/NOTES.TXT")), "not records\n");
  r = kv("remove {D}/T/LOG.SEQ --force --sequential LOG.SEQ:40");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, removed("T/LOG.SEQ", "2 records"));
  EXPECT_FALSE(fs::exists(path("T/LOG.SEQ")));
}

// A file that another program has open is refused and stays whole; once
// that program has closed it (though it runs on) the file goes.
TEST_F(RemoveTest, RefusesAFileAnotherProgramHasOpen) {
  make_file("A.DAT", records_of({1, 2, 3}));
  make_file("B.DAT", records_of({4}));
  {
    Background lock(KALVOIO_TOOL, {"lock", path("A.DAT"), "P000000002"});
    ASSERT_EQ(lock.line(), "locked");
    Result r = kv("remove {D}/A.DAT {D}/B.DAT --force");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.err, path("A.DAT") + " is open in another program "
                                           "(9/065): it stays"))
        << r.err;
    EXPECT_EQ(r.out, removed("B.DAT", "1 record"));
    // The program that has it goes on with it.
    EXPECT_EQ(kv("dump {D}/A.DAT --from P000000003").out,
              as_lines(records_of({3})));
  }
  EXPECT_EQ(kv("dump {D}/A.DAT").out, as_lines(records_of({1, 2, 3})));
  EXPECT_EQ(kv("check {D}/A.DAT").exit, 0);
  {
    Background holder(TOOL_HOLDER, {path("A.DAT")});
    ASSERT_EQ(holder.line(), "closed");
    Result r = kv("remove {D}/A.DAT --force");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, removed("A.DAT", "3 records"));
  }
  EXPECT_EQ(kv("info {D}/A.DAT").exit, 1);
}

// An open that came by the file before the remove and gets its sharing
// only after it finds the name gone and the file with it: it never goes on
// with the removed file, whose writes nobody would ever see.
TEST_F(RemoveTest, AnOpenOvertakenByTheRemoveFindsNoFileOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();  // the stop is in the local disk's lock
  make_file("A.DAT", records_of({1, 2, 3}));
  Background racer(TOOL_OPEN_RACER, {path("A.DAT"), record(9)});
  ASSERT_EQ(racer.line(), "at the lock");
  Result r = kv("remove {D}/A.DAT --force");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, removed("A.DAT", "3 records"));
  racer.close_stdin();
  EXPECT_EQ(racer.line(), "open 35");
  EXPECT_EQ(racer.line(), "");
  EXPECT_EQ(racer.wait(), 0);
  EXPECT_FALSE(fs::exists(path("A.DAT")));
}

// A writer of a record-sequential file that came by its lock file before
// the remove makes the file anew with a lock file that every later open
// finds: the next writer is refused while it writes.
TEST_F(RemoveTest, AWriterOvertakenByTheRemoveKeepsOthersOutOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  spit(path("LOG.SEQ"), records_of({1, 2}));
  Background first(TOOL_OPEN_RACER, {path("LOG.SEQ"), record(9), "40"});
  ASSERT_EQ(first.line(), "at the lock");
  Result r = kv("remove {D}/LOG.SEQ --force --sequential LOG.SEQ:40");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, removed("LOG.SEQ", "2 records"));
  first.say("go\n");
  EXPECT_EQ(first.line(), "open 00");
  {
    Background second(TOOL_OPEN_RACER, {path("LOG.SEQ"), record(8), "40"});
    ASSERT_EQ(second.line(), "at the lock");
    second.close_stdin();
    EXPECT_EQ(second.line(), "open 9/065");
    EXPECT_EQ(second.wait(), 0);
  }
  first.close_stdin();
  EXPECT_EQ(first.line(), "write 00");
  EXPECT_EQ(first.line(), "close 00");
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(slurp(path("LOG.SEQ")), record(9));
}

// On the local disk the names go while the file is held alone, so that no
// open can come in between its last look and the removal.
TEST_F(RemoveTest, TheNameGoesWhileTheFileIsHeldAloneOnLocalDisk) {
  KALVOIO_ONLY_ON_LOCAL_DISK();
  make_file("A.DAT", records_of({1, 2, 3}));
  spit(path("LOG.SEQ"), records_of({1, 2}));
  struct Case {
    const char* file;
    const char* lock_file;  // where its sharing locks live
  };
  for (const Case& c :
       {Case{"A.DAT", "A.DAT"}, Case{"LOG.SEQ", "LOG.SEQ-lock"}}) {
    SCOPED_TRACE(c.file);
    Result r = run({TOOL_REMOVE_WATCHER, path(c.file), path(c.lock_file)});
    EXPECT_EQ(r.out, "unlink held\nremove 00\n") << r.err;
    EXPECT_FALSE(fs::exists(path(c.file)));
  }
  EXPECT_TRUE(fs::is_empty(dir_)) << ::testing::PrintToString(listing());
}

// Without --force each file is asked for on a terminal (anything but yes
// keeps it), and nothing is removed when no terminal is there to ask.
TEST_F(RemoveTest, AsksOnATerminalAndRefusesWithoutOne) {
  make_file("A.DAT", records_of({1, 2, 3}));
  make_file("B.DAT", records_of({4}));
  Result r = kv("remove {D}/A.DAT {D}/B.DAT");
  EXPECT_EQ(r.exit, 2);
  EXPECT_TRUE(has(r.err, "not a terminal")) << r.err;
  EXPECT_TRUE(has(r.err, "--force")) << r.err;
  EXPECT_EQ(r.out, "");

  r = on_terminal("remove {D}/A.DAT {D}/B.DAT", "n\ny\n");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "remove " + path("A.DAT") + " (3 records)? [y/N]"))
      << r.err;
  EXPECT_TRUE(has(r.err, "remove " + path("B.DAT") + " (1 record)? [y/N]"))
      << r.err;
  EXPECT_TRUE(has(r.err, path("A.DAT") + " kept")) << r.err;
  EXPECT_EQ(r.out, removed("B.DAT", "1 record"));
  EXPECT_EQ(kv("info {D}/B.DAT").exit, 1);

  struct Case {
    const char* typed;
    bool removes;
  };
  for (const Case& c :
       {Case{"\n", false}, Case{"no\n", false}, Case{"  Y\n", true}}) {
    SCOPED_TRACE(c.typed);
    r = on_terminal("remove {D}/A.DAT", c.typed);
    EXPECT_EQ(r.exit, c.removes ? 0 : 1);
    EXPECT_EQ(r.out, c.removes ? removed("A.DAT", "3 records") : "");
    EXPECT_EQ(kv("dump {D}/A.DAT").out,
              c.removes ? "" : as_lines(records_of({1, 2, 3})));
  }
}

// ------------------------------------------------------------------ backups
// of a server's directory

class BackupOnAServer : public CopyTest {
 protected:
  void SetUp() override {
    CopyTest::SetUp();
    if (kalvoio::storage_test::on_local_disk())
      GTEST_SKIP() << "needs the server of the PostgreSQL run";
    uri_ = std::getenv("KALVOIO_STORAGE");
    // The practice's files on the server, by way of a copy.
    make_source("src", "lmdb");
    Result r =
        kv("copy {D}/src {D}/pg --from-storage lmdb --sequential LOG.SEQ:40");
    ASSERT_EQ(r.exit, 0) << r.err;
  }
  // The server file's records in the order of every key.
  std::vector<std::string> every_order(const std::string& file,
                                       const std::string& storage) {
    std::vector<std::string> v;
    for (int k = 0; k < 4; ++k) v.push_back(unloaded(file, k, storage));
    return v;
  }
  // Runs a script on the test server with psql, the file's composed path
  // as the variable p.
  void psql(const std::string& file, const std::string& script) {
    spit(path("script.sql"), script);
    Result r = run({"/usr/bin/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-v",
                    "p=" + path(file), "-d", uri_, "-f", path("script.sql")});
    EXPECT_EQ(r.exit, 0) << r.err;
    fs::remove(path("script.sql"));
  }
  std::string uri_;
};

// Server -> backup on the local disk -> verify -> the server's file
// changed -> restore: the server's file is the backup's again, record by
// record in the order of every key (duplicates included), and a file the
// backup does not hold stays.
TEST_F(BackupOnAServer, BackupVerifyAndRestoreRoundTrip) {
  Result r = kv("verify {D}/pg");
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, path("pg") + ": sound (3 files)")) << r.out;
  r = kv("verify {D}/pg --format json");
  EXPECT_EQ(r.exit, 0);
  EXPECT_TRUE(has(r.out,
                  "{\"name\":\"A.DAT\",\"kind\":\"indexed\","
                  "\"record_length\":40,\"keys\":4,\"records\":300"))
      << r.out;
  EXPECT_TRUE(has(r.out,
                  "{\"name\":\"LOG.SEQ\",\"kind\":\"sequential\","
                  "\"record_length\":40,\"keys\":0,\"records\":3"))
      << r.out;

  const std::vector<std::string> orders = every_order("pg/A.DAT", uri_);
  ASSERT_EQ(orders[1], in_key1_order(written_));
  r = kv("backup {D}/pg {D}/bk");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "backed up 3 files of " + path("pg"))) << r.out;
  // A set of local files, like any backup: nothing else left beside them.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path("bk")))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"A.DAT", "CUSTOMER.DAT", "LOG.SEQ"}));
  EXPECT_EQ(every_order("bk/A.DAT", "lmdb"), orders);
  EXPECT_EQ(slurp(path("bk/LOG.SEQ")), log_);
  r = kv("verify {D}/bk --storage lmdb --sequential LOG.SEQ:40");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_TRUE(has(r.out, "sound (3 files)")) << r.out;

  // The server's file changed: five SMITHs become JONESes (new places
  // among the JONESes), and a file the backup does not hold.
  {
    Background rw(TOOL_REWRITER,
                  {path("pg/A.DAT"), "10", "JONES     ", "P000000250",
                   "P000000005", "P000000100", "P000000035", "P000000200"});
    EXPECT_EQ(rw.line(), "rewrote 5");
    EXPECT_EQ(rw.wait(), 0);
  }
  ASSERT_NE(unloaded("pg/A.DAT", 1, uri_), orders[1]);
  ASSERT_EQ(kv("create {D}/pg/B.DAT --record-length 8 --key 0:8").exit, 0);

  // LOG.SEQ is a plain file of the backup until its record length is
  // named: left alone, and said so.
  r = kv("restore {D}/bk {D}/pg");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "LOG.SEQ          not copied: not a data file"))
      << r.out;
  r = kv("restore {D}/bk {D}/pg --sequential LOG.SEQ:40");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(has(r.out, "restored 3 files of " + path("bk"))) << r.out;
  EXPECT_EQ(every_order("pg/A.DAT", uri_), orders);
  EXPECT_EQ(kv("info {D}/pg/B.DAT").exit, 0);
  r = kv("copy {D}/pg {D}/back --to-storage lmdb");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(slurp(path("back/LOG.SEQ")), log_);
  EXPECT_EQ(slurp(path("back/CUSTOMER.DAT")), customer_);
}

// A backup reads each file from a snapshot of its own, so a program that
// has a file open for writing does not stop it (a copy it does); a
// restore is refused, changing nothing, while a program has a file it
// would replace open; --consistent is refused on a server, naming the
// server's own tool.
TEST_F(BackupOnAServer, OpenFilesAndConsistency) {
  Result r = kv("backup {D}/pg {D}/bk");
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string key1 = unloaded("pg/A.DAT", 1, uri_);
  {
    Background writer(KALVOIO_TOOL, {"lock", path("pg/A.DAT"), "P000000007"});
    ASSERT_EQ(writer.line(), "locked");
    r = kv("backup {D}/pg {D}/bk");
    EXPECT_EQ(r.exit, 0) << r.err;
    r = kv("copy {D}/pg {D}/dst --to-storage lmdb");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.err, "is open for writing")) << r.err;

    r = kv("restore {D}/bk {D}/pg");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.err, path("pg/A.DAT") + " is open in another program"))
        << r.err;
    EXPECT_TRUE(has(r.err, "nothing was changed")) << r.err;
  }
  EXPECT_EQ(unloaded("pg/A.DAT", 1, uri_), key1);
  r = kv("restore {D}/bk {D}/pg");
  EXPECT_EQ(r.exit, 0) << r.err;

  r = kv("backup {D}/pg {D}/bk2 --consistent");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "pg_dump")) << r.err;
  EXPECT_FALSE(fs::exists(path("bk2")));
}

// A restore that fails part-way says what it left: the files before the
// failing one restored, the failing one (here a sound file of the local
// disk whose places have grown beyond the 40 bits the server numbers them
// in: its import is refused whole) and those after it as they were.
TEST_F(BackupOnAServer, ARestoreThatFailsPartWaySaysWhatItLeft) {
  ASSERT_EQ(kv("backup {D}/pg {D}/bk").exit, 0);
  ASSERT_EQ(
      kv("create {D}/bk/B.DAT " + std::string(kDef) + " --storage lmdb").exit,
      0);
  spit(path("in"), records_of(written_));
  ASSERT_EQ(kv("load {D}/bk/B.DAT {D}/in --storage lmdb").exit, 0);
  {  // The file's sequence far on, then one record given a place from it.
    MDB_env* env;
    ASSERT_EQ(mdb_env_create(&env), 0);
    mdb_env_set_maxdbs(env, layout::kMaxDatabases);
    ASSERT_EQ(mdb_env_open(env, path("bk/B.DAT").c_str(), MDB_NOSUBDIR, 0644),
              0);
    MDB_txn* txn;
    MDB_dbi meta;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, layout::kMetaDb, 0, &meta), 0);
    uint64_t far = uint64_t{1} << 41;
    MDB_val k{layout::kMetaSeqKeyLength,
              const_cast<char*>(layout::kMetaSeqKey)};
    MDB_val v{8, &far};
    ASSERT_EQ(mdb_put(txn, meta, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
    Background rw(TOOL_REWRITER,
                  {path("bk/B.DAT"), "10", "JONES     ", "P000000007"},
                  {"KALVOIO_STORAGE=lmdb"});
    EXPECT_EQ(rw.line(), "rewrote 1");
    EXPECT_EQ(rw.wait(), 0);
  }
  ASSERT_EQ(kv("verify {D}/bk --storage lmdb").exit, 0);
  {
    Background rw(TOOL_REWRITER,
                  {path("pg/A.DAT"), "10", "JONES     ", "P000000250"});
    EXPECT_EQ(rw.line(), "rewrote 1");
    EXPECT_EQ(rw.wait(), 0);
  }
  const std::string changed = unloaded("pg/A.DAT", 0, uri_);
  Result r = kv("restore {D}/bk {D}/pg");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, path("pg/B.DAT") + ": write: ")) << r.err;
  EXPECT_TRUE(has(r.err, "beyond what that storage numbers")) << r.err;
  EXPECT_TRUE(has(r.err, "; 1 file restored, " + path("pg/B.DAT") +
                             " left empty or part-written, the others as "
                             "they were"))
      << r.err;
  EXPECT_EQ(unloaded("pg/A.DAT", 0, uri_), unloaded("bk/A.DAT", 0, "lmdb"));
  EXPECT_NE(unloaded("pg/A.DAT", 0, uri_), changed);
  // Nothing of B.DAT's records is there: its import is one change.
  EXPECT_EQ(unloaded("pg/B.DAT", 0, uri_), "");
}

// A record whose alternate key entry does not hold the record's value (made
// with SQL, as a fault of the server's tables would be) makes verify fail,
// and a backup refuses to put such a copy in place.
TEST_F(BackupOnAServer, VerifyFindsAFaultOfTheServersTables) {
  ASSERT_EQ(kv("backup {D}/pg {D}/bk").exit, 0);
  const std::string before = slurp(path("bk/A.DAT"));
  // Key 2 (unique, 8 bytes at 20) of one record: another value.
  psql("pg/A.DAT",
       "SELECT number AS n FROM kalvoio.catalog WHERE path = :'p' \\gset\n"
       "UPDATE kalvoio.f:n SET a2 = 'zzzzzzzz'::bytea "
       "WHERE k0 = 'P000000042'::bytea;\n");
  Result r = kv("verify {D}/pg");
  EXPECT_EQ(r.exit, 1) << r.out;
  EXPECT_TRUE(has(r.out,
                  "fault: key 2: record without its alternate key "
                  "entry"))
      << r.out;
  EXPECT_TRUE(has(r.out, "not sound (1 of 3 files have faults)")) << r.out;
  r = kv("verify {D}/pg --format json");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.out, "\"sound\":false")) << r.out;
  // The backup finds the record that disagrees with its key entry.
  r = kv("backup {D}/pg {D}/bk");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "a record does not agree with its key entries"))
      << r.err;
  EXPECT_TRUE(has(r.err, "nothing in " + path("bk") + " was changed")) << r.err;
  EXPECT_EQ(slurp(path("bk/A.DAT")), before);
}

// Programs writing while the backup runs: the backup holds one committed
// state of the file, the one after some number of their changes and
// before the rest, never a mix. The changes are steps one after the other,
// each a program of its own, from before the backup starts until it ends:
// a load of a few new records in one transaction, or a rewrite of one
// record to the name MOVED (a new place among the MOVED duplicates). A
// backup that read its parts at different moments (its passes over the
// file, or one pass from one window of records to the next) would hold
// part of a load, a later step without an earlier one, or a count that
// disagrees with its records; the file is large enough for its reads to
// take many round trips while the steps go on.
TEST_F(BackupOnAServer, WritersMeanwhileGiveOneCommittedState) {
  // The even ids from 300 on, in prime-key order; the new records take the
  // odd ids among them in a scrambled order, so that every load's records
  // lie all over the file, as do the records moved.
  const int kBase = 2000, kPerLoad = 4, kMaxSteps = 1200;
  std::vector<int> base;
  for (int j = 0; j < kBase; ++j) base.push_back(300 + 2 * j);
  spit(path("in"), records_of(base));
  ASSERT_EQ(kv("load {D}/pg/A.DAT {D}/in").exit, 0);
  const uint64_t before = 300 + kBase;
  const std::vector<int> spread = scrambled(kBase);
  auto key = [](int id) { return record(id).substr(0, 10); };
  auto moved = [](int id) {
    return record(id, "MOVED", "rec " + std::to_string(id));
  };

  // Each step: the records it changes, as they were and as it leaves them
  // ("" for none).
  struct Step {
    std::vector<std::string> was, now;
  };
  std::vector<Step> steps;
  int loads = 0, rewrites = 0;
  auto take_step = [&]() {
    Step s;
    if (steps.size() % 2 == 0) {
      std::string in;
      for (int i = 0; i < kPerLoad; ++i) {
        const int n = loads * kPerLoad + i;
        s.was.push_back("");
        s.now.push_back(
            record(301 + 2 * spread[n], "NEW", "seq " + std::to_string(n)));
        in += s.now.back();
      }
      spit(path("step"), in);
      Result r =
          kv("load {D}/pg/A.DAT {D}/step --batch " + std::to_string(kPerLoad));
      EXPECT_EQ(r.exit, 0) << r.err;
      ++loads;
    } else {
      const int id = base[spread[kBase - 1 - rewrites]];
      s.was.push_back(record(id));
      s.now.push_back(moved(id));
      Result r =
          run({TOOL_REWRITER, path("pg/A.DAT"), "10", "MOVED     ", key(id)});
      EXPECT_EQ(r.out, "rewrote 1\n") << r.err;
      ++rewrites;
    }
    steps.push_back(s);
  };

  // A few steps before the backup starts, the others while it runs.
  for (int i = 0; i < 6; ++i) take_step();
  const size_t first = steps.size();
  int exit = -1;
  std::string out;
  {
    Background backup(KALVOIO_TOOL, {"backup", path("pg"), path("bk"),
                                     "--sequential", "LOG.SEQ:40"});
    while (!backup.ended(&exit) && steps.size() < kMaxSteps && !HasFailure())
      take_step();
    if (backup.pid() > 0) exit = backup.wait();
    for (std::string l; !(l = backup.line()).empty();) out += l + "\n";
  }
  ASSERT_EQ(exit, 0);
  EXPECT_TRUE(has(out, "backed up 3 files of " + path("pg"))) << out;
  Result r = kv("verify {D}/bk --storage lmdb --sequential LOG.SEQ:40");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_TRUE(has(r.out, "sound (3 files)")) << r.out;

  // Where each step's records stand in the backup: 'y' all of them as the
  // step left them, 'n' all as they were before it, '?' otherwise.
  const std::string all = unloaded("bk/A.DAT", 0, "lmdb");
  std::map<std::string, std::string> held;
  for (size_t i = 0; i + 40 <= all.size(); i += 40)
    held[all.substr(i, 10)] = all.substr(i, 40);
  std::string seen;
  for (const Step& s : steps) {
    size_t now = 0, was = 0;
    for (size_t i = 0; i < s.now.size(); ++i) {
      auto it = held.find(s.now[i].substr(0, 10));
      const std::string r = it == held.end() ? "" : it->second;
      now += r == s.now[i];
      was += r == s.was[i];
    }
    seen += now == s.now.size() ? 'y' : was == s.was.size() ? 'n' : '?';
  }
  const size_t k = seen.find_first_not_of('y');
  ASSERT_NE(k, std::string::npos) << "every step is in the backup: " << seen;
  EXPECT_EQ(seen, std::string(k, 'y') + std::string(seen.size() - k, 'n'));
  // The backup began after the first steps and ended before the last.
  EXPECT_GE(k, first) << seen;
  EXPECT_LT(k, steps.size()) << seen;

  // Its count: that of the steps it holds, between the file's before the
  // program wrote and after.
  const uint64_t count = all.size() / 40;
  EXPECT_EQ(count, before + kPerLoad * ((k + 1) / 2));
  EXPECT_GE(count, before);
  const uint64_t after = before + kPerLoad * loads;
  EXPECT_LE(count, after);
  EXPECT_EQ(unloaded("pg/A.DAT", 0, uri_).size() / 40, after);
  // The moved records in the order of their rewrites among the MOVEDs.
  std::string moved_in_order;
  for (size_t i = 1; i < k; i += 2)
    moved_in_order += steps[i].now[0].substr(0, 10) + " ";
  std::string key1;
  const std::string by_name = unloaded("bk/A.DAT", 1, "lmdb");
  for (size_t i = 0; i + 40 <= by_name.size(); i += 40)
    if (by_name.compare(i + 10, 10, "MOVED     ") == 0)
      key1 += by_name.substr(i, 10) + " ";
  EXPECT_EQ(key1, moved_in_order);
}

// ------------------------------------------------------------------ call

TEST_F(ToolTest, CallMakesOneCallOfAnEntry) {
  ASSERT_EQ(kv("create {D}/INSCOMP.DAT --record-length 224 --key 0:4").exit, 0);
  std::string in;
  for (const char* k : {"A001", "B002", "C003"}) {
    std::string r(224, ' ');
    std::memcpy(r.data(), k, 4);
    std::memcpy(r.data() + 4, "company", 7);
    in += r;
  }
  spit(path("IN"), in);
  ASSERT_EQ(kv("load {D}/INSCOMP.DAT {D}/IN").exit, 0);
  std::string file_path = path("INSCOMP.DAT");
  file_path.resize(24, ' ');

  Result r = kv("call INSCIO 30 --dir {D} --record B002");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            "return code:  000\n"
            "file status:  \"00\"\n"
            "status ext:   \"   \"\n"
            "file path:    \"" +
                file_path +
                "\"\n"
                "open state:   547 I\n"
                "record:       \"B002company\"\n");
  r = kv("call INSCIO 30 --dir {D}/ --record Z999");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.out, "return code:  004\nfile status:  \"23\"\n")) << r.out;

  {
    Background lock(KALVOIO_TOOL, {"lock", path("INSCOMP.DAT"), "A001"});
    ASSERT_EQ(lock.line(), "locked");
    r = kv("call INSCIO 30 --dir {D} --record A001");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.out,
                    "return code:  019\n"
                    "file status:  \"9/\"\n"
                    "status ext:   \"068\"\n"))
        << r.out;
    EXPECT_FALSE(has(r.err, "waiting")) << r.err;  // INSCIO's "30" waits not
  }
  {
    // ERRIO's "30" waits for a locked record, and says so first.
    ASSERT_EQ(kv("create {D}/ERRORS.DAT --record-length 58 --key 0:3").exit, 0);
    spit(path("IN"), "E01" + std::string(55, 'm'));
    ASSERT_EQ(kv("load {D}/ERRORS.DAT {D}/IN").exit, 0);
    Background lock(KALVOIO_TOOL, {"lock", path("ERRORS.DAT"), "E01"});
    ASSERT_EQ(lock.line(), "locked");
    r = kv("call ERRIO 30 --dir {D} --record E01",
           {"KALVOIO_LOCK_WAIT_MS=200"});
    EXPECT_EQ(r.err,
              "kalvoio call: the record is locked by another open; waiting\n");
    EXPECT_TRUE(has(r.out, "return code:  019\n")) << r.out;
    lock.close_stdin();
    EXPECT_EQ(lock.wait(), 0);
    r = kv("call ERRIO 30 --dir {D} --record E01");
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(r.err, "");
  }

  r = kv("call NOSUCHIO 30 --dir {D}");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "'NOSUCHIO' is not an entry of the library")) << r.err;
  r = kv("call kalvoio_cancel 30 --dir {D}");
  EXPECT_EQ(r.exit, 1);
  r = kv("call INSCIO 30 --dir {D}", {"KALVOIO_LIBRARY=" + path("none.so")});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(has(r.err, "cannot load the library")) << r.err;
}

}  // namespace
