// The locked-rewrite phase of the claim-file workload alone, on a file
// built once: what one rewrite costs and what it makes the kernel do, at
// record counts where the file no longer fits the kernel's dirty limits.
//
//   rewrite_pace build claimio|lmdb N KEYFILE DATADIR/
//     writes the N records as compare_direct's write phase does (through
//     CLAIMIO, or on bare LMDB: BARE.DAT with its k0 and k1 databases)
//   rewrite_pace rewrite claimio|lmdb N KEYFILE DATADIR/ [COUNT]
//     on that file: writes back what is dirty (fdatasync), reads every
//     record once in key order (as the comparison's earlier phases leave the
//     map touched), then times COUNT locked rewrites (default N) of the
//     first COUNT keys, as compare_direct's rewrite phase does
// With COMPARE_WRITEMAP=0 bare LMDB's map is not written in place: the
// commit writes the changed pages (compare_direct's setting of that name).
//
// The rewrite prints "name value" lines:
//   rewrite-us       µs per rewrite
//   stall-share      the share of the time spent in rewrites of 100 µs or
//                    more (a writer held back by the kernel's writeback
//                    sleeps for milliseconds)
//   stalls-per-1e6   rewrites of 100 µs or more per million
//   write-kib        /proc/self/io write_bytes per rewrite: the pages this
//                    process dirtied, counted when a clean page becomes dirty
//   dirtied-pages, written-pages, pgpgout-kib
//                    /proc/vmstat nr_dirtied, nr_written, pgpgout per
//                    rewrite (the whole machine's: other work counts too)
//   dirty-mib-end    nr_dirty + nr_writeback at the end (machine-wide)
//   minflt, majflt   page faults per rewrite (getrusage)
//   user-us, sys-us  user and kernel CPU time per rewrite
//   vcsw, ivcsw      voluntary and involuntary context switches per rewrite
//   depth-k0, depth-k1, leaves-k0, branches-k0, leaves-k1
//                    the trees (mdb_stat), after the run
//   last-pgno-before, last-pgno-after, file-pages
//                    the last page in use (mdb_env_info) before and after the
//                    timed rewrites, and the file's length in pages: page
//                    reuse works when the last page does not move
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bare_lmdb.h"
#include "claim_keys.h"

namespace {

using claim_keys::Claimio;
using claim_keys::Key;
using claim_keys::now_us;

int errors = 0;

// "name value" lines of a /proc file such as /proc/vmstat or
// /proc/self/io ("name: value").
std::map<std::string, int64_t> proc_counters(const char* path) {
  std::map<std::string, int64_t> out;
  std::ifstream in(path);
  std::string name;
  int64_t value;
  while (in >> name >> value) {
    if (!name.empty() && name.back() == ':') name.pop_back();
    out[name] = value;
  }
  return out;
}

struct Counters {
  std::map<std::string, int64_t> vm, io;
  rusage ru;
  void take() {
    vm = proc_counters("/proc/vmstat");
    io = proc_counters("/proc/self/io");
    getrusage(RUSAGE_SELF, &ru);
  }
};

double tv_us(const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; }

// The storage of the environment at `path` as LMDB sees it: read-only and
// without the lock file, while no other open has the file.
struct TreeStat {
  MDB_stat k0{}, k1{};
  size_t last_pgno = 0;
  unsigned psize = 4096;
};

TreeStat tree_stat(MDB_env* env) {
  TreeStat s;
  MDB_envinfo info;
  CHECK(mdb_env_info(env, &info));
  s.last_pgno = info.me_last_pgno;
  MDB_txn* t;
  CHECK(mdb_txn_begin(env, nullptr, MDB_RDONLY, &t));
  MDB_dbi k0, k1;
  int rc = mdb_dbi_open(t, "k0", 0, &k0);
  if (rc == 0) rc = mdb_dbi_open(t, "k1", 0, &k1);
  if (rc != 0) {
    std::fprintf(stderr, "the trees: %s\n", mdb_strerror(rc));
    std::exit(1);
  }
  CHECK(mdb_stat(t, k0, &s.k0));
  CHECK(mdb_stat(t, k1, &s.k1));
  s.psize = s.k0.ms_psize;
  mdb_txn_abort(t);
  return s;
}

TreeStat tree_stat(const std::string& path) {
  MDB_env* env;
  CHECK(mdb_env_create(&env));
  mdb_env_set_maxdbs(env, 16);
  CHECK(mdb_env_open(env, path.c_str(),
                     MDB_NOSUBDIR | MDB_RDONLY | MDB_NOLOCK | MDB_NOTLS, 0));
  TreeStat s = tree_stat(env);
  mdb_env_close(env);
  return s;
}

// The data file of a directory the build wrote: BARE.DAT for bare LMDB,
// the one other file (without "-lock") for CLAIMIO.
std::string data_file(const std::string& dir, bool bare) {
  if (bare) return dir + "BARE.DAT";
  std::string cmd = "ls -S '" + dir + "' | grep -v -e -lock -e BARE.DAT";
  FILE* p = popen(cmd.c_str(), "r");
  char line[256] = {};
  if (!p || !std::fgets(line, sizeof line, p)) {
    std::fprintf(stderr, "no data file in %s\n", dir.c_str());
    std::exit(2);
  }
  pclose(p);
  line[std::strcspn(line, "\n")] = 0;
  return dir + line;
}

// Writes back whatever of the file is still dirty, so that a timed run
// does not inherit the build's or the last run's writeback.
void write_back(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0 || fdatasync(fd) != 0) {
    std::perror(path.c_str());
    std::exit(2);
  }
  close(fd);
}

