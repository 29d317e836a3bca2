// Whole-file moves: an export of every record with its identity and
// places, and an import of them into a file that holds nothing, all or
// nothing, after which the file goes on as the source would.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/file.h"
#include "tests/engine_test_util.h"

namespace kalvoio::engine_test {
namespace {

struct Exported {
  uint64_t identity = 0, place = 0;  // place: among key 1's duplicates
  std::string record;
  bool operator==(const Exported& o) const {
    return identity == o.identity && place == o.place && record == o.record;
  }
};

Status take(void* ctx, const BulkRecord& r) {
  auto* out = static_cast<std::vector<Exported>*>(ctx);
  out->push_back({r.identity, r.places[1], std::string(r.record, kRecLen)});
  return kOk;
}

class WholeFile : public ::testing::Test {
 protected:
  WholeFile()
      : src_path_(dir_.file("SRC.DAT")),
        dst_path_(dir_.file("DST.DAT")),
        src_area_(src_path_),
        dst_area_(dst_path_),
        src_(indexed_def(src_area_)),
        dst_(indexed_def(dst_area_)) {
    dst_.lock_mode = LockMode::kNone;  // an open that has the file alone
  }

  void SetUp() override {
    File f;
    ASSERT_EQ(f.open(src_, OpenMode::kOutput), kOk);
    for (const Rec& r : kPeople) ASSERT_TRUE(f.write(r.b).ok());
    ASSERT_EQ(f.close(), kOk);
    ASSERT_EQ(f.open(src_, OpenMode::kInputOutput), kOk);
    // P01 to the JONESes, where it comes after P02, written before it.
    ASSERT_EQ(f.rewrite(Rec("P01", "JONES", "U01", "moved").b), kDuplicateAlt);
    ASSERT_EQ(f.close(), kOk);
    ASSERT_EQ(f.open(src_, OpenMode::kInput), kOk);
    if (!f.bulk()) GTEST_SKIP() << "the storage does not move whole files";
    ASSERT_EQ(f.export_records(take, &source_), kOk);
    ASSERT_EQ(source_.size(), 5u);
    // The destination, made empty.
    File d;
    ASSERT_EQ(d.open(dst_, OpenMode::kOutput), kOk);
    ASSERT_EQ(d.close(), kOk);
  }

  std::vector<Exported> exported(const FileDef& def) {
    std::vector<Exported> out;
    File f;
    EXPECT_EQ(f.open(def, OpenMode::kInput), kOk);
    EXPECT_EQ(f.export_records(take, &out), kOk);
    return out;
  }

  // Imports `records` into the open `d`: the status of the add.
  Status add_all(File& d, const std::vector<Exported>& records) {
    for (const Exported& e : records) {
      BulkRecord r;
      r.identity = e.identity;
      r.places[1] = e.place;
      r.record = e.record.data();
      Status s = d.import_add(&r, 1);
      if (!s.ok()) return s;
    }
    return kOk;
  }

  // Prime keys of the records whose key 1 holds `value`, in key order.
  std::vector<std::string> with_value(const FileDef& def, const char* value) {
    File f;
    EXPECT_EQ(f.open(def, OpenMode::kInput), kOk);
    Rec probe("", value), r;
    std::vector<std::string> keys;
    if (!f.start(1, probe.b).ok()) return keys;
    while (f.read_next(r.b).ok() && std::memcmp(r.b + 6, probe.b + 6, 8) == 0)
      keys.push_back(r.prime());
    return keys;
  }

  uint64_t records(const FileDef& def) {
    File f;
    uint64_t n = 0;
    EXPECT_EQ(f.open(def, OpenMode::kInput), kOk);
    EXPECT_EQ(f.count(&n), kOk);
    EXPECT_EQ(f.check(), 0u);
    return n;
  }

