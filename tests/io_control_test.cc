// The status mappings of the control block, path composition, the status
// helpers, and the module table with the check that binds an entry's
// definition to its row.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "io/control.h"
#include "io/module.h"
#include "io/module_table.h"
#include "io/path.h"
#include "io_test_util.h"

namespace kalvoio::io {
namespace {

using engine::Status;
using testing::Block;

// Reads exactly two characters and keeps the second as a byte. So st("91") is a class 9 status
// whose number is 49, the code of the character '1', which is why the open-failure cases expect
// "9/049" for it.
Status st(const char* two) { return Status::make(two[0], two[1]); }

// A row shared by both mapping tests. The five characters of detail are the two-character file
// status followed by the three-character extension, so one comparison covers both fields.
struct MapCase {
  Status status;
  const char* rc;      // return code after the mapping
  const char* detail;  // positions 53-57 after it
};

// Runs a mapping on a block whose IO-STATUS-EXT holds "xyz" beforehand.
Block mapped(void (*mapping)(Control&), Status s) {
  // The mapping runs on a block that still has its initial return code. Cases expecting "000"
  // therefore show a return code the mapping left alone, and an extension of spaces shows that
  // "xyz" was cleared.
  Block b;
  b.set(55, "xyz");
  Control c(b.c());
  c.set_file_status(s);
  mapping(c);
  return b;
}

TEST(EndOfCallMapping, EveryStatusClassGivesItsReturnCode) {
  // The return code does not follow from the first digit alone: "02" stays a success while "05"
  // becomes "016", and "14" gives "016" although "10" gives "008". A new status needs a row of its
  // own here.
  const MapCase cases[] = {
      {st("10"), "008", "10   "},
      {st("14"), "016", "14   "},
      {st("21"), "006", "21   "},
      {st("22"), "005", "22   "},
      {st("23"), "007", "23   "},
      {st("24"), "009", "24   "},
      {st("30"), "010", "30   "},
      {st("35"), "016", "35   "},
      {st("37"), "016", "37   "},
      {st("39"), "016", "39   "},
      {st("41"), "018", "41   "},
      {st("42"), "016", "42   "},
      {st("46"), "016", "46   "},
      {st("47"), "016", "47   "},
      {st("48"), "016", "48   "},
      {st("49"), "016", "49   "},
      {st("02"), "000", "02   "},
      {st("05"), "016", "05   "},
      // "91" is mapped by itself and left as it came.
      {st("91"), "003", "91   "},
      // Any other class 9: the number in three digits, "/" in the status.
      {Status::class9(68), "019", "9/068"},
      {Status::class9(0), "019", "9/000"},
      {Status::class9(7), "019", "9/007"},
      {Status::class9(255), "019", "9/255"},
  };
  for (const MapCase& m : cases) {
    Block b = mapped(map_status, m.status);
    EXPECT_EQ(b.rc(), m.rc) << m.detail;
    EXPECT_EQ(b.detail(), m.detail);
    // The empty list and the false allow no state position and no file path to change, so the
    // mapping may write the outcome fields only.
    EXPECT_TRUE(b.untouched_except({}, false));
  }
}

// Three steps share one block, and each relies on what the step before left in it.
TEST(EndOfCallMapping, RunsOnlyOnSuccessWithAStatusOtherThan00) {
  Block b;
  b.set(55, "xyz");
  Control c(b.c());
  c.set_file_status(st("00"));
  map_end_of_call(c);
  EXPECT_EQ(b.rc(), "000");
  EXPECT_EQ(b.ext(), "xyz");

  // A return code already set by the operation wins: "23" would map to "007", but "004" stays and
  // the extension is not cleared.
  c.set_return_code(kRcInvalidKey);
  c.set_file_status(st("23"));
  map_end_of_call(c);
  EXPECT_EQ(b.rc(), "004");
  EXPECT_EQ(b.ext(), "xyz");

  // Only the return code is reset; status "23" is still there from the step before. The same call
  // now maps it to "007" and blanks the extension, so the return code alone decided the
  // difference.
  c.set_return_code(kRcSuccess);
  map_end_of_call(c);
  EXPECT_EQ(b.rc(), "007");
  EXPECT_EQ(b.ext(), "   ");
}

// Statuses can map differently here than at the end of a call: "05" gives "002" instead of "016",
// and class 9 gives "018" instead of "019". Those left at "000" still get their extension blanked.
TEST(OpenFailureMapping, MapsOnlyNotAvailableAndClass9) {
  const MapCase cases[] = {
      {st("35"), "002", "35   "},
      {st("05"), "002", "05   "},
      {Status::class9(68), "018", "9/068"},
      {Status::class9(74), "018", "9/074"},
      {Status::class9(1), "018", "9/001"},
      // "91" after an open counts as any other class-9 status.
      {st("91"), "018", "9/049"},
      // Left for the end-of-call mapping.
      {st("41"), "000", "41   "},
      {st("37"), "000", "37   "},
      {st("39"), "000", "39   "},
      {st("30"), "000", "30   "},
  };
  for (const MapCase& m : cases) {
    Block b = mapped(map_open_failure, m.status);
    EXPECT_EQ(b.rc(), m.rc) << m.detail;
    EXPECT_EQ(b.detail(), m.detail);
  }
}

// The directory counts only up to its first space, so a leading space makes it empty, and "/data/a
// b/" contributes just "/data/a".
struct PathCase {
  const char* dir;  // IO-DATA-DIR, padded with spaces to 36
  const char* name;
  size_t area;
  const char* path;  // the area, trailing spaces trimmed
  bool cut_short;
};

TEST(PathComposition, DirectoryAndNameCutToTheArea) {
  const std::string d20 = "/srv/practice/data1/";                  // 20
  const std::string d30 = "/srv/practice/data/office0001/";        // 30
  const std::string d36 = "/srv/practice/data/office0001/abcde/";  // 36
  const std::string d15 = "/srv/practice1/";                       // 15
  // The expected paths depend on these exact lengths, so a miscounted literal stops the test here
  // instead of producing misleading mismatches below.
  ASSERT_EQ(d20.size(), 20u);
  ASSERT_EQ(d30.size(), 30u);
  ASSERT_EQ(d36.size(), 36u);
  ASSERT_EQ(d15.size(), 15u);
  // Each cut name is what fits after the directory: 36 - 30 leaves six characters, "PROVID", and
  // 24 - 20 leaves four, "APSU". 15 + 9 fills 24 exactly and is not a cut. In s24 the directory
  // itself is cut and no character of the name remains.
  const std::string s20 = d20 + "INSCOMP.DAT", s30 = d30 + "PROVID",
                    s20a = d20 + "APSU", s15 = d15 + "APSUM.DAT",
                    s24 = d36.substr(0, 24);
  const PathCase cases[] = {
      {d20.c_str(), "INSCOMP.DAT", 36, s20.c_str(), false},
      {"", "INSCOMP.DAT", 36, "INSCOMP.DAT", false},
      {" /ignored/", "DX.DAT", 36, "DX.DAT", false},
      {d30.c_str(), "PROVIDER.DAT", 36, s30.c_str(), true},
      {d36.c_str(), "INSCOMP.DAT", 36, d36.c_str(), true},
      {d20.c_str(), "APSUM.DAT", 24, s20a.c_str(), true},
      {d15.c_str(), "APSUM.DAT", 24, s15.c_str(), false},
      {d36.c_str(), "APSUM.DAT", 24, s24.c_str(), true},
      {"/data/a b/", "DX.DAT", 36, "/data/aDX.DAT", false},
  };
  for (const PathCase& p : cases) {
    std::string dir(36, ' ');
    dir.replace(0, std::strlen(p.dir), p.dir);
    dir.resize(36);
    // Other text follows the 36 characters directly, so a directory that fills its field has
    // neither a space nor a NUL behind it to mark its end.
    std::string extra = dir + "beyond the directory field";
    // One byte more than the largest area, so that area[p.area] is a valid guard byte even when
    // the area is 36 long.
    char area[37];
    std::memset(area, '#', sizeof area);
    ComposedPath r =
        compose_path(area, p.area, extra.data(), p.name, std::strlen(p.name));
    std::string want(p.path);
    // The unused rest of the area must hold spaces, with no '#' left over, while the reported
    // length leaves that padding out.
    want.resize(p.area, ' ');
    EXPECT_EQ(std::string(area, p.area), want) << p.dir << " + " << p.name;
    EXPECT_EQ(r.length, std::strlen(p.path));
    EXPECT_EQ(r.cut_short, p.cut_short) << p.dir << " + " << p.name;
    EXPECT_EQ(area[p.area], '#');  // nothing past the area
  }
}

// A NUL can end no file name: a directory that holds one is reported, so
// that the path is never opened. Only the directory counts: a NUL after
// its first space is not part of it.
TEST(PathComposition, NulInTheDirectoryIsReported) {
  using namespace std::string_literals;
  // The s suffix keeps the characters from the NUL onward; a plain literal converted to
  // std::string would end at it.
  const std::pair<std::string, bool> cases[] = {
      {"/data/X\0"s, true}, {"/data/\0"s, true},   {"\0/data/"s, true},
      {"/da\0ta/"s, true},  {"/data/ \0"s, false}, {"/data/"s, false},
  };
  for (const auto& [text, nul] : cases) {
    std::string dir = text;
    dir.resize(36, ' ');
    char area[36];
    ComposedPath r = compose_path(area, sizeof area, dir.data(), "DX.DAT", 6);
    // Without a space, find gives npos and the whole text is taken. The composed area is still
    // compared through the NUL: the name is appended after it, and only the flag tells the caller
    // not to open the path.
    std::string d = text.substr(0, text.find(' '));
    EXPECT_EQ(std::string(area, d.size() + 6), d + "DX.DAT");
    EXPECT_EQ(r.nul_in_dir, nul) << d.size();
    EXPECT_EQ(r.unusable(), nul) << d.size();
    EXPECT_FALSE(r.cut_short);
  }
}

TEST(ModuleTable, RowsAreConsistent) {
  std::set<std::string> names;
  std::set<int> positions;
  for (const ModuleRow& r : kModuleTable) {
    EXPECT_TRUE(names.insert(r.entry).second) << r.entry;
    // Comparing addresses shows that the lookup returns this very row and not an earlier one of
    // the same name.
    EXPECT_EQ(find_module_row(r.entry), &r);
    // Physical names: at most eight characters and ".DAT".
    std::string n = r.physical_name;
    EXPECT_LE(n.size(), 12u) << r.entry;
    EXPECT_EQ(n.substr(n.size() - 4), ".DAT") << r.entry;
    // Zero marks an unused slot. The set of positions spans the whole table, so no two entries may
    // share a state position, nor may one entry list a position twice.
    for (int p : r.state_positions) {
      if (p == 0) continue;
      EXPECT_GE(p, kFirstStatePosition) << r.entry;
      EXPECT_LE(p, kLastStatePosition) << r.entry;
      EXPECT_TRUE(positions.insert(p).second) << r.entry << " " << p;
    }
    // This set is fresh for each row, since different entries may accept the same code. A zero
    // ends the list.
    std::set<int> codes;
    for (uint8_t c : r.codes) {
      if (c == 0) break;
      EXPECT_TRUE(codes.insert(c).second) << r.entry << " " << int{c};
    }
    EXPECT_EQ(codes.count(12), 0u);
    // The close-after codes and retry reads are accepted codes.
    for (int c = 0; c < 100; ++c) {
      if (r.close_after.has(c) || r.retry_reads.has(c)) {
        EXPECT_EQ(codes.count(c), 1u) << r.entry << " " << c;
      }
    }
    // CUSTIO must have no first state position, and every other entry must have one.
    EXPECT_EQ(r.state_positions[0] == 0, std::string(r.entry) == "CUSTIO");
  }
  EXPECT_EQ(names.size(), kModuleCount);
  EXPECT_EQ(find_module_row("APSUMIO")->path_area_length, 24);
}

// ------------------------------------------------------------- statuses

TEST(StatusText, ClassNineShowsItsNumberInThreeDigits) {
  const std::pair<Status, const char*> cases[] = {
      {engine::kOk, "00"},
      {engine::kLengthMismatch, "04"},
      {engine::kNotFound, "23"},
      {engine::kRecordLocked, "9/068"},
      {Status::class9(0), "9/000"},
      {Status::class9(7), "9/007"},
      {Status::class9(255), "9/255"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(engine::to_string(s), text);
}

// One set collects the texts of both tables, so an error number may not repeat the wording of a
// status either.
TEST(StatusText, EveryNamedStatusHasAMeaningOfItsOwn) {
  std::set<std::string> texts;
  for (const engine::StatusMeaning& m : engine::kStatusMeanings) {
    EXPECT_STREQ(engine::meaning(m.status), m.text);
    EXPECT_TRUE(texts.insert(m.text).second) << m.text;
  }
  for (const engine::ErrorMeaning& m : engine::kErrorMeanings) {
    EXPECT_STREQ(engine::meaning(Status::class9(m.number)), m.text);
    EXPECT_TRUE(texts.insert(m.text).second) << m.text;
  }
  EXPECT_STREQ(engine::meaning(engine::kRecordLocked),
               "the record is locked by another open");
  // What the tables do not name.
  EXPECT_STREQ(engine::meaning(Status::class9(1)), "engine error");
  // An unnamed status outside class 9 falls back to "failed", whereas an unnamed class 9 number
  // gives "engine error".
  EXPECT_STREQ(engine::meaning(st("3x")), "failed");
}

// Class 0 goes by the first digit only, so "05" belongs to it even though the end-of-call mapping
// turns it into "016".
TEST(StatusText, ClassZeroIsSuccessfulCompletion) {
  for (const char* s : {"00", "02", "04", "05"}) {
    EXPECT_TRUE(st(s).is_class0()) << s;
  }
  for (const char* s : {"10", "23", "35", "41"}) {
    EXPECT_FALSE(st(s).is_class0()) << s;
  }
  EXPECT_FALSE(engine::kRecordLocked.is_class0());
}

// -------------------------------------------- definitions under their rows

// A definition that does not fit its row is refused, with the reason; the
// entries' units are checked so when they are compiled.
TEST(ModuleTable, ADefinitionMustFitItsRow) {
  // Static constexpr, because the cases below hold the row's address and the static_assert at the
  // end needs its value while compiling.
  static constexpr ModuleRow kRow{
      .entry = "TESTIO",
      .physical_name = "TEST.DAT",
      .state_positions = {542},
      .codes = {10, 11, 15, 20, 21, 30, 31, 40, 50, 60, 90}};
  static constexpr ModuleRow kWithOwnCode{.entry = "TESTIO",
                                          .physical_name = "TEST.DAT",
                                          .state_positions = {542},
                                          .codes = {10, 14, 90}};
  static constexpr ModuleRow kWithView{.entry = "TESTIO",
                                       .physical_name = "TEST.DAT",
                                       .second_view = false,
                                       .state_positions = {542},
                                       .codes = {10, 13, 90}};
  // Keys are offset, length and duplicates allowed. The second key covers offsets 8 to 11, so a
  // caller record of 10 characters cuts through it, which the last case uses.
  static constexpr FileSpec kTwoKeys{.record_length = 20,
                                     .key_count = 2,
                                     .keys = {{0, 8, false}, {8, 4, true}}};
  static constexpr FileSpec kOneKey{
      .record_length = 20, .key_count = 1, .keys = {{0, 8, false}}};
  // The body is empty because the check asks only whether a code has an operation; nothing here
  // runs it.
  constexpr Operation kOwn = [](Module&) {};
  struct Case {
    const char* what;
    const ModuleRow* row;
    EntryDef def;
    const char* fault;  // nullptr: the definition fits
  };
  // Most refused cases differ from a fitting definition in one respect, so the expected text
  // points to a single cause.
  const Case cases[] = {
      {"fits",
       &kRow,
       {.entry = "TESTIO", .file = kTwoKeys, .caller_record_length = 20},
       nullptr},
      {"another name",
       &kRow,
       {.entry = "OTHERIO", .file = kTwoKeys, .caller_record_length = 20},
       "the definition and its row name different entries"},
      {"21 with no alternate key",
       &kRow,
       {.entry = "TESTIO", .file = kOneKey, .caller_record_length = 20},
       "a code the row accepts has no operation"},
      {"14 with no operation of its own",
       &kWithOwnCode,
       {.entry = "TESTIO", .file = kOneKey, .caller_record_length = 20},
       "a code the row accepts has no operation"},
      {"14 with one",
       &kWithOwnCode,
       {.entry = "TESTIO",
        .file = kOneKey,
        .caller_record_length = 20,
        .overrides = {{14, kOwn}}},
       nullptr},
      {"an operation for a code not accepted",
       &kRow,
       {.entry = "TESTIO",
        .file = kTwoKeys,
        .caller_record_length = 20,
        .overrides = {{32, kOwn}}},
       "an operation of its own for a code the row does not accept"},
      {"13 with no view",
       &kWithView,
       {.entry = "TESTIO", .file = kOneKey, .caller_record_length = 20},
       "a code the row accepts has no operation"},
      {"a key beyond the caller's record",
       &kRow,
       {.entry = "TESTIO", .file = kTwoKeys, .caller_record_length = 10},
       "a key lies outside the record"},
  };
  for (const Case& c : cases) {
    const char* fault = definition_fault_of(*c.row, c.def);
    if (c.fault == nullptr) {
      EXPECT_EQ(fault, nullptr) << c.what << ": " << fault;
    } else {
      EXPECT_STREQ(fault, c.fault) << c.what;
    }
  }
  // Found while compiling.
  static_assert(&module_row("INSCIO") == &kModuleTable[19]);
  // Keeps definition_fault_of usable in constant expressions: a change that makes it run-time only
  // breaks the build here.
  static_assert(definition_fault_of(
                    kRow, EntryDef{.entry = "TESTIO",
                                   .file = kTwoKeys,
                                   .caller_record_length = 20}) == nullptr);
}

}  // namespace
}  // namespace kalvoio::io
