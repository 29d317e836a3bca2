/*
 * Reads and writes whole files in binary mode, so that no newline is translated, and splits and
 * searches text in memory.
 */
#include "tests/support/text.h"

#include <fstream>
#include <sstream>

namespace kalvoio::test_support {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) v.push_back(l);
  return v;
}

bool has(const std::string& text, const std::string& part) {
  // An empty `part` is found in any text, even an empty one.
  return text.find(part) != std::string::npos;
}

}  // namespace kalvoio::test_support
