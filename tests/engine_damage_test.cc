// Bad input and damage: paths that name no file of this engine, files
// without permission, foreign files, truncated and damaged engine files.
// Each gives a status and leaves the file exactly as it was.
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/file.h"
#include "engine/lmdb/layout.h"
#include "tests/engine_test_util.h"
#include "tests/support/process.h"

namespace kalvoio::engine_test {
namespace {

namespace layout = engine::layout;

constexpr int kRecords = 3000;

std::string prime_of(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "K%05d", i);
  return b;
}

// An engine file large enough to span many pages.
void make_engine_file(const PathArea& area) {
  FileDef d = indexed_def(area);
  File f;
  ASSERT_EQ(f.open(d, OpenMode::kOutput), kOk);
  for (int i = 0; i < kRecords; ++i) {
    char alt[9], uniq[5];
    std::snprintf(alt, sizeof alt, "A%02d", i % 30);
    std::snprintf(uniq, sizeof uniq, "%04d", i);
    ASSERT_TRUE(f.write(Rec(prime_of(i).c_str(), alt, uniq, "body").b).ok());
  }
  ASSERT_EQ(f.close(), kOk);
}

// An LMDB file of some other program, made with the storage's own calls:
// records in a named database, or in the main database under a name this
// engine uses for a database of its own.
void make_foreign_lmdb(const std::string& path, bool named) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 4);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0664), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi;
  ASSERT_EQ(mdb_dbi_open(txn, named ? "orders" : nullptr,
                         named ? MDB_CREATE : 0, &dbi),
            0);
  for (const char* k : {layout::kMetaDb, layout::kKeyDbNames[0], "order-1"}) {
    MDB_val key{std::strlen(k), const_cast<char*>(k)};
    MDB_val v{5, const_cast<char*>("value")};
    ASSERT_EQ(mdb_put(txn, dbi, &key, &v, 0), 0);
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
  std::filesystem::remove(path + "-lock");
}

// A copy of an engine file made in this process as a new file (a new
// inode, as another process would first meet it), cut or overwritten.
void make_copy(const std::string& path, size_t keep,
               const std::string& overwrite = "", size_t at = 0) {
  ScratchDir src;
  PathArea area(src.file("SRC.DAT"));
  make_engine_file(area);
  std::string bytes = read_bytes(src.file("SRC.DAT"));
  ASSERT_GT(bytes.size(), keep);
  if (keep) bytes.resize(keep);
  if (!overwrite.empty()) bytes.replace(at, overwrite.size(), overwrite);
  write_bytes(path, bytes);
}

// A copy of an engine file at `path` in which `change(bytes, at)` has
// changed every copy of record `i`'s leaf entry in the prime key (entry
// header: data size 24 + 40, key size 6; then the key): the live page and
// any older page versions that the storage keeps for reuse. The number of
// copies changed.
size_t make_copy_changing_entry(const std::string& path, int i,
                                void (*change)(std::string& bytes, size_t at)) {
  ScratchDir src;
  make_engine_file(PathArea(src.file("SRC.DAT")));
  std::string bytes = read_bytes(src.file("SRC.DAT"));
  const std::string entry =
      std::string("\x40\x00\x00\x00\x00\x00\x06\x00", 8) + prime_of(i);
  size_t copies = 0;
  for (size_t at = bytes.find(entry); at != std::string::npos;
       at = bytes.find(entry, at + 1), ++copies)
    change(bytes, at);
  write_bytes(path, bytes);
  return copies;
}

size_t engine_file_size() {
  ScratchDir d;
  make_engine_file(PathArea(d.file("X.DAT")));
  return std::filesystem::file_size(d.file("X.DAT"));
}

