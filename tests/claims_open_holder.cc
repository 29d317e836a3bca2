// Keeps a claim or ledger file open in a second process, through the entry
// libkalvoio.so exports:
//   claims_open_holder ENTRY DIR CODE
// Calls ENTRY with function CODE ("10" or "11") on the data directory DIR,
// prints the return code with positions 53-57 ("000 00   "), keeps the file
// open until its standard input closes, then calls "90".
#include <cstdio>
#include <cstring>
#include <string>

#include "kalvoio.h"

namespace {

struct Named {
  const char* name;
  kalvoio_entry_fn fn;
};
constexpr Named kEntries[] = {
    {"CLAIMIO", CLAIMIO}, {"CLMHIO", CLMHIO}, {"CLMSIO", CLMSIO},
    {"EMCHIO", EMCHIO},   {"CREDIO", CREDIO}, {"DEBITIO", DEBITIO},
    {"CRSPIO", CRSPIO},   {"DAYSIO", DAYSIO}, {"STMTHIO", STMTHIO},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strlen(argv[3]) != 2 || std::strlen(argv[2]) > 36) {
    std::fprintf(stderr, "usage: %s ENTRY DIR CODE\n", argv[0]);
    return 2;
  }
  kalvoio_entry_fn fn = nullptr;
  for (const Named& e : kEntries)
    if (std::strcmp(e.name, argv[1]) == 0) fn = e.fn;
  if (fn == nullptr) return 2;
  char control[616];
  std::memset(control, ' ', sizeof control);
  std::memcpy(control + 46, "000", 3);
  std::memcpy(control + 70, argv[3], 2);
  std::memcpy(control + 320, argv[2], std::strlen(argv[2]));
  std::memset(control + 536, 'C', 80);
  static char record[512];
  std::memset(record, ' ', sizeof record);
  fn(control, record);
  std::printf("%.3s %.5s\n", control + 46, control + 52);
  std::fflush(stdout);
  char buf[64];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  std::memcpy(control + 46, "000", 3);
  std::memcpy(control + 70, "90", 2);
  fn(control, record);
  return 0;
}
