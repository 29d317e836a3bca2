// Helper of the damaged-page tests: opens (possibly damaged) copies of the
// damage tests' indexed file and goes through each, in a process of its own
// so that a crash shows as this process's end and not the test's.
//
//   engine_damage_reader read|write|output PATH...
//
// For each PATH, read: open input; on every key, from the lowest value
// read next to the end and read previous back to the start; read every
// fifth record by its prime key and its unique key, and every value of the
// key with duplicates; read the file through its record-sequential view.
// write: open input-output, then rewrite, delete and write records spread
// over the file. output: open output (which empties the file) and write one
// record.
//
// Prints "file PATH", then "seen S ..." with every status met (as "00" or
// "9/072"), "loop" when a browse went on longer than the file's records
// allow, and "done". Exits 0 once every file is done.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "engine/file.h"

using namespace kalvoio::engine;

namespace {

constexpr int kRecords = 3000;  // as the damage tests write them
constexpr int kAltValues = 30;

std::set<std::string>* seen;

void note(Status s) { seen->insert(kalvoio::engine::to_string(s)); }

// Read on in one direction until a read does not succeed; false when the
// reading went on past every record the file can hold.
bool browse(File& f, char* record, bool forward) {
  for (int i = 0; i < 2 * kRecords + 10; ++i) {
    Status s = forward ? f.read_next(record) : f.read_previous(record);
    note(s);
    if (!s.ok()) return true;
  }
  return false;
}

void put(std::string& record, const KeyDef& k, const char* value) {
  std::memcpy(record.data() + k.offset, value,
              std::min<size_t>(std::strlen(value), k.length));
}

// The damage tests' file: 40-byte records, the prime key at 0 (6 bytes),
// an alternate key with duplicates at 6 (8 bytes), a unique one at 14.
FileDef file_def(const std::string& path) {
  FileDef d;
  d.record_length = 40;
  d.key_count = 3;
  d.keys[0] = {0, 6, false};
  d.keys[1] = {6, 8, true};
  d.keys[2] = {14, 4, false};
  d.path_area = path.c_str();
  d.path_area_length = path.size();
  return d;
}

enum class Work { kRead, kWrite, kOutput };

// Reads (or changes) one file; true when a browse went round in circles.
bool go_through(const FileDef& d, Work work) {
  std::string record(d.record_length, ' ');
  bool looped = false;

  File f;
  Status s = f.open(d, work == Work::kRead    ? OpenMode::kInput
                       : work == Work::kWrite ? OpenMode::kInputOutput
                                              : OpenMode::kOutput);
  note(s);
  if (s.ok() && work == Work::kOutput) {
    std::memcpy(record.data(), "K00001", 6);
    note(f.write(record.data()));
    note(f.close());
  } else if (s.ok() && work == Work::kRead) {
    for (int k = 0; k < d.key_count; ++k) {
      std::string low(d.record_length, '\0');
      note(f.start(k, low.data()));
      looped |= !browse(f, record.data(), true);
      looped |= !browse(f, record.data(), false);
    }
    // Every fifth record reaches every page of the keys' trees.
    char v[16];
    for (int i = 0; i < kRecords; i += 5) {
      std::string r(d.record_length, ' ');
      std::snprintf(v, sizeof v, "K%05d", i);
      put(r, d.keys[0], v);
      note(f.read(0, r.data()));
      if (i / 5 < kAltValues) {
        std::snprintf(v, sizeof v, "A%02d", i / 5);
        put(r, d.keys[1], v);
        note(f.read(1, r.data()));
      }
      std::snprintf(v, sizeof v, "%04d", i);
      put(r, d.keys[2], v);
      note(f.read(2, r.data()));
    }
    note(f.close());

    FileDef view = d;
    view.organisation = Organisation::kRecordSequential;
    view.key_count = 0;
    view.record_length = 10;
    File v10;
    s = v10.open(view, OpenMode::kInput);
    note(s);
    if (s.ok()) {
      char b[10];
      int reads = 0;
      for (Status r = kOk; r.ok() && reads < 2 * kRecords + 10; ++reads) {
        r = v10.read_next(b);
        note(r);
      }
      looped |= reads == 2 * kRecords + 10;
      v10.close();
    }
  } else if (s.ok()) {
    char v[16];
    for (int i = 0; i < kRecords; i += 37) {
      std::string r(d.record_length, ' ');
      std::snprintf(v, sizeof v, "K%05d", i);
      put(r, d.keys[0], v);
      std::snprintf(v, sizeof v, "B%02d", i % kAltValues);
      put(r, d.keys[1], v);
      std::snprintf(v, sizeof v, "%04d", i);
      put(r, d.keys[2], v);
      note(f.rewrite(r.data()));
      std::snprintf(v, sizeof v, "K%05d", i + 1);
      put(r, d.keys[0], v);
      note(f.erase(r.data()));
      std::snprintf(v, sizeof v, "N%05d", i);
      put(r, d.keys[0], v);
      std::snprintf(v, sizeof v, "N%03d", i / 37);
      put(r, d.keys[2], v);
      note(f.write(r.data()));
    }
    note(f.close());
  }
  return looped;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (argc < 3 || (what != "read" && what != "write" && what != "output")) {
    std::fprintf(stderr, "usage: %s read|write|output PATH...\n", argv[0]);
    return 2;
  }
  const Work work = what == "read"    ? Work::kRead
                    : what == "write" ? Work::kWrite
                                      : Work::kOutput;
  for (int n = 2; n < argc; ++n) {
    const std::string path = argv[n];
    std::set<std::string> met;
    seen = &met;
    std::printf("file %s\n", path.c_str());
    std::fflush(stdout);
    const bool looped = go_through(file_def(path), work);
    std::printf("seen");
    for (const std::string& x : met) std::printf(" %s", x.c_str());
    std::printf("\n%sdone\n", looped ? "loop\n" : "");
    std::fflush(stdout);
  }
  return 0;
}