struct BadCase {
  const char* name;
  void (*make)(const std::string& path);
  const char* want_input;
  const char* want_input_output;
  const char* want_output;
  const char* want_view;  // the record-sequential view, for input
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

const BadCase kBadCases[] = {
    {"Directory",
     [](const std::string& p) { std::filesystem::create_directory(p); }, "30",
     "30", "30", "30"},
    {"RandomBytes",
     [](const std::string& p) { write_bytes(p, random_bytes(20000, 7)); },
     "9/071", "9/071", "9/071", "00"},
    {"EmptyFile", [](const std::string& p) { write_bytes(p, ""); }, "9/071",
     "9/071", nullptr, "00"},
    {"ForeignLmdbNamedDatabase",
     [](const std::string& p) { make_foreign_lmdb(p, true); }, "9/071", "9/071",
     "9/071", "9/071"},
    {"ForeignLmdbMainDatabase",
     [](const std::string& p) { make_foreign_lmdb(p, false); }, "9/071",
     "9/071", "9/071", "9/071"},
    {"TruncatedToHalf",
     [](const std::string& p) { make_copy(p, engine_file_size() / 2); },
     "9/072", "9/072", "9/072", "9/072"},
    {"TruncatedToMetaPages", [](const std::string& p) { make_copy(p, 8192); },
     "9/072", "9/072", "9/072", "9/072"},
    // Too short for the storage to tell whose file it is.
    {"TruncatedInsideFirstPage",
     [](const std::string& p) { make_copy(p, 100); }, "9/071", "9/071", "9/071",
     "9/071"},
    {"FirstMetaPageOverwritten",
     [](const std::string& p) { make_copy(p, 0, random_bytes(4096, 3), 0); },
     "9/071", "9/071", "9/071", "00"},
    {"SecondMetaPageOverwritten",
     [](const std::string& p) { make_copy(p, 0, random_bytes(4096, 3), 4096); },
     "9/071", "9/071", "9/071", "9/071"},
};

// "23", or "9/071" for a class-9 status with its error number.
Status want_status(const char* w) {
  if (w[0] == '9' && w[1] == '/')
    return Status::class9(static_cast<uint8_t>(std::atoi(w + 2)));
  return st(w);
}

class BadFileTable : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadFileTable, EveryOpenGivesStatusAndChangesNothing) {
  const BadCase& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("BAD.DAT");
  c.make(path);
  if (HasFatalFailure()) return;
  const bool is_dir = std::filesystem::is_directory(path);
  const std::string before = is_dir ? "" : read_bytes(path);
  PathArea area(path);
  struct {
    OpenMode mode;
    const char* want;
  } opens[] = {{OpenMode::kInput, c.want_input},
               {OpenMode::kInputOutput, c.want_input_output},
               {OpenMode::kOutput, c.want_output}};
  for (const auto& o : opens) {
    if (!o.want) continue;
    SCOPED_TRACE(static_cast<int>(o.mode));
    File f;
    EXPECT_EQ(f.open(indexed_def(area), o.mode), want_status(o.want));
    EXPECT_FALSE(f.is_open());
    if (is_dir) {
      EXPECT_TRUE(std::filesystem::is_empty(path));
    } else {
      EXPECT_EQ(read_bytes(path), before) << "the file was changed";
    }
  }
  // The record-sequential view reads an indexed file only; a file that is
  // no storage file at all it reads as a plain file.
  File v;
  EXPECT_EQ(v.open(sequential_def(area, 10), OpenMode::kInput),
            want_status(c.want_view));
  v.close();
  if (!is_dir) {
    EXPECT_EQ(read_bytes(path), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, BadFileTable, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return info.param.name; });

#ifndef _WIN32
// Runs this test program again as the unprivileged user nobody (through
// setpriv), with only the test `name`, and returns what it printed; *code
// gets its exit status (-1 when it could not be started or did not exit).
std::string run_as_nobody(const std::string& name, int* code) {
  *code = -1;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "cannot find this program";
  self[n] = '\0';
  int status = -1;
  std::string failure;
  std::string text = kalvoio::test_support::run_reading_output(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
       self, "--gtest_filter=" + name},
      {}, true, &status, &failure);
  if (status == -1) return "cannot start setpriv: " + failure;
  if (WIFEXITED(status)) *code = WEXITSTATUS(status);
  return text;
}
#endif

TEST(BadFile, NoReadPermission) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no POSIX permission bits";
#else
  if (geteuid() == 0) {
    // Permissions do not bind root: the test runs again as nobody, which
    // they do bind, and must pass there rather than be skipped.
    int code = -1;
    std::string out = run_as_nobody("BadFile.NoReadPermission", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
    EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
    return;
  }
  ScratchDir dir;
  const std::string path = dir.file("LOCKED.DAT");
  PathArea area(path);
  make_engine_file(area);
  const std::string before = read_bytes(path);
  ASSERT_EQ(chmod(path.c_str(), 0200), 0);
  for (OpenMode m :
       {OpenMode::kInput, OpenMode::kInputOutput, OpenMode::kOutput}) {
    File f;
    EXPECT_EQ(f.open(indexed_def(area), m), st("37"));
  }
  File v;
  EXPECT_EQ(v.open(sequential_def(area, 10), OpenMode::kInput), st("37"));
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(read_bytes(path), before);
#endif
}

