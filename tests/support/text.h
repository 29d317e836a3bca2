// Files and text for the tests and benchmarks: a file's bytes, whole; the
// lines of a text; whether a text holds a part.
#pragma once

#include <string>
#include <vector>

namespace kalvoio::test_support {

// The bytes of the file at `path` ("" when it cannot be read).
std::string slurp(const std::string& path);
// Makes the file at `path` hold exactly `data`.
void spit(const std::string& path, const std::string& data);
// The lines of `text`, without their newlines.
std::vector<std::string> lines(const std::string& text);
// Does `text` hold `part`?
bool has(const std::string& text, const std::string& part);

}  // namespace kalvoio::test_support
