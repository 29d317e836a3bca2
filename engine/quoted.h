#pragma once

#include <cstddef>
#include <string>

namespace kalvoio::engine {

// Bytes of a record or key as text for a message: in double quotes, a quote
// or a backslash behind a backslash, printable ASCII as it is, any other
// byte as \xHH (for JSON, `json`: as \u00HH), so that trailing spaces and
// binary keys show.
std::string quoted_bytes(const char* p, size_t n, bool json = false);

}  // namespace kalvoio::engine