TEST(BadFile, PathAreaOfSpacesOrAMissingDirectory) {
  ScratchDir dir;
  PathArea blank("", 36);
  File f;
  EXPECT_EQ(f.open(indexed_def(blank), OpenMode::kOutput), st("35"));
  PathArea nowhere(dir.file("NO-SUCH-DIR/X.DAT"));
  EXPECT_EQ(f.open(indexed_def(nowhere), OpenMode::kInput), st("35"));
  EXPECT_FALSE(f.open(indexed_def(nowhere), OpenMode::kOutput).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.file("NO-SUCH-DIR")));
}

// A NUL before the trailing spaces would end the name the operating system
// sees early: another file, or the directory, would be opened or created.
// Every open of such a path is refused and changes nothing; NULs after
// the path end it as spaces do.
TEST(BadFile, PathAreaWithANulIsNeverOpened) {
  ScratchDir dir;
  const std::string path = dir.file("X.DAT");
  make_engine_file(PathArea(path));
  auto tree = [&] {
    std::map<std::string, std::string> t;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      t[e.path().string()] = std::to_string(
          std::hash<std::string>{}(read_bytes(e.path().string())));
    return t;
  };
  const auto before = tree();
  const std::string areas[] = {path + '\0' + "Y.DAT",
                               dir.path() + "/" + '\0' + "X.DAT", '\0' + path};
  for (const std::string& a : areas) {
    PathArea area(a);  // the whole of it, whatever the scratch dir's length
    for (bool indexed : {true, false}) {
      for (OpenMode m :
           {OpenMode::kInput, OpenMode::kInputOutput, OpenMode::kOutput}) {
        SCOPED_TRACE("NUL at " + std::to_string(a.find('\0')) +
                     (indexed ? " indexed" : " sequential") + " mode " +
                     std::to_string(static_cast<int>(m)));
        File f;
        EXPECT_EQ(
            f.open(indexed ? indexed_def(area) : sequential_def(area, 40), m),
            Status::class9(kErrPathCutShort));
        EXPECT_FALSE(f.is_open());
      }
    }
  }
  EXPECT_EQ(tree(), before);
  PathArea trailing(path + std::string(4, '\0'));
  File f;
  EXPECT_EQ(f.open(indexed_def(trailing), OpenMode::kInput), kOk);
  EXPECT_EQ(f.close(), kOk);
}

// A file this process had open, cut short in place afterwards (a restore
// by copying over it keeps the same file): the next open must not touch
// the missing pages through the storage's cached map.
TEST(BadFile, TruncatedInPlaceAfterAnEarlierOpen) {
  for (size_t keep : {size_t{0}, size_t{100}, size_t{8192}}) {
    SCOPED_TRACE(keep);
    ScratchDir dir;
    const std::string path = dir.file("CUT.DAT");
    PathArea area(path);
    make_engine_file(area);
    const size_t full = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, keep ? keep : full / 2);
    const std::string before = read_bytes(path);
    // A process lets go of a file with its last open, and then knows no
    // more of it than a process that meets it first: cut inside its first
    // page, it is too short to tell whose it is (the table's
    // TruncatedInsideFirstPage).
    Status want = keep == 100 ? Status::class9(kErrNotEngineFile)
                              : Status::class9(kErrDamaged);
    for (OpenMode m :
         {OpenMode::kInput, OpenMode::kInputOutput, OpenMode::kOutput}) {
      File f;
      EXPECT_EQ(f.open(indexed_def(area), m), want);
    }
    EXPECT_EQ(read_bytes(path), before);
  }
}

