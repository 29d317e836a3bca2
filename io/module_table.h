// The table of the library's 29 I/O entries: for each, its data file, its
// positions in IO-OPEN-TABLE, the function codes it accepts in dispatch
// order, and which of the shared departures from the module template it
// takes. An entry's own unit (files/...) adds its file definition and any
// departure the table cannot say.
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
};

inline constexpr size_t kModuleCount = 29;
extern const ModuleRow kModuleTable[kModuleCount];

// The row of an entry by its exported name, or nullptr.
const ModuleRow* find_module_row(const char* entry);

}  // namespace kalvoio::io
