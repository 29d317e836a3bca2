// The library's 29 I/O entries as the tests know them: each entry's data
// file, record lengths, keys, open-state positions, the function codes it
// accepts and the few facts about its variants that change what a caller
// sees. Written out here independently of the library's own module table,
// so that a wrong row there shows as a failing test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "kalvoio.h"

namespace kalvoio::testing {

// One key: a contiguous field of the record.
struct KeyField {
  size_t pos;  // 1-based
  size_t len;
};

// A small set of function codes, ended by 0 ("00" is no code of any entry).
struct Codes {
  uint8_t list[16];
  bool has(int code) const {
    for (uint8_t c : list) {
      if (c == 0) return false;
      if (c == code) return true;
    }
    return false;
  }
};

// How "50" works: the engine rewrites at once; or first reads the record
// with a record lock and the retry-on-lock flag; or first reads it plainly.
enum class Rewrite { kPlain, kLocked, kUnlockedRead };

struct EntryInfo {
  const char* name;
  kalvoio_entry_fn fn;
  const char* file;  // physical name
  int state;         // IO-OPEN-STATE position; 0 for none (CUSTIO)
  int second;        // a second position the entry owns, or 0
  size_t len;        // IO-RECORD
  size_t file_len;   // the stored record
  int key_count;     // key 0 and the alternate keys
  KeyField keys[3];  // keys[0] the prime key, at position 1 in every file
  Codes codes;       // accepted function codes
  char open_for_20;  // the letter "20" leaves on a closed file
  // The letter a read ("30", "31", "21", ...) leaves on a closed file.
  char open_for_reading = 'I';
  int key_for_21 = 1;  // the key "21" positions on
  int key_for_22 = 2;
  // "33" reads by this alternate key; -1 where "33" is a read previous.
  int key_for_33 = -1;
  // Reads that wait for a record another process holds locked.
  Codes retry_reads = {};
  Rewrite rewrite = Rewrite::kPlain;
  // Codes after which the file is closed again and IO-FILE-STATUS is "00";
  // those entries' "90" never answers "015".
  Codes closes_after = {};
  bool unconditional_close = false;
  bool lock_mode_none = false;  // nobody else has the file while it is open
  bool builds_key_1 = false;    // "40" and "50" change IO-RECORD
  bool second_view = false;     // "13" opens a record-sequential view
  size_t view_len = 0;          // the view's record
  // A read copies its record into IO-RECORD only on status "00", not on
  // the other statuses of class 0 (a short view record's "04").
  bool delivers_only_on_00 = false;
  bool shows_path = true;  // IO-FILE-PATH receives the path
  size_t path_area = 36;
  bool template_entry = true;  // false: CUSTIO, whose operations are its own