// Keys out of order in a page (a prime key overwritten by an earlier one):
// reading never goes round in circles. Read next meets the misplaced key
// right after the one before it and stops with 9/072. Read previous meets
// it as a smaller key; from there it either steps on to the key before it
// in the page, which is out of order and stops it with 9/072, or (when the
// read looks its place up afresh, as after a pause) is carried to the
// start of the file, the damage hiding the records between, which only a
// check of the file shows.
TEST(BadFile, KeysOutOfOrderEndReadingInsteadOfLooping) {
  ScratchDir dir;
  const std::string path = dir.file("ORDER.DAT");
  // A leaf entry of the prime key: the entry header (data size 24 + 40,
  // key size 6) and the key.
  // K01500's key overwritten by K00010's.
  ASSERT_GT(make_copy_changing_entry(path, 1500,
                                     [](std::string& bytes, size_t at) {
                                       bytes.replace(at + 8, 6, prime_of(10));
                                     }),
            0u);
  const std::string before = read_bytes(path);
  PathArea area(path);
  File f;
  ASSERT_EQ(f.open(indexed_def(area), OpenMode::kInput), kOk);
  struct End {
    Status status;
    int reads;  // up to and with the one that ends the reading
  };
  struct {
    bool forward;
    const char* from;
    std::vector<End> ends;  // what may end it
  } runs[] = {{true, "K01400", {{Status::class9(kErrDamaged), 101}}},
              {false,
               "K01600",
               {{Status::class9(kErrDamaged), 100 + 1 + 1},
                {st("10"), 100 + 1 + 10 + 1}}}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.forward ? "read next" : "read previous");
    Rec r(run.from);
    ASSERT_EQ(f.start(0, r.b), kOk);
    Status s = kOk;
    int reads = 0;
    while (s.ok() && reads < 2 * kRecords) {
      s = run.forward ? f.read_next(r.b) : f.read_previous(r.b);
      ++reads;
    }
    bool expected = false;
    for (const End& e : run.ends) expected |= s == e.status && reads == e.reads;
    EXPECT_TRUE(expected) << ::testing::PrintToString(s) << " after " << reads
                          << " reads";
  }
  // Records elsewhere are still read by key.
  Rec r(prime_of(2900).c_str());
  EXPECT_EQ(f.read(0, r.b), kOk);
  f.close();
  EXPECT_EQ(read_bytes(path), before);
}

// A zeroed leaf of the prime key: the reads that meet it give 9/072, and
// the same open goes on reading the rest of the file.
TEST(BadFile, ADamagedPageFailsOnlyTheReadsThatMeetIt) {
  ScratchDir dir;
  const std::string path = dir.file("LEAF.DAT");
  // The leaf pages holding K01500.
  ASSERT_GT(make_copy_changing_entry(path, 1500,
                                     [](std::string& bytes, size_t at) {
                                       bytes.replace(at / 4096 * 4096, 4096,
                                                     4096, '\0');
                                     }),
            0u);
  const std::string before = read_bytes(path);
  PathArea area(path);
  File f;
  ASSERT_EQ(f.open(indexed_def(area), OpenMode::kInput), kOk);
  const Status damaged = Status::class9(kErrDamaged);
  Rec r(prime_of(1500).c_str());
  EXPECT_EQ(f.read(0, r.b), damaged);
  Rec early(prime_of(10).c_str());
  EXPECT_EQ(f.read(0, early.b), kOk);
  EXPECT_EQ(early.prime(), prime_of(10));
  // Read next from before the damaged leaf meets it and stops there.
  Rec from(prime_of(1400).c_str());
  ASSERT_EQ(f.start(0, from.b), kOk);
  Status s = kOk;
  int reads = 0;
  while (s.ok() && reads < kRecords) s = f.read_next(from.b), ++reads;
  EXPECT_EQ(s, damaged);
  EXPECT_LE(reads, 101);
  // Beyond it, browsing works again.
  Rec late(prime_of(2900).c_str());
  ASSERT_EQ(f.start(0, late.b), kOk);
  EXPECT_EQ(f.read_next(late.b), kOk);
  EXPECT_EQ(late.prime(), prime_of(2900));
  f.close();
  EXPECT_EQ(read_bytes(path), before);
}

// Pages overwritten one at a time, every page of the file but the two
// meta pages in turn, in several ways. A helper process reads the damaged
// copy through every key, by key and through its view, changes it, reads
// it again and opens it for output; whatever the damage, each operation ends in
// a status (damage as 9/072), no process crashes or goes round in circles, and
// reading changes nothing.
constexpr size_t kPage = 4096;  // the storage's page size on these systems

struct PageDamage {
  const char* name;
  void (*apply)(std::string& page, unsigned seed);
};

void PrintTo(const PageDamage& d, std::ostream* os) { *os << d.name; }

const PageDamage kPageDamage[] = {
    {"Zeroed", [](std::string& p, unsigned) { p.assign(kPage, '\0'); }},
    {"AllOnes", [](std::string& p, unsigned) { p.assign(kPage, '\xff'); }},
    {"RandomBytes",
     [](std::string& p, unsigned seed) { p = random_bytes(kPage, seed); }},
    // One sector inside the page, its header left whole: entries whose
    // places and sizes point anywhere.
    {"RandomSector",
     [](std::string& p, unsigned seed) {
       p.replace(512, 512, random_bytes(512, seed));
     }},
    {"EntryOffsetsOutOfPage",
     [](std::string& p, unsigned) {
       for (size_t at = 16; at < 48; at += 2) p.replace(at, 2, "\xf0\xff", 2);
     }},
    // A branch page marked as a leaf and a leaf as a branch (the header's
    // kind bits, at byte 10).
    {"KindSwapped",
     [](std::string& p, unsigned) {
       if (p[10] & 3) p[10] ^= 3;
     }},
};