  ScratchDir dir_;
  std::string src_path_, dst_path_;
  PathArea src_area_, dst_area_;
  FileDef src_, dst_;
  std::vector<Exported> source_;
};

// The copy holds every record with its identity and places, so the order
// of the duplicates is the source's (one that no order of writing gives),
// and a write after it takes numbers beyond all of them.
TEST_F(WholeFile, CarriesIdentitiesPlacesAndTheOrderOfDuplicates) {
  // In prime-key order, each identity and key 1's places its own.
  for (size_t i = 1; i < source_.size(); ++i)
    EXPECT_LT(source_[i - 1].record.substr(0, 6),
              source_[i].record.substr(0, 6));
  File d;
  ASSERT_EQ(d.open(dst_, OpenMode::kInputOutput), kOk);
  ASSERT_TRUE(d.bulk());
  ASSERT_EQ(d.import_begin(source_.size()), kOk);
  ASSERT_EQ(add_all(d, source_), kOk);
  ASSERT_EQ(d.import_end(true), kOk);
  ASSERT_EQ(d.close(), kOk);

  EXPECT_EQ(exported(dst_), source_);
  EXPECT_EQ(records(dst_), 5u);
  EXPECT_EQ(with_value(dst_, "JONES"), with_value(src_, "JONES"));
  EXPECT_EQ(with_value(dst_, "JONES"),
            (std::vector<std::string>{"P02", "P01"}));
  EXPECT_EQ(with_value(dst_, "SMITH"),
            (std::vector<std::string>{"P03", "P05"}));

  // A new duplicate goes last, with an identity no record had.
  FileDef w = dst_;
  w.lock_mode = LockMode::kManual;
  ASSERT_EQ(d.open(w, OpenMode::kInputOutput), kOk);
  EXPECT_EQ(d.write(Rec("P00", "SMITH", "U00", "new").b), kDuplicateAlt);
  ASSERT_EQ(d.close(), kOk);
  EXPECT_EQ(with_value(dst_, "SMITH"),
            (std::vector<std::string>{"P03", "P05", "P00"}));
  uint64_t highest = 0;
  for (const Exported& e : source_)
    highest = std::max({highest, e.identity, e.place});
  std::vector<Exported> after = exported(dst_);
  ASSERT_EQ(after.size(), 6u);
  EXPECT_GT(after[0].identity, highest);  // P00 comes first by prime key
}

// An import that does not end with end(true) leaves nothing of it, and
// the file takes a whole import afterwards; one into a file that holds a
// record is refused and the record stays.
TEST_F(WholeFile, AnImportIsAllOrNothing) {
  enum class End { kGiveUp, kClose, kOutOfOrder, kTwice };
  for (End how : {End::kGiveUp, End::kClose, End::kOutOfOrder, End::kTwice}) {
    SCOPED_TRACE(static_cast<int>(how));
    File d;
    ASSERT_EQ(d.open(dst_, OpenMode::kInputOutput), kOk);
    ASSERT_EQ(d.import_begin(source_.size()), kOk);
    std::vector<Exported> feed = source_;
    if (how == End::kOutOfOrder) std::swap(feed[1], feed[3]);
    if (how == End::kTwice) feed.insert(feed.begin() + 2, feed[1]);
    Status s = add_all(d, feed);
    switch (how) {
      case End::kGiveUp:
        EXPECT_EQ(s, kOk);
        EXPECT_EQ(d.import_end(false), kOk);
        break;
      case End::kClose:
        EXPECT_EQ(s, kOk);
        break;
      case End::kOutOfOrder:
      case End::kTwice:
        EXPECT_EQ(s, kDuplicateKey);
        EXPECT_NE(d.import_end(true), kOk);
        break;
    }
    EXPECT_EQ(d.close(), kOk);
    EXPECT_EQ(records(dst_), 0u);
  }

  File d;
  ASSERT_EQ(d.open(dst_, OpenMode::kInputOutput), kOk);
  ASSERT_EQ(d.import_begin(source_.size()), kOk);
  ASSERT_EQ(add_all(d, source_), kOk);
  ASSERT_EQ(d.import_end(true), kOk);
  EXPECT_NE(d.import_begin(1), kOk);  // the file holds records now
  ASSERT_EQ(d.close(), kOk);
  EXPECT_EQ(exported(dst_), source_);

  // Only an open that has the file alone imports.
  FileDef shared = dst_;
  shared.lock_mode = LockMode::kManual;
  ASSERT_EQ(d.open(shared, OpenMode::kInputOutput), kOk);
  EXPECT_EQ(d.import_begin(1), kWriteNotAllowed);
  ASSERT_EQ(d.close(), kOk);
}

// The export ends where its taker says so, with the taker's status.
TEST_F(WholeFile, AnExportStopsWhenItsTakerSaysSo) {
  File f;
  ASSERT_EQ(f.open(src_, OpenMode::kInput), kOk);
  int calls = 0;
  Status s = f.export_records(
      [](void* ctx, const BulkRecord&) -> Status {
        return ++*static_cast<int*>(ctx) == 2 ? kAtEnd : kOk;
      },
      &calls);
  EXPECT_EQ(s, kAtEnd);
  EXPECT_EQ(calls, 2);
  // The open reads on as before.
  Rec r;
  EXPECT_EQ(f.read(0, Rec("P04").b), kOk);
  EXPECT_EQ(f.start(0, Rec("P01").b), kOk);
  EXPECT_EQ(f.read_next(r.b), kOk);
  EXPECT_EQ(r.prime(), "P01");
}

}  // namespace
}  // namespace kalvoio::engine_test
