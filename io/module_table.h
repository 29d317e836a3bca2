// The table of the library's 29 I/O entries: for each, its data file, its
// positions in IO-OPEN-TABLE, the function codes it accepts in dispatch
// order, and which of the shared departures from the module template it
// takes. An entry's own unit (files/...) adds its file definition and any
// departure the table cannot say. The public header's declarations
// (include/kalvoio.h) and the tests' own table (tests/entry_table.h) are
// held to this one by tests/entry_tables_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "engine/file.h"

namespace kalvoio::io {

// A set of two-digit function codes (0-99).
class CodeSet {
 public:
  constexpr CodeSet() = default;
  constexpr CodeSet(std::initializer_list<int> codes) {
    for (int c : codes) add(c);
  }
  constexpr void add(int c) {
    if (c < 64) {
      lo_ |= uint64_t{1} << c;
    } else {
      hi_ |= uint64_t{1} << (c - 64);
    }
  }
  constexpr bool has(int code) const {
    if (code < 0 || code > 99) return false;
    return code < 64 ? (lo_ >> code) & 1 : (hi_ >> (code - 64)) & 1;
  }

 private:
  uint64_t lo_ = 0;
  uint64_t hi_ = 0;
};

// Which open a closed file gets for "20" (positioning on the prime key):
// the steps of the entry's "10" or those of its "11".
enum class OpenFor20 : uint8_t { kAs10, kAs11 };

// The form of "50".
enum class RewriteForm : uint8_t {
  kNone,          // "50" not accepted
  kPlain,         // the engine rewrites the caller's record
  kLocked,        // locked read by prime key, rewrite, release of the locks
  kUnlockedRead,  // plain read by prime key, rewrite, release of the locks
};

// The form of "90".
enum class CloseForm : uint8_t {
  kNone,           // "90" not accepted
  kTemplate,       // "015" on "C", else close and "C"
  kOnIODOnly,      // as kTemplate, but only "I", "O" and "D" count as open
  kUnconditional,  // map a pending status, close whatever the state says,
                   // "C", IO-FILE-STATUS back to "00"; never "015"
};

inline constexpr int kMaxCodes = 16;

struct ModuleRow {
  const char* entry;          // exported name, e.g. "INSCIO"
  const char* physical_name;  // e.g. "INSCOMP.DAT"
  // A second physical name the entry opens under its main definition
  // ("ARCLAIM.DAT" in CLAIMIO), or nullptr.
  const char* second_physical_name = nullptr;
  // A second record view (record sequential) over the same data file,
  // opened by "13" and read by "31" while the entry's state is "S".
  bool second_view = false;
  // 1-based positions in IO-CONTROL: the main file's IO-OPEN-STATE and a
  // second position where the entry has one; 0 for none.
  uint16_t state_positions[2] = {0, 0};
  // Accepted function codes in dispatch order, ended by 0.
  uint8_t codes[kMaxCodes] = {};
  OpenFor20 open_for_20 = OpenFor20::kAs11;
  // Reads that turn the retry-on-lock flag on just before they are issued.
  CodeSet retry_reads = {};
  RewriteForm rewrite = RewriteForm::kPlain;
  CloseForm close = CloseForm::kTemplate;
  // Operations after which the unconditional close also runs, always.
  CodeSet close_after = {};
  // The lock mode set before every open.
  engine::LockMode lock_mode = engine::LockMode::kManual;
  uint8_t path_area_length = 36;
  // A call that begins with IO-RETURN-CODE other than "000" is refused
  // with "900" (every entry but CUSTIO).
  bool refuses_unless_000 = true;
  // The end-of-call mapping runs as the call's last step (every entry but
  // CUSTIO, which maps statuses where its own steps say so).
  bool maps_at_end = true;
  // IO-FILE-PATH receives the start of the path (every entry but ERRIO).
  bool shows_file_path = true;
  // A read copies its record into IO-RECORD only when it ended with "00"
  // (ACCTIO); the others copy on any status of class 0 (a duplicate
  // alternate key's "02", a second view's short last record's "04").
  bool delivers_only_on_00 = false;
};

inline constexpr size_t kModuleCount = 29;

inline constexpr CodeSet kAfterReadWriteRewrite{30, 40, 50};

// One row per entry, in the order of their names.
inline constexpr ModuleRow kModuleTable[kModuleCount] = {
    {.entry = "ACCTIO",
     .physical_name = "ACCT.DAT",
     .second_view = true,
     .state_positions = {537},
     .codes = {10, 11, 13, 15, 20, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs10,
     .retry_reads = {30, 31},
     .delivers_only_on_00 = true},
    {.entry = "ANOTIO",
     .physical_name = "ACCTNOTE.DAT",
     .state_positions = {561},
     .codes = {10, 11, 15, 20, 30, 31, 32, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs10,
     .retry_reads = {32},
     .rewrite = RewriteForm::kLocked},
    {.entry = "APPTPIO",
     .physical_name = "APPTPAT.DAT",
     .state_positions = {601},
     .codes = {10, 11, 15, 20, 21, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11,
     .close = CloseForm::kUnconditional,
     .close_after = kAfterReadWriteRewrite},
    {.entry = "APPTSIO",
     .physical_name = "APPTSUM.DAT",
     .state_positions = {600},
     .codes = {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11,
     .close = CloseForm::kUnconditional,
     .close_after = kAfterReadWriteRewrite},
    {.entry = "APPATIO",
     .physical_name = "APPAT.DAT",
     .state_positions = {616},
     .codes = {10, 11, 15, 20, 21, 22, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11,
     .close = CloseForm::kUnconditional,
     .close_after = kAfterReadWriteRewrite},
    {.entry = "APSUMIO",
     .physical_name = "APSUM.DAT",
     .state_positions = {615},
     .codes = {10, 11, 15, 20, 21, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11,
     .close = CloseForm::kUnconditional,
     .close_after = kAfterReadWriteRewrite,
     .path_area_length = 24},
    {.entry = "ATYPIO",
     .physical_name = "ACCTYPE.DAT",
     .state_positions = {538},
     .codes = {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs10,
     .retry_reads = {30, 31}},
    {.entry = "CLAIMIO",
     .physical_name = "CLAIM.DAT",
     .second_physical_name = "ARCLAIM.DAT",
     .state_positions = {539, 578},
     .codes = {10, 11, 15, 17, 20, 21, 30, 31, 32, 33, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs10,
     .retry_reads = {30, 31, 32, 33},
     .rewrite = RewriteForm::kLocked},
    {.entry = "CLMHIO",
     .physical_name = "CLAIMHLD.DAT",
     .state_positions = {557},
     .codes = {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11,
     .rewrite = RewriteForm::kLocked,
     .lock_mode = engine::LockMode::kNone},
    {.entry = "CLMSIO",
     .physical_name = "CLMSUSP.DAT",
     .state_positions = {581},
     .codes = {10, 11, 15, 20, 21, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11},
    {.entry = "CODEIO",
     .physical_name = "CODES.DAT",
     .state_positions = {540},
     .codes = {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs10,
     .retry_reads = {30, 31},
     .rewrite = RewriteForm::kLocked},
    {.entry = "CREDIO",
     .physical_name = "CREDIT.DAT",
     .second_view = true,
     .state_positions = {541, 580},
     .codes = {10, 11, 13, 15, 20, 21, 22, 30, 31, 32, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs10,
     .retry_reads = {30, 32},
     .rewrite = RewriteForm::kLocked},
    {.entry = "CRSPIO",
     .physical_name = "CRSPLIT.DAT",
     .state_positions = {583},
     .codes = {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11},
    {.entry = "CUSTIO",
     .physical_name = "CUSTOMER.DAT",
     .codes = {30, 40, 85, 86},
     .rewrite = RewriteForm::kNone,
     .close = CloseForm::kNone,
     .lock_mode = engine::LockMode::kNone,
     .refuses_unless_000 = false,
     .maps_at_end = false},
    {.entry = "DAYSIO",
     .physical_name = "DAYSTAT.DAT",
     .state_positions = {558},
     .codes = {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11,
     .retry_reads = {30, 31},
     .rewrite = RewriteForm::kLocked},
    {.entry = "DEBITIO",
     .physical_name = "DEBIT.DAT",
     .second_view = true,
     .state_positions = {543, 579},
     .codes = {10, 11, 13, 15, 14, 20, 21, 22, 30, 31, 32, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs10,
     .retry_reads = {30, 31, 32},
     .rewrite = RewriteForm::kLocked},
    {.entry = "DXIO",
     .physical_name = "DX.DAT",
     .state_positions = {545},
     .codes = {10, 11, 15, 20, 21, 30, 31, 32, 33, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11,
     .retry_reads = {32}},
    {.entry = "ERRIO",
     .physical_name = "ERRORS.DAT",
     .state_positions = {546},
     .codes = {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11,
     .retry_reads = {30, 31},
     .rewrite = RewriteForm::kLocked,
     .close = CloseForm::kOnIODOnly,
     .shows_file_path = false},
    {.entry = "EMCHIO",
     .physical_name = "EMCHOLD.DAT",
     .state_positions = {564},
     .codes = {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11,
     .rewrite = RewriteForm::kLocked,
     .lock_mode = engine::LockMode::kNone},
    {.entry = "INSCIO",
     .physical_name = "INSCOMP.DAT",
     .state_positions = {547},
     .codes = {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11},
    {.entry = "INSEXTIO",
     .physical_name = "INSEXT.DAT",
     .state_positions = {613},
     .codes = {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11,
     .retry_reads = {30, 31},
     .rewrite = RewriteForm::kLocked},
    {.entry = "NAMEIO",
     .physical_name = "NAMES.DAT",
     .state_positions = {548},
     .codes = {10, 11, 15, 20, 21, 22, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs10},
    {.entry = "PATIIO",
     .physical_name = "PATINS.DAT",
     .state_positions = {566},
     .codes = {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11},
    {.entry = "PATIO",
     .physical_name = "PAT.DAT",
     .state_positions = {549},
     .codes = {10, 11, 15, 20, 21, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs10,
     .retry_reads = {31},
     .close = CloseForm::kUnconditional,
     .close_after = {30}},
    {.entry = "PLACEIO",
     .physical_name = "PLACE.DAT",
     .state_positions = {550},
     .codes = {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11,
     .retry_reads = {30, 31},
     .rewrite = RewriteForm::kLocked},
    {.entry = "PROCIO",
     .physical_name = "PROC.DAT",
     .state_positions = {551},
     .codes = {10, 11, 15, 20, 30, 31, 32, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11,
     .retry_reads = {30, 31, 32},
     .rewrite = RewriteForm::kLocked},
    {.entry = "PROVIO",
     .physical_name = "PROVIDER.DAT",
     .state_positions = {552},
     .codes = {10, 11, 15, 20, 30, 31, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11,
     .rewrite = RewriteForm::kUnlockedRead},
    {.entry = "REFDRIO",
     .physical_name = "REFERDR.DAT",
     .state_positions = {553},
     .codes = {10, 11, 15, 20, 30, 31, 32, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11,
     .retry_reads = {30},
     .rewrite = RewriteForm::kLocked},
    {.entry = "STMTHIO",
     .physical_name = "STMTHIST.DAT",
     .state_positions = {582},
     .codes = {10, 11, 15, 20, 21, 30, 31, 32, 40, 50, 60, 90},
     .open_for_20 = OpenFor20::kAs11},
};

constexpr bool same_name(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// The row of an entry, found while the entry's unit is compiled: a name
// that has no row does not compile.
consteval const ModuleRow& module_row(const char* entry) {
  for (const ModuleRow& r : kModuleTable) {
    if (same_name(r.entry, entry)) return r;
  }
  throw "no row of the module table has this entry's name";
}

// The row of an entry by its exported name, or nullptr (for tools that take
// an entry's name from their user).
const ModuleRow* find_module_row(const char* entry);

}  // namespace kalvoio::io