// What the helper reported of one file.
struct FileRun {
  bool done = false;
  bool looped = false;
  std::set<std::string> seen;
};

// Runs the helper over `paths`; false (with the output) when the helper did
// not end normally. A file the helper did not finish has done == false.
bool run_reader(const char* what, const std::vector<std::string>& paths,
                std::map<std::string, FileRun>* runs, std::string* output) {
  std::string cmd = std::string(ENGINE_DAMAGE_READER_PATH) + " " + what;
  for (const std::string& p : paths) cmd += " " + p;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char line[512];
  FileRun* at = nullptr;
  while (std::fgets(line, sizeof line, p)) {
    *output += line;
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (l.rfind("file ", 0) == 0) {
      at = &(*runs)[l.substr(5)];
    } else if (at && l.rfind("seen", 0) == 0) {
      std::istringstream in(l.substr(4));
      for (std::string x; in >> x;) at->seen.insert(x);
    } else if (at && l == "loop") {
      at->looped = true;
    } else if (at && l == "done") {
      at->done = true;
    }
  }
  return pclose(p) == 0;
}

class DamagedPageSweep : public ::testing::TestWithParam<PageDamage> {};

TEST_P(DamagedPageSweep, EveryOperationEndsInAStatus) {
  // The helper changes the copies without waiting for the disk.
  setenv("KALVOIO_SYNC", "off", 1);
  ScratchDir src;
  make_engine_file(PathArea(src.file("SRC.DAT")));
  const std::string pristine = read_bytes(src.file("SRC.DAT"));
  // The pages in use end where the file's zero-filled tail begins.
  size_t pages = pristine.size() / kPage;
  while (pages > 2 && pristine.find_first_not_of('\0', (pages - 1) * kPage) ==
                          std::string::npos)
    --pages;
  ASSERT_GT(pages, 20u) << "the file should span many pages";

  ScratchDir dir;
  std::vector<std::string> paths;
  std::map<std::string, std::string> made;  // path -> its bytes
  for (size_t pg = 2; pg < pages; ++pg) {
    std::string page = pristine.substr(pg * kPage, kPage);
    GetParam().apply(page, static_cast<unsigned>(pg));
    if (page == pristine.substr(pg * kPage, kPage)) continue;
    std::string bytes = pristine;
    bytes.replace(pg * kPage, kPage, page);
    paths.push_back(dir.file("P" + std::to_string(pg) + ".DAT"));
    write_bytes(paths.back(), bytes);
    made[paths.back()] = bytes;
  }
  ASSERT_FALSE(paths.empty());

  // 9/071 where the damage hides the databases that make the file one of
  // this engine's, "39" where it changes the stored definition, "23" and
  // "46" where it hides records.
  const std::set<std::string> allowed_reading = {"00", "02", "10",    "23",
                                                 "39", "46", "9/071", "9/072"};
  const std::set<std::string> allowed_changing = {"00", "02",    "22",   "23",
                                                  "39", "9/071", "9/072"};
  const std::set<std::string> allowed_replacing = {"00", "39", "9/071",
                                                   "9/072"};
  struct {
    const char* what;
    const std::set<std::string>& allowed;
  } phases[] = {{"read", allowed_reading},
                {"write", allowed_changing},
                // what the changes left is read again without harm
                {"read", allowed_reading},
                // and emptied by an open for output, or refused
                {"output", allowed_replacing}};
  int damage_reported = 0;
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.what);
    std::map<std::string, FileRun> runs;
    std::string output;
    EXPECT_TRUE(run_reader(phase.what, paths, &runs, &output))
        << "the helper did not end normally:\n"
        << output.substr(output.size() > 2000 ? output.size() - 2000 : 0);
    for (const std::string& path : paths) {
      const FileRun& r = runs[path];
      EXPECT_TRUE(r.done) << path;
      EXPECT_FALSE(r.looped) << path;
      for (const std::string& x : r.seen)
        EXPECT_TRUE(phase.allowed.count(x)) << x << " in " << path;
      damage_reported += r.seen.count("9/072") > 0;
      if (&phase == &phases[0]) {
        EXPECT_EQ(read_bytes(path), made[path]) << "reading changed " << path;
      }
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(damage_reported, 0) << "no damage was ever reported";
}

INSTANTIATE_TEST_SUITE_P(Engine, DamagedPageSweep,
                         ::testing::ValuesIn(kPageDamage),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kalvoio::engine_test
