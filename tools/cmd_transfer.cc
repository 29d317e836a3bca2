// kalvoio unload / load: records to and from a plain file of fixed-length
// records (no separators), the form any tool reads and every engine can
// take in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/maintenance.h"
#include "tools/kalvoio_tool.h"

namespace kalvoio::tool {
namespace {

// Copies records between an indexed file and a plain file, one command for each direction. Both
// parse their arguments, have describe_target supply the record length and keys, and check the
// plain file's name against the indexed one before any record moves. cmd_unload follows one key
// through a buffer into standard output or a replacement file, which takes OUT's place only after
// the last record. cmd_load checks IN's length first, then reads and writes batch by batch,
// counting each record's status. The indexed file stays open after the last batch, because the
// report on refused records reads it again.
const char kUnloadHelp[] =
    "usage: kalvoio unload FILE OUT [--key N] [--shared]\n"
    "\n"
    "Writes every record of the indexed file FILE, in the order of key N\n"
    "(default 0, the prime key), to OUT: a plain file of fixed-length\n"
    "records, one after another without separators. OUT is written beside\n"
    "itself and put in place when complete, so a failed unload leaves any\n"
    "old OUT as it was. OUT '-' writes to standard output.\n"
    "\n"
    "  --key N   the key whose order is followed\n"
    "  --shared  let other opens change the file meanwhile (the copy is then\n"
    "            not one instant's state); by default the unload needs the\n"
    "            file without writers and keeps them out while it runs\n";

const char kLoadHelp[] =
    "usage: kalvoio load FILE IN [--batch N]\n"
    "\n"
    "Adds the records of IN, a plain file of fixed-length records of FILE's\n"
    "record length, to the existing indexed file FILE (kalvoio create makes\n"
    "a new one). Records whose prime key, or a value of an alternate key\n"
    "without duplicates, is already on file are skipped and reported: their\n"
    "count and the first few keys. Others may use the file meanwhile.\n"
    "\n"
    "The records are committed in batches, one transaction each: by default\n"
    "as many as fill 32 MiB, which keeps other writers of the file waiting\n"
    "a few tenths of a second per batch; --batch N commits every N records.\n"
    "IN is checked before anything is written (its length must be a whole\n"
    "number of records); a failure in the middle (a full disk) leaves the\n"
    "batches before it in the file and says how many records they hold. On\n"
    "a terminal, standard error shows a progress bar with the rate.\n";

// Records per transaction of a load, by default: about 32 MiB of them.
// Fewer commits write the pages that every batch touches (the inner pages,
// the alternate keys' leaves) fewer times over: a million 384-byte records
// in random order take about 22 s in batches of 4 MiB, 7 s in batches of
// 32 MiB (a few tenths of a second each), 5 s in batches of 128 MiB.
size_t default_batch(uint32_t record_length) {
  // For 384-byte records this is 33554432 / 384 = 87381 records. A record longer than 32 MiB would
  // give 0, and a batch of 0 would never advance the load, so the least is 1. The record length
  // must not be 0.
  size_t n = (size_t{32} << 20) / record_length;
  return n ? n : 1;
}

// One file of the local disk, or one name (a server names its files by
// their paths, made absolute).
bool same_file(const std::string& a, const std::string& b) {
#ifdef _WIN32
  // Windows' stat() gives no file numbers: the volume and file index of
  // the two, as the C++ library reads them.
  std::error_code same_ec;
  // A path that does not exist sets same_ec and gives false, and the comparison of names below
  // decides.
  if (std::filesystem::equivalent(a, b, same_ec)) return true;
#else
  // stat() follows links, so a symbolic or hard link to the file has the same device and inode and
  // counts as the same file. If either path cannot be looked up, the names decide.
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
      sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
    return true;
#endif
  // The names are compared as text, with "." and ".." folded: "./a/../b" equals "b". This also
  // covers a file that does not exist yet. An error may leave both paths empty and therefore
  // equal, so the two error codes have to be clear as well.
  std::error_code ea, eb;
  return std::filesystem::absolute(a, ea).lexically_normal() ==
             std::filesystem::absolute(b, eb).lexically_normal() &&
         !ea && !eb;
}

// Writes all n bytes, going on after a short write. On false, errno is that of the failed write
// and part of the data may already be out; n of 0 succeeds without a write.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      // An interrupted write took nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The steady clock does not jump when the system time is set, so the difference cannot be
// negative.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

}  // namespace

int cmd_unload(int argc, char** argv) {
  const char* cmd = "unload";
  Args args;
  std::string error;
  if (!args.parse(argc, argv, {{"key", true}, {"shared", false}}, &error))
    return usage_error(cmd, "%s", error.c_str());
  if (args.help()) return show_help(kUnloadHelp);
  if (args.positional().size() != 2)
    return usage_error(cmd, "expects FILE and OUT");
  uint64_t key = 0;
  if (const std::string* v = args.value("key")) {
    // Only the general limit can be checked here. The file's own key count is known after
    // describe_target, and is checked there: a file with 3 keys takes 0 to 2.
    if (!parse_number(*v, 0, engine::kMaxKeys - 1, &key))
      return usage_error(cmd, "--key wants a key number 0-%d",
                         engine::kMaxKeys - 1);
  }
  const std::string& out = args.positional()[1];
  bool to_stdout = out == "-";
  if (out.empty()) return usage_error(cmd, "empty OUT path");

  Target t;
  // A nonzero result is already the exit code of the command.
  if (int rc = describe_target(cmd, args.positional()[0], &t)) return rc;
  if (key >= t.def.key_count)
    return usage_error(cmd, "the file has keys 0-%d", t.def.key_count - 1);
  // Putting the output in place of the data file or its lock companion would destroy what is being
  // read or locked, so both names are refused before the replacement begins.
  if (!to_stdout &&
      (same_file(out, t.path) ||
       same_file(out, engine::companion_path(t.path, engine::kLockCompanion))))
    return usage_error(cmd, "OUT is the file itself");

  File f;
  bool shared = args.has("shared");
  Status s = open_target(f, t, OpenMode::kInput,
                         shared ? LockMode::kManual : LockMode::kNone);
  // The hint about --shared is added only where it can help: the file is in use by others and the
  // option was not given.
  if (!s.ok())
    return fail(cmd, "%s: %s%s", t.path.c_str(), open_failure(s).c_str(),
                s == engine::kFileShared && !shared
                    ? "; --shared unloads a file others are changing"
                    : "");
  f.set_retry_on_lock(true);

  // The records go to a new file beside OUT, made where nothing has its
  // name (never through a link planted there), then put in place of OUT.
  engine::FileReplacement replacement;
  // Begun only after the open succeeded, so a file that cannot be opened leaves no new file beside
  // OUT. An empty string means success here, as in append() and finish().
  if (!to_stdout) {
    std::string why = replacement.begin(out);
    if (!why.empty()) return fail(cmd, "%s: %s", out.c_str(), why.c_str());
  }
  // Gives both outputs one convention, an empty string for success and else the reason. errno is
  // read directly after write_all, before another call can change it.
  auto put = [&](const char* p, size_t len) {
    if (to_stdout)
      return write_all(STDOUT_FILENO, p, len)
                 ? std::string()
                 : std::string(std::strerror(errno));
    return replacement.append(p, len);
  };
  // Every failure between begin() and finish() leaves through here, so that the new file is
  // dropped and OUT stays as it was.
  auto abandon = [&](const std::string& why) {
    replacement.give_up();
    return fail(cmd, "%s", why.c_str());
  };

  const uint32_t rl = t.def.record_length;
  // The added 1 leaves room for one record even when a record is longer than 1 MiB. With 384-byte
  // records it is 2730 + 1 = 2731 records, a buffer of 1048704 bytes.
  const size_t per_buffer = (size_t{1} << 20) / rl + 1;  // about 1 MiB
  std::vector<char> buffer(per_buffer * rl);
  std::vector<char> record(rl, '\0');
  // Sets the key whose order read_next follows from here on.
  s = f.start(static_cast<int>(key), record.data());
  uint64_t n = 0;
  size_t filled = 0;
  if (s.ok()) {
    for (;;) {
      // The record is read straight into its slot of the buffer. filled is below per_buffer at
      // this point, since a full buffer is written out and the count set back to 0 below.
      s = f.read_next(buffer.data() + filled * rl);
      if (s == engine::kAtEnd) break;
      if (!s.ok()) return abandon(t.path + ": read: " + open_failure(s));
      ++n;
      if (++filled == per_buffer) {
        std::string why = put(buffer.data(), filled * rl);
        if (!why.empty()) return abandon(out + ": " + why);
        filled = 0;
      }
    }
  } else if (s != engine::kNotFound) {
    return abandon(t.path + ": start: " + open_failure(s));
  }
  // Writes the records left in a buffer that did not fill up. With none left the length is 0,
  // which write_all takes as done.
  if (std::string why = put(buffer.data(), filled * rl); !why.empty())
    return abandon(out + ": " + why);
  // OUT is replaced only here, after the last record has been appended.
  if (!to_stdout) {
    std::string why = replacement.finish();
    if (!why.empty()) return fail(cmd, "%s: %s", out.c_str(), why.c_str());
  }
  // When the records go to standard output, this line must go to standard error or it would end up
  // among the data.
  std::fprintf(to_stdout ? stderr : stdout,
               "unloaded %llu records of %u bytes from %s to %s\n",
               static_cast<unsigned long long>(n), rl, t.path.c_str(),
               out.c_str());
  return kExitOk;
}

int cmd_load(int argc, char** argv) {
  const char* cmd = "load";
  Args args;
  std::string error;
  if (!args.parse(argc, argv, {{"batch", true}}, &error))
    return usage_error(cmd, "%s", error.c_str());
  if (args.help()) return show_help(kLoadHelp);
  if (args.positional().size() != 2)
    return usage_error(cmd, "expects FILE and IN");
  const std::string& in = args.positional()[1];
  // 0 stands for "not given", which is free because the option accepts 1 and up.
  uint64_t batch_option = 0;
  if (const std::string* v = args.value("batch")) {
    if (!parse_number(*v, 1, 10000000, &batch_option))
      return usage_error(cmd, "--batch wants a number of records, 1-10000000");
  }

  Target t;
  if (int rc = describe_target(cmd, args.positional()[0], &t)) return rc;
  const uint32_t rl = t.def.record_length;

  int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(cmd, "%s: %s", in.c_str(), std::strerror(errno));
  struct stat st;
  // The size is taken from the open descriptor, so it belongs to the file that is read below. A
  // pipe or a device has no length to check beforehand and is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(cmd, "%s: not a regular file", in.c_str());
  }
  if (same_file(in, t.path)) {
    ::close(fd);
    return usage_error(cmd, "IN is the file itself");
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // With 384-byte records, 1000 bytes are 2 records and 232 bytes over, and are refused. An empty
  // IN passes, the loop below does not run, and 0 of 0 records are reported.
  if (size % rl != 0) {
    ::close(fd);
    return fail(cmd,
                "%s: %llu bytes is not a whole number of %u-byte records "
                "(%llu records and %llu bytes over); nothing loaded",
                in.c_str(), static_cast<unsigned long long>(size), rl,
                static_cast<unsigned long long>(size / rl),
                static_cast<unsigned long long>(size % rl));
  }
  const uint64_t total = size / rl;

  File f;
  Status s = open_target(f, t, OpenMode::kInputOutput, LockMode::kManual);
  if (!s.ok()) {
    ::close(fd);
    return fail(cmd, "%s: %s", t.path.c_str(), open_failure(s).c_str());
  }

  const size_t per_batch =
      batch_option ? static_cast<size_t>(batch_option) : default_batch(rl);
  // Both buffers hold a full batch and are used again for each one. In the last, shorter batch
  // only the first count entries belong to it.
  std::vector<char> batch(per_batch * rl);
  std::vector<Status> statuses(per_batch);
  const size_t kShown = 5;
  // Copies are needed, because the next batch overwrites the buffer and the clashes are looked up
  // after the loop.
  std::vector<std::string> refused_records;  // the first few, whole
  uint64_t loaded = 0, refused = 0, shared_values = 0, read_so_far = 0;
  ProgressBar progress(total, ::isatty(STDERR_FILENO) == 1);
  auto t0 = std::chrono::steady_clock::now();
  std::string failure;
  while (read_so_far < total) {
    uint64_t left = total - read_so_far;
    // The last batch takes what is left: 200000 records in batches of 87381 make 87381, 87381 and
    // 25238.
    size_t count = left < per_batch ? static_cast<size_t>(left) : per_batch;
    size_t want = count * rl, got = 0;
    int read_error = 0;
    // One read may return less than was asked for, so it is repeated until the batch is full. A
    // result of 0 ends the loop with read_error still 0, which tells a file that has shrunk from a
    // read that failed.
    while (got < want) {
      ssize_t r = ::read(fd, batch.data() + got, want - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) read_error = errno;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got != want) {
      failure = in + ": " +
                (read_error ? std::strerror(read_error)
                            : "shorter than it was at the start");
      break;
    }
    size_t written = 0;
    // s tells whether the batch as a whole went through. A refused duplicate shows only in the
    // record's own entry of statuses and does not stop the load.
    s = f.write_batch(batch.data(), count, &written, statuses.data());
    if (!s.ok()) {
      failure = t.path + ": " + open_failure(s);
      break;
    }
    for (size_t i = 0; i < count; ++i) {
      // kDuplicateKey counts as refused. kDuplicateAlt only tells of a shared alternate key value
      // and is counted apart.
      if (statuses[i] == engine::kDuplicateKey) {
        if (refused_records.size() < kShown)
          refused_records.emplace_back(batch.data() + i * rl, rl);
        ++refused;
      } else if (statuses[i] == engine::kDuplicateAlt) {
        ++shared_values;
      }
    }
    loaded += written;
    // Advanced only after the batch went through, so the failure message counts whole batches.
    read_so_far += count;
    progress.update(read_so_far, read_so_far == total);
  }
  ::close(fd);
  double secs = seconds_since(t0);

  if (!failure.empty()) {
    // Moves off the progress line before the message; before the first batch is through, nothing
    // has been drawn.
    if (read_so_far) std::fputc('\n', stderr);
    f.close();
    return fail(cmd,
                "%s; stopped after %llu of %llu records: the %llu records "
                "added before are in the file",
                failure.c_str(), static_cast<unsigned long long>(read_so_far),
                static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(loaded));
  }
  // The rate counts all records of IN, the skipped ones too. The time was taken before the lookups
  // below, and a time of 0 gives a rate of 0 instead of a division by it.
  std::printf(
      "loaded %llu of %llu records into %s in %.2f s (%.0f records/s)\n",
      static_cast<unsigned long long>(loaded),
      static_cast<unsigned long long>(total), t.path.c_str(), secs,
      secs > 0 ? static_cast<double>(total) / secs : 0.0);
  if (shared_values)
    std::printf(
        "%llu records share an alternate key value with another "
        "(keys with duplicates)\n",
        static_cast<unsigned long long>(shared_values));
  if (refused) {
    // At most 5 records are kept, so with 7 refused the line says "the first", while with 3 the
    // list is complete.
    std::printf("%llu records skipped as duplicates%s\n",
                static_cast<unsigned long long>(refused),
                refused > refused_records.size() ? "; the first:" : ":");
    // Which key each of the first refused records clashed on.
    std::vector<char> probe(rl);
    const engine::KeyDef& pk = t.def.keys[0];
    for (const std::string& r : refused_records) {
      std::string why = "prime key already on file";
      std::memcpy(probe.data(), r.data(), rl);
      // If the prime key is not on file, it cannot be the cause, so an alternate key must be.
      if (f.read(0, probe.data()) == engine::kNotFound) {
        why = "alternate key value already on file";
        for (int k = 1; k < t.def.key_count; ++k) {
          const engine::KeyDef& kd = t.def.keys[k];
          // The refused record is copied in again before each lookup, as the one before may have
          // left another record in the buffer.
          std::memcpy(probe.data(), r.data(), rl);
          // Keys that allow duplicates cannot refuse a record and are passed over. When no lookup
          // finds the value, for instance because another program has since removed it, the
          // general wording stays.
          if (!kd.duplicates && f.read(k, probe.data()).ok()) {
            why = "key " + std::to_string(k) + " value " +
                  quoted(r.data() + kd.offset, kd.length) + " already on file";
            break;
          }
        }
      }
      std::printf("  %s: %s\n", quoted(r.data() + pk.offset, pk.length).c_str(),
                  why.c_str());
    }
  }
  // A failed close makes the command fail although the summary has been printed.
  Status c = f.close();
  if (!c.ok()) return fail(cmd, "close: %s", open_failure(c).c_str());
  return kExitOk;
}

}  // namespace kalvoio::tool
