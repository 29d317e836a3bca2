// Engine settings, read from the environment once.
#include <cstdlib>
#include <cstring>

#include "engine/file.h"

namespace kalvoio::engine {
namespace {

Settings read_settings() {
  Settings s;
  if (const char* v = std::getenv("KALVOIO_SYNC")) {
    s.sync_full = std::strcmp(v, "off") != 0;
  }
  if (const char* v = std::getenv("KALVOIO_LOCK_WAIT_MS")) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end != v && ms >= 0) s.lock_wait_ms = ms;
  }
  if (const char* v = std::getenv("KALVOIO_MAP_SIZE")) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (end != v && n > 0) s.map_size = n;
  }
  if (const char* v = std::getenv("KALVOIO_STORAGE")) s.storage = v;
  return s;
}

Settings g_settings = read_settings();

}  // namespace

const Settings& settings() { return g_settings; }
void reload_settings_for_tests() { g_settings = read_settings(); }

}  // namespace kalvoio::engine
