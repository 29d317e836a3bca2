/*
 * Counts the calls that reach the one point named in the environment, in statics that last between
 * calls, and stops the process at the chosen count.
 */
#include "engine/test_pause.h"

#include <cstdlib>
#include <string>

#include "engine/platform.h"

namespace kalvoio::engine {

void test_pause(const char* point) {
  static bool read = false;
  static std::string name;
  static long at = 1, hits = 0;
  if (!read) {
    read = true;
    std::string v;
    if (platform::environment_value("KALVOIO_TEST_PAUSE", &v)) {
      size_t colon = v.find(':');
      name = v.substr(0, colon);
      if (colon != std::string::npos)
        at = std::strtol(v.c_str() + colon + 1, nullptr, 10);
    }
  }
  if (name.empty() || name != point) return;
  // With "commit:3" only the third arrival stops; a count that strtol reads as 0 never matches,
  // since hits is already 1 at the first comparison.
  if (++hits == at) platform::stop_for_test();
}

}  // namespace kalvoio::engine
