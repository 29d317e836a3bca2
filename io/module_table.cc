/*
 * Looks a name up by exact, case-sensitive linear scan; `entry` must not be null.
 */
#include "io/module_table.h"

#include <cstring>

namespace kalvoio::io {

const ModuleRow* find_module_row(const char* entry) {
  for (const ModuleRow& r : kModuleTable) {
    if (std::strcmp(r.entry, entry) == 0) return &r;
  }
  return nullptr;
}

}  // namespace kalvoio::io
