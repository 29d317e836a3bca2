// The server storage's catalog (pg_catalog.cc): the names of files as the
// catalog keeps them, and the catalog's row of a file. Private to
// engine/pg/.
#pragma once

#include <cstdint>
#include <string>

#include "engine/file_types.h"
#include "engine/pg/pg_conn.h"
#include "engine/status.h"

namespace kalvoio::engine::pg {

// The name of the file at `path` in the catalog (pg_catalog.cc says how a
// path becomes one), and the path of a name the catalog gives back.
std::string file_name(const char* path, const std::string& name_root);
std::string text_of_name(const std::string& name);
std::string name_of_text(const char* text);

// The catalog row of a path.
struct CatalogRow {
  bool found = false;
  bool has_table = false;
  int number = 0;
  bool indexed = false;
  uint32_t record_length = 0;
  FileDef def{};
  // Made by a copy, backup or restore that has not yet checked it whole
  // (Sharing::copy): every open but a copy's is refused with 9/081.
  bool incomplete = false;
};

// The catalog's keys, as text: {offset,length,duplicates,...}.
void parse_keys(const char* p, FileDef* def);

// Reads the catalog row of `path` on `c`: "00" (found or not), or the
// failure.
Status look_up(Conn& c, const char* path, CatalogRow* row);

// Gives `path` its catalog row (and so its number) when it has none: a
// row without a table is a name whose file does not exist (yet). "30"
// when the name's directory is not one of the practice's.
Status enter_name(Conn& c, const char* path, CatalogRow* row);

bool same_keys(const FileDef& a, const FileDef& b);

}  // namespace kalvoio::engine::pg