  // The engine's key list for the helper processes: offset:length:dups.
  std::string key_list() const {
    std::string s;
    for (int k = 0; k < key_count; ++k) {
      if (k) s += ",";
      s += std::to_string(keys[k].pos - 1) + ":" + std::to_string(keys[k].len) +
           ":" + (k ? "1" : "0");
    }
    return s;
  }
  bool accepts(int code) const { return codes.has(code); }
  bool closes(int code) const { return closes_after.has(code); }
  // The positions a call of the entry may change.
  std::vector<int> positions() const {
    std::vector<int> p;
    if (state) p.push_back(state);
    if (second) p.push_back(second);
    return p;
  }
};

inline void PrintTo(const EntryInfo& e, std::ostream* os) { *os << e.name; }
inline void PrintTo(const EntryInfo* e, std::ostream* os) { *os << e->name; }

// clang-format off
inline constexpr Codes kPlainCodes{{10, 11, 15, 20, 30, 31, 40, 50, 60, 90}};
inline constexpr Codes kAfterReadWriteRewrite{{30, 40, 50}};

inline const EntryInfo kEntries[] = {
    {.name = "ACCTIO", .fn = ACCTIO, .file = "ACCT.DAT", .state = 537,
     .second = 0, .len = 308, .file_len = 308, .key_count = 1,
     .keys = {{1, 12}},
     .codes = {{10, 11, 13, 15, 20, 30, 31, 40, 50, 60, 90}},
     .open_for_20 = 'I', .retry_reads = {{30, 31}}, .second_view = true,
     .view_len = 300, .delivers_only_on_00 = true},
    {.name = "ANOTIO", .fn = ANOTIO, .file = "ACCTNOTE.DAT", .state = 561,
     .second = 0, .len = 116, .file_len = 116, .key_count = 1,
     .keys = {{1, 20}},
     .codes = {{10, 11, 15, 20, 30, 31, 32, 40, 50, 60, 90}},
     .open_for_20 = 'I', .retry_reads = {{32}}, .rewrite = Rewrite::kLocked},
    {.name = "APPTPIO", .fn = APPTPIO, .file = "APPTPAT.DAT", .state = 601,
     .second = 0, .len = 692, .file_len = 692, .key_count = 2,
     .keys = {{1, 28}, {29, 16}},
     .codes = {{10, 11, 15, 20, 21, 30, 31, 40, 50, 60, 90}},
     .open_for_20 = 'D', .closes_after = kAfterReadWriteRewrite,
     .unconditional_close = true, .builds_key_1 = true},
    {.name = "APPTSIO", .fn = APPTSIO, .file = "APPTSUM.DAT", .state = 600,
     .second = 0, .len = 22436, .file_len = 22436, .key_count = 1,
     .keys = {{1, 12}}, .codes = kPlainCodes,
     .open_for_20 = 'D', .closes_after = kAfterReadWriteRewrite,
     .unconditional_close = true},
    {.name = "APPATIO", .fn = APPATIO, .file = "APPAT.DAT", .state = 616,
     .second = 0, .len = 102, .file_len = 102, .key_count = 3,
     .keys = {{1, 20}, {21, 10}, {31, 8}},
     .codes = {{10, 11, 15, 20, 21, 22, 30, 31, 40, 50, 60, 90}},
     .open_for_20 = 'D', .closes_after = kAfterReadWriteRewrite,
     .unconditional_close = true},
    {.name = "APSUMIO", .fn = APSUMIO, .file = "APSUM.DAT", .state = 615,
     .second = 0, .len = 2648, .file_len = 2848, .key_count = 2,
     .keys = {{1, 12}, {17, 16}},
     .codes = {{10, 11, 15, 20, 21, 30, 31, 40, 50, 60, 90}},
     .open_for_20 = 'D', .closes_after = kAfterReadWriteRewrite,
     .unconditional_close = true, .path_area = 24},
    {.name = "ATYPIO", .fn = ATYPIO, .file = "ACCTYPE.DAT", .state = 538,
     .second = 0, .len = 152, .file_len = 150, .key_count = 1,
     .keys = {{1, 2}}, .codes = kPlainCodes,
     .open_for_20 = 'I', .retry_reads = {{30, 31}}},
    {.name = "CLAIMIO", .fn = CLAIMIO, .file = "CLAIM.DAT", .state = 539,
     .second = 578, .len = 384, .file_len = 384, .key_count = 2,
     .keys = {{1, 14}, {343, 8}},
     .codes = {{10, 11, 15, 17, 20, 21, 30, 31, 32, 33, 40, 50, 60, 90}},
     .open_for_20 = 'I', .retry_reads = {{30, 31, 32, 33}},
     .rewrite = Rewrite::kLocked},
    {.name = "CLMHIO", .fn = CLMHIO, .file = "CLAIMHLD.DAT", .state = 557,
     .second = 0, .len = 26, .file_len = 26, .key_count = 1,
     .keys = {{1, 18}}, .codes = kPlainCodes,
     .open_for_20 = 'D', .rewrite = Rewrite::kLocked, .lock_mode_none = true},
    {.name = "CLMSIO", .fn = CLMSIO, .file = "CLMSUSP.DAT", .state = 581,
     .second = 0, .len = 40, .file_len = 40, .key_count = 2,
     .keys = {{1, 14}, {15, 8}},
     .codes = {{10, 11, 15, 20, 21, 30, 31, 40, 50, 60, 90}},
     .open_for_20 = 'D'},
    {.name = "CODEIO", .fn = CODEIO, .file = "CODES.DAT", .state = 540,
     .second = 0, .len = 50, .file_len = 50, .key_count = 1,
     .keys = {{1, 2}}, .codes = kPlainCodes,
     .open_for_20 = 'I', .retry_reads = {{30, 31}},
     .rewrite = Rewrite::kLocked},
    // Position 580 is CREDIO's too, but only tested: it is never changed.
    {.name = "CREDIO", .fn = CREDIO, .file = "CREDIT.DAT", .state = 541,
     .second = 0, .len = 132, .file_len = 132, .key_count = 3,
     .keys = {{1, 16}, {17, 16}, {87, 8}},
     .codes = {{10, 11, 13, 15, 20, 21, 22, 30, 31, 32, 40, 50, 60, 90}},
     .open_for_20 = 'D', .open_for_reading = 'D', .retry_reads = {{30, 32}},
     .rewrite = Rewrite::kLocked, .second_view = true, .view_len = 124},
    {.name = "CRSPIO", .fn = CRSPIO, .file = "CRSPLIT.DAT", .state = 583,
     .second = 0, .len = 28, .file_len = 28, .key_count = 1,
     .keys = {{1, 20}}, .codes = kPlainCodes, .open_for_20 = 'D'},
    {.name = "CUSTIO", .fn = CUSTIO, .file = "CUSTOMER.DAT", .state = 0,
     .second = 0, .len = 1120, .file_len = 1120, .key_count = 0, .keys = {},
     .codes = {{30, 40, 85, 86}}, .open_for_20 = 'C', .lock_mode_none = true,
     .template_entry = false},
    {.name = "DAYSIO", .fn = DAYSIO, .file = "DAYSTAT.DAT", .state = 558,
     .second = 0, .len = 50, .file_len = 50, .key_count = 1,
     .keys = {{1, 26}}, .codes = kPlainCodes,
     .open_for_20 = 'D', .retry_reads = {{30, 31}},
     .rewrite = Rewrite::kLocked},
    {.name = "DEBITIO", .fn = DEBITIO, .file = "DEBIT.DAT", .state = 543,
     .second = 579, .len = 172, .file_len = 172, .key_count = 3,
     .keys = {{1, 16}, {121, 8}, {111, 8}},
     .codes = {{10, 11, 13, 15, 14, 20, 21, 22, 30, 31, 32, 40, 50, 60, 90}},
     .open_for_20 = 'I', .retry_reads = {{30, 31, 32}},
     .rewrite = Rewrite::kLocked, .second_view = true, .view_len = 160},
    {.name = "DXIO", .fn = DXIO, .file = "DX.DAT", .state = 545,
     .second = 0, .len = 60, .file_len = 60, .key_count = 3,
     .keys = {{1, 8}, {9, 6}, {15, 24}},
     .codes = {{10, 11, 15, 20, 21, 30, 31, 32, 33, 40, 50, 60, 90}},
     .open_for_20 = 'D', .key_for_21 = 2, .key_for_33 = 1,
     .retry_reads = {{32}}},
    {.name = "ERRIO", .fn = ERRIO, .file = "ERRORS.DAT", .state = 546,
     .second = 0, .len = 58, .file_len = 58, .key_count = 1,
     .keys = {{1, 3}}, .codes = kPlainCodes,
     .open_for_20 = 'D', .retry_reads = {{30, 31}},
     .rewrite = Rewrite::kLocked, .shows_path = false},
    {.name = "EMCHIO", .fn = EMCHIO, .file = "EMCHOLD.DAT", .state = 564,
     .second = 0, .len = 48, .file_len = 48, .key_count = 1,
     .keys = {{1, 42}}, .codes = kPlainCodes,
     .open_for_20 = 'D', .rewrite = Rewrite::kLocked, .lock_mode_none = true},
    {.name = "INSCIO", .fn = INSCIO, .file = "INSCOMP.DAT", .state = 547,
     .second = 0, .len = 224, .file_len = 224, .key_count = 1,
     .keys = {{1, 4}}, .codes = kPlainCodes, .open_for_20 = 'D'},
    {.name = "INSEXTIO", .fn = INSEXTIO, .file = "INSEXT.DAT", .state = 613,
     .second = 0, .len = 400, .file_len = 400, .key_count = 1,
     .keys = {{1, 4}}, .codes = kPlainCodes,
     .open_for_20 = 'D', .retry_reads = {{30, 31}},
     .rewrite = Rewrite::kLocked},
    {.name = "NAMEIO", .fn = NAMEIO, .file = "NAMES.DAT", .state = 548,
     .second = 0, .len = 68, .file_len = 68, .key_count = 3,
     .keys = {{1, 24}, {25, 10}, {35, 10}},
     .codes = {{10, 11, 15, 20, 21, 22, 30, 31, 40, 50, 60, 90}},
     .open_for_20 = 'I'},
    {.name = "PATIIO", .fn = PATIIO, .file = "PATINS.DAT", .state = 566,
     .second = 0, .len = 160, .file_len = 160, .key_count = 1,
     .keys = {{1, 12}}, .codes = kPlainCodes, .open_for_20 = 'D'},
    {.name = "PATIO", .fn = PATIO, .file = "PAT.DAT", .state = 549,
     .second = 0, .len = 284, .file_len = 284, .key_count = 2,
     .keys = {{1, 10}, {11, 10}},
     .codes = {{10, 11, 15, 20, 21, 30, 31, 40, 50, 60, 90}},
     .open_for_20 = 'I', .retry_reads = {{31}}, .closes_after = {{30}},
     .unconditional_close = true},
    {.name = "PLACEIO", .fn = PLACEIO, .file = "PLACE.DAT", .state = 550,
     .second = 0, .len = 120, .file_len = 120, .key_count = 1,
     .keys = {{1, 4}}, .codes = kPlainCodes,
     .open_for_20 = 'D', .retry_reads = {{30, 31}},
     .rewrite = Rewrite::kLocked},
    {.name = "PROCIO", .fn = PROCIO, .file = "PROC.DAT", .state = 551,
     .second = 0, .len = 132, .file_len = 132, .key_count = 1,
     .keys = {{1, 9}},
     .codes = {{10, 11, 15, 20, 30, 31, 32, 40, 50, 60, 90}},
     .open_for_20 = 'D', .retry_reads = {{30, 31, 32}},
     .rewrite = Rewrite::kLocked},
    {.name = "PROVIO", .fn = PROVIO, .file = "PROVIDER.DAT", .state = 552,
     .second = 0, .len = 400, .file_len = 400, .key_count = 1,
     .keys = {{1, 2}}, .codes = kPlainCodes,
     .open_for_20 = 'D', .rewrite = Rewrite::kUnlockedRead},
    {.name = "REFDRIO", .fn = REFDRIO, .file = "REFERDR.DAT", .state = 553,
     .second = 0, .len = 182, .file_len = 182, .key_count = 1,
     .keys = {{1, 4}},
     .codes = {{10, 11, 15, 20, 30, 31, 32, 40, 50, 60, 90}},
     .open_for_20 = 'D', .retry_reads = {{30}}, .rewrite = Rewrite::kLocked},
    {.name = "STMTHIO", .fn = STMTHIO, .file = "STMTHIST.DAT", .state = 582,
     .second = 0, .len = 246, .file_len = 246, .key_count = 2,
     .keys = {{1, 8}, {9, 20}},
     .codes = {{10, 11, 15, 20, 21, 30, 31, 32, 40, 50, 60, 90}},
     .open_for_20 = 'D'},
};
// clang-format on

inline constexpr size_t kEntryCount = sizeof kEntries / sizeof kEntries[0];
static_assert(kEntryCount == 29);

// The entry named `name`; a name the table does not have ends the test
// program.
inline const EntryInfo& entry(const std::string& name) {
  for (const EntryInfo& e : kEntries)
    if (name == e.name) return e;
  std::abort();
}

// The template entries (all but CUSTIO) that `keep` selects.
template <class Pred>
std::vector<const EntryInfo*> entries_where(Pred keep) {
  std::vector<const EntryInfo*> v;
  for (const EntryInfo& e : kEntries)
    if (e.template_entry && keep(e)) v.push_back(&e);
  return v;
}

inline std::string two_digits(int code) {
  char s[3] = {static_cast<char>('0' + code / 10 % 10),
               static_cast<char>('0' + code % 10), 0};
  return s;
}

}  // namespace kalvoio::testing
