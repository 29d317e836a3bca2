/*
 * Builds the quoted text in one pass over the bytes, so embedded NULs don't end it.
 */
#include "engine/quoted.h"

#include <cstdio>

namespace kalvoio::engine {

std::string quoted_bytes(const char* p, size_t n, bool json) {
  std::string s = "\"";
  for (size_t i = 0; i < n; ++i) {
    // Where char is signed, byte 0xE9 would otherwise sign-extend and not print as \xE9.
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      s += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, json ? "\\u%04X" : "\\x%02X", c);
      s += buf;
    }
  }
  return s + "\"";
}

}  // namespace kalvoio::engine