size_t file_pages(const std::string& path, unsigned psize) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size / psize : 0;
}

// The timing of the rewrites one by one: the total and the part in stalls.
struct Pace {
  double total = 0, stalled = 0;
  size_t stalls = 0;
  void add(double us) {
    total += us;
    if (us >= 100) {
      stalled += us;
      ++stalls;
    }
  }
};

void report(const Pace& p, size_t count, const Counters& a, const Counters& b,
            const TreeStat& before, const TreeStat& after, size_t pages) {
  const double n = static_cast<double>(count);
  auto vm = [&](const char* k) { return (b.vm.at(k) - a.vm.at(k)) / n; };
  std::printf("rewrite-us %.3f\n", p.total / n);
  std::printf("stall-share %.4f\n", p.total > 0 ? p.stalled / p.total : 0);
  std::printf("stalls-per-1e6 %.1f\n", p.stalls * 1e6 / n);
  std::printf("write-kib %.2f\n",
              (b.io.at("write_bytes") - a.io.at("write_bytes")) / 1024.0 / n);
  std::printf("dirtied-pages %.3f\n", vm("nr_dirtied"));
  std::printf("written-pages %.3f\n", vm("nr_written"));
  std::printf("pgpgout-kib %.2f\n", vm("pgpgout"));
  std::printf(
      "dirty-mib-end %.1f\n",
      (b.vm.at("nr_dirty") + b.vm.at("nr_writeback")) * 4096.0 / (1 << 20));
  std::printf("minflt %.3f\n", (b.ru.ru_minflt - a.ru.ru_minflt) / n);
  std::printf("majflt %.4f\n", (b.ru.ru_majflt - a.ru.ru_majflt) / n);
  std::printf("user-us %.3f\n",
              (tv_us(b.ru.ru_utime) - tv_us(a.ru.ru_utime)) / n);
  std::printf("sys-us %.3f\n",
              (tv_us(b.ru.ru_stime) - tv_us(a.ru.ru_stime)) / n);
  std::printf("vcsw %.4f\n", (b.ru.ru_nvcsw - a.ru.ru_nvcsw) / n);
  std::printf("ivcsw %.4f\n", (b.ru.ru_nivcsw - a.ru.ru_nivcsw) / n);
  std::printf("depth-k0 %u\ndepth-k1 %u\n", after.k0.ms_depth,
              after.k1.ms_depth);
  std::printf("leaves-k0 %zu\nbranches-k0 %zu\nleaves-k1 %zu\n",
              after.k0.ms_leaf_pages, after.k0.ms_branch_pages,
              after.k1.ms_leaf_pages);
  std::printf("last-pgno-before %zu\nlast-pgno-after %zu\nfile-pages %zu\n",
              before.last_pgno, after.last_pgno, pages);
}

// ------------------------------------------------------------- CLAIMIO

// "15" makes the file anew (empty) before the open, as the build wants.
bool claimio_open(Claimio& c, bool create) {
  if (create) c.call("15");
  if (!c.call("11")) {
    std::fprintf(stderr, "open failed\n");
    return false;
  }
  return true;
}

int claimio_build(const std::vector<Key>& keys, const std::string& dir) {
  Claimio c(dir);
  if (!claimio_open(c, true)) return 1;
  for (const Key& k : keys) {
    std::memcpy(c.rec, k.key, 14);
    std::memcpy(c.rec + claim_keys::kAltAt, k.alt, 8);
    errors += !c.call("40");
  }
  c.call("90");
  return errors ? 1 : 0;
}

