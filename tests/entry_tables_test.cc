// The three lists of the 29 entries agree: the library's module table
// (io/module_table.h, what the entries do), the public header's
// declarations (include/kalvoio.h, what a caller can call) and the tests'
// own table (entry_table.h, written apart so that a wrong row in the
// module table fails a test). A row added to one and not the others, or a
// fact that differs, fails here by name.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "io/module_table.h"
#include "tests/entry_table.h"

namespace {

using kalvoio::io::CloseForm;
using kalvoio::io::kModuleTable;
using kalvoio::io::ModuleRow;
using kalvoio::io::RewriteForm;
using kalvoio::testing::EntryInfo;
using kalvoio::testing::kEntries;

std::set<std::string> module_names() {
  std::set<std::string> s;
  for (const ModuleRow& r : kModuleTable) s.insert(r.entry);
  return s;
}

TEST(EntryTables, TheHeaderDeclaresExactlyTheModuleTablesEntries) {
  std::ifstream in(KALVOIO_PUBLIC_HEADER);
  ASSERT_TRUE(in) << KALVOIO_PUBLIC_HEADER;
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  const std::regex decl(R"(KALVOIO_CALL\s+([A-Z0-9]+)\s*\(\s*char)");
  std::set<std::string> declared;
  for (std::sregex_iterator i(text.begin(), text.end(), decl), end; i != end;
       ++i)
    declared.insert((*i)[1]);
  EXPECT_EQ(declared, module_names());
}

const ModuleRow* row_of(const char* name) {
  for (const ModuleRow& r : kModuleTable)
    if (std::string(r.entry) == name) return &r;
  return nullptr;
}

// A list of codes ended by 0, as a set.
template <size_t N>
std::set<int> codes_of(const uint8_t (&list)[N]) {
  std::set<int> s;
  for (uint8_t c : list) {
    if (c == 0) break;
    s.insert(c);
  }
  return s;
}

std::set<int> codes_of(const kalvoio::io::CodeSet& c) {
  std::set<int> s;
  for (int x = 0; x < 100; ++x)
    if (c.has(x)) s.insert(x);
  return s;
}

TEST(EntryTables, TheTestsTableAgreesWithTheModuleTable) {
  std::set<std::string> tested;
  for (const EntryInfo& e : kEntries) {
    SCOPED_TRACE(e.name);
    tested.insert(e.name);
    const ModuleRow* r = row_of(e.name);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->physical_name, e.file);
    EXPECT_EQ(r->state_positions[0], e.state);
    // The tests' table lists only a second position that calls change
    // (CREDIO's 580 is tested, never changed).
    if (e.second != 0) {
      EXPECT_EQ(r->state_positions[1], e.second);
    }
    EXPECT_EQ(codes_of(r->codes), codes_of(e.codes.list));
    EXPECT_EQ(codes_of(r->retry_reads), codes_of(e.retry_reads.list));
    EXPECT_EQ(codes_of(r->close_after), codes_of(e.closes_after.list));
    EXPECT_EQ(r->close == CloseForm::kUnconditional, e.unconditional_close);
    if (r->rewrite != RewriteForm::kNone) {
      EXPECT_EQ(r->rewrite == RewriteForm::kLocked,
                e.rewrite == kalvoio::testing::Rewrite::kLocked);
      EXPECT_EQ(r->rewrite == RewriteForm::kUnlockedRead,
                e.rewrite == kalvoio::testing::Rewrite::kUnlockedRead);
    }
    EXPECT_EQ(r->lock_mode == kalvoio::engine::LockMode::kNone,
              e.lock_mode_none);
    EXPECT_EQ(r->second_view, e.second_view);
    EXPECT_EQ(r->delivers_only_on_00, e.delivers_only_on_00);
    EXPECT_EQ(r->shows_file_path, e.shows_path);
    EXPECT_EQ(r->path_area_length, e.path_area);
    EXPECT_EQ(r->maps_at_end, e.template_entry);
  }
  EXPECT_EQ(tested, module_names());
}

}  // namespace
