// What the helper processes that ask CUSTIO for numbers share
// (accounts_peer, pg_restart_peer): one call of CUSTIO with a control block
// and a record area of their own, and the start signal of a helper.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kalvoio.h"

namespace kalvoio::test_support {

// CUSTIO's control block and record area for the data directory `dir`.
struct CustioCall {
  char control[616];
  char record[1120];
  explicit CustioCall(const std::string& dir) {
    std::memset(control, ' ', sizeof control);
    std::memcpy(control + 320, dir.data(), std::min<size_t>(dir.size(), 36));
    std::memset(record, ' ', sizeof record);
  }
  // Calls CUSTIO with function code `fn`; IO-RETURN-CODE.
  std::string run(const char* fn) {
    std::memcpy(control + 46, "000", 3);
    std::memcpy(control + 54, "   ", 3);
    std::memcpy(control + 70, fn, 2);
    CUSTIO(control, record);
    return std::string(control + 46, 3);
  }
  // The file status and its extension.
  std::string detail() const { return std::string(control + 52, 5); }
};

// Says "ready" and waits for a line on standard input (the test's go);
// false when the input ended instead.
inline bool ready_then_go() {
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  return std::fgets(line, sizeof line, stdin) != nullptr;
}

}  // namespace kalvoio::test_support