int claimio_rewrite(const std::vector<Key>& keys, size_t count,
                    const std::string& dir) {
  const std::string path = data_file(dir, false);
  write_back(path);
  const TreeStat before = tree_stat(path);
  Claimio c(dir);
  if (!claimio_open(c, false)) return 1;
  // A fresh open reads next from the first record.
  size_t reads = 0;
  while (c.call("31")) ++reads;
  if (reads != keys.size()) {
    std::fprintf(stderr, "read %zu records of %zu\n", reads, keys.size());
    return 1;
  }
  Counters a, b;
  Pace pace;
  a.take();
  for (size_t i = 0; i < count; ++i) {
    const double t0 = now_us();
    std::memcpy(c.rec, keys[i].key, 14);
    std::memcpy(c.rec + claim_keys::kAltAt, keys[i].alt, 8);
    c.rec[14] = 'y';
    errors += !c.call("50");
    pace.add(now_us() - t0);
  }
  b.take();
  c.call("90");
  const TreeStat after = tree_stat(path);
  report(pace, count, a, b, before, after, file_pages(path, after.psize));
  return errors ? 1 : 0;
}

// ------------------------------------------------------------- bare LMDB

int lmdb_build(const std::vector<Key>& keys, const std::string& dir) {
  MDB_dbi k0, k1;
  MDB_env* env = bare_lmdb::create(dir, &k0, &k1);
  char rec[bare_lmdb::kRecLen];
  std::memset(rec, 'x', sizeof rec);
  uint64_t seq = 1;
  for (const Key& k : keys) bare_lmdb::write(env, k0, k1, rec, k, seq++);
  mdb_env_close(env);
  return 0;
}

int lmdb_rewrite(const std::vector<Key>& keys, size_t count,
                 const std::string& dir) {
  const std::string path = dir + "BARE.DAT";
  write_back(path);
  MDB_dbi k0, k1;
  MDB_env* env = bare_lmdb::open(path, &k0, &k1);
  const TreeStat before = tree_stat(env);
  {
    // Every page of both trees touched once, as the comparison's read
    // phases leave them.
    MDB_txn* r;
    CHECK(mdb_txn_begin(env, nullptr, MDB_RDONLY, &r));
    size_t reads = 0;
    for (MDB_dbi d : {k0, k1}) {
      MDB_cursor* c;
      CHECK(mdb_cursor_open(r, d, &c));
      MDB_val k, v;
      int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST);
      while (rc == 0) {
        bare_lmdb::keep(v.mv_data);
        reads += d == k0;
        rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
      }
      mdb_cursor_close(c);
    }
    mdb_txn_abort(r);
    if (reads != keys.size()) {
      std::fprintf(stderr, "read %zu records of %zu\n", reads, keys.size());
      return 1;
    }
  }
  char rec[bare_lmdb::kRecLen];
  Counters a, b;
  Pace pace;
  a.take();
  for (size_t i = 0; i < count; ++i) {
    const double t0 = now_us();
    bare_lmdb::rewrite(env, k0, rec, keys[i].key);
    pace.add(now_us() - t0);
  }
  b.take();
  const TreeStat after = tree_stat(env);
  mdb_env_close(env);
  report(pace, count, a, b, before, after, file_pages(path, after.psize));
  return errors ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr,
                 "usage: %s build|rewrite claimio|lmdb N KEYFILE DATADIR/ "
                 "[COUNT]\n",
                 argv[0]);
    return 2;
  }
  const bool build = std::strcmp(argv[1], "build") == 0;
  if (!build && std::strcmp(argv[1], "rewrite") != 0) {
    std::fprintf(stderr, "unknown step %s\n", argv[1]);
    return 2;
  }
  const bool bare = std::strcmp(argv[2], "lmdb") == 0;
  if (!bare && std::strcmp(argv[2], "claimio") != 0) {
    std::fprintf(stderr, "unknown mode %s\n", argv[2]);
    return 2;
  }
  const size_t n = std::strtoull(argv[3], nullptr, 10);
  const std::vector<Key> keys = claim_keys::load(argv[4], n);
  std::string dir = argv[5];
  if (dir.empty() || dir.back() != '/') dir += '/';
  size_t count = argc == 7 ? std::strtoull(argv[6], nullptr, 10) : n;
  if (count > n) count = n;
  int rc = build ? (bare ? lmdb_build(keys, dir) : claimio_build(keys, dir))
                 : (bare ? lmdb_rewrite(keys, count, dir)
                         : claimio_rewrite(keys, count, dir));
  if (errors) std::fprintf(stderr, "%d calls failed\n", errors);
  return rc;
}
