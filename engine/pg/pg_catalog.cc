// The server storage's catalog: one row per file (its composed path, its
// number, whether it is indexed, its record length and keys), read and
// entered here; the names of files as the catalog keeps them.
#include "engine/pg/pg_catalog.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/platform.h"
#include "engine/storage.h"
#include "engine/storage_name.h"

namespace kalvoio::engine::pg {
namespace {

// The name of the file at `path` in the catalog: the path as the entries
// composed it, made absolute from the working directory when it is
// relative (as the local disk would find it), with "." and ".." and
// doubled separators taken out, so that every spelling of one file names
// it alike; below KALVOIO_NAME_ROOT, the path from there, so that
// workstations that reach the practice's files by different local paths
// name them alike too (storage_name.h).
//
// The catalog keeps names as text, and a path is bytes that need not be
// UTF-8. A name is stored as its UTF-8 where it is UTF-8, so names stored
// before stay found; a byte b that is not part of a UTF-8 character is
// stored as the character U+F700 + b (one of 128 characters of the private
// use area), and so is each byte of such a character where the path holds
// one itself. The map is one to one, and the catalog's text gives the
// bytes back (name_of_text).
constexpr uint32_t kByteEscape = 0xF700;

// The length of the UTF-8 character at p (n bytes left), 0 when none
// begins there; *cp its code point.
size_t utf8_char(const unsigned char* p, size_t n, uint32_t* cp) {
  unsigned char c = p[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  uint32_t v, low;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, v = c & 0x1F, low = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, v = c & 0x0F, low = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, v = c & 0x07, low = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  if (v < low || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

}  // namespace

std::string text_of_name(const std::string& name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    size_t len = utf8_char(p + i, n - i, &cp);
    if (len > 0 && !(cp >= kByteEscape + 0x80 && cp <= kByteEscape + 0xFF)) {
      out.append(name, i, len);
      i += len;
      continue;
    }
    // One byte, or each byte of a character that is itself an escape.
    for (size_t j = 0; j < (len ? len : 1); ++j) {
      uint32_t e = kByteEscape + p[i + j];
      out += static_cast<char>(0xE0 | (e >> 12));
      out += static_cast<char>(0x80 | ((e >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (e & 0x3F));
    }
    i += len ? len : 1;
  }
  return out;
}

std::string name_of_text(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const size_t n = std::strlen(text);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    size_t len = utf8_char(p + i, n - i, &cp);
    if (len == 3 && cp >= kByteEscape + 0x80 && cp <= kByteEscape + 0xFF) {
      out += static_cast<char>(cp - kByteEscape);
    } else {
      out.append(text + i, len ? len : 1);
    }
    i += len ? len : 1;
  }
  return out;
}

std::string file_name(const char* path, const std::string& name_root) {
  std::string cwd;
  if (!platform::current_directory(&cwd)) cwd.clear();
  return text_of_name(storage_name(path, cwd, name_root, kHostPathRules));
}

// The catalog's keys, as text: {offset,length,duplicates,...}.
void parse_keys(const char* p, FileDef* def) {
  int vals[3 * kMaxKeys];
  int n = 0;
  while (*p && n < 3 * kMaxKeys) {
    if (*p == '-' || (*p >= '0' && *p <= '9')) {
      char* end = nullptr;
      vals[n++] = static_cast<int>(std::strtol(p, &end, 10));
      p = end;
    } else {
      ++p;
    }
  }
  def->key_count = static_cast<uint8_t>(n / 3);
  for (int k = 0; k < n / 3; ++k) {
    def->keys[k].offset = static_cast<uint16_t>(vals[3 * k]);
    def->keys[k].length = static_cast<uint16_t>(vals[3 * k + 1]);
    def->keys[k].duplicates = vals[3 * k + 2] != 0;
  }
}

// Reads the catalog row of `path` on `c`: "00" (found or not), or the
// failure.
Status look_up(Conn& c, const char* path, CatalogRow* row) {
  *row = CatalogRow{};
  static const Oid types[1] = {kTextOid};
  // (The incomplete mark read so that a catalog set up before it had the
  // column still answers.)
  c.prepare(-1,
            "SELECT number, indexed, record_length, keys::text, "
            "to_regclass('kalvoio.f' || number) IS NOT NULL, "
            "coalesce((to_jsonb(c) ->> 'incomplete')::boolean, false) "
            "FROM kalvoio.catalog c WHERE path = $1",
            1, types);
  const char* v[1] = {path};
  c.exec(-1, 1, v, nullptr, nullptr, 0);
  Result r;
  if (!c.answers(&r, 1)) return kLost;
  if (!tuples(r)) {
    if (is_loss(c, r)) return kLost;
    Status s = status_of_error(r);
    // The statement may have failed before it ran (its preparation): is
    // the catalog there at all?
    c.send_sql("SELECT to_regclass('kalvoio.catalog') IS NOT NULL");
    Result t;
    if (!c.answers(&t, 1)) return kLost;
    if (tuples(t) && PQntuples(t) == 1 && PQgetvalue(t, 0, 0)[0] == 0)
      tell_setup(kNoCatalog);
    return s;
  }
  if (PQntuples(r) == 0) return kOk;
  row->found = true;
  row->number = std::atoi(PQgetvalue(r, 0, 0));
  row->indexed = PQgetvalue(r, 0, 1)[0] == 't';
  row->record_length = static_cast<uint32_t>(std::atol(PQgetvalue(r, 0, 2)));
  row->has_table = PQgetvalue(r, 0, 4)[0] == 't';
  row->incomplete = PQgetvalue(r, 0, 5)[0] == 't';
  row->def.organisation =
      row->indexed ? Organisation::kIndexed : Organisation::kRecordSequential;
  row->def.record_length = row->record_length;
  parse_keys(PQgetvalue(r, 0, 3), &row->def);
  return kOk;
}

// Gives `path` its catalog row (and so its number) when it has none: a
// row without a table is a name whose file does not exist (yet). "30"
// when the name's directory is not one of the practice's.
Status enter_name(Conn& c, const char* path, CatalogRow* row) {
  // Through the owner's function, which refuses ("30") a name whose
  // directory is not one of the practice's.
  const char* v[1] = {path};
  c.send_sql("SELECT kalvoio.enter_name($1::text)", 1, v);
  Result r;
  if (!c.answers(&r, 1)) return kLost;
  if (!tuples(r)) return is_loss(c, r) ? kLost : status_of_error(r);
  Status s = look_up(c, path, row);
  if (s.ok() && !row->found) s = Status::class9(kErrIo);
  return s;
}

bool same_keys(const FileDef& a, const FileDef& b) {
  return definitions_match(b, a);
}

}  // namespace kalvoio::engine::pg
