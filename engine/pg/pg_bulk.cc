// COPY of an indexed file's table in the binary form: a header
// ("PGCOPY\n\377\r\n\0", flags, extension length), then per row the field
// count (16 bits) and per field its length (32 bits) and bytes, all
// big-endian, then -1 as the last field count. The layout is
// pg_storage.cc's: k0, id, a1..a7 (the value, with the record's place
// after it for a key with duplicates), rec.
#include "engine/pg/pg_bulk.h"

#include <cstring>
#include <string>

namespace kalvoio::engine::pg {
namespace {

constexpr char kSignature[11] = {'P',  'G',    'C',  'O',  'P', 'Y',
                                 '\n', '\377', '\r', '\n', '\0'};
constexpr size_t kHeaderLength = sizeof kSignature + 8;
// The highest identity or place a file of the server can hold: its
// sequence's last value (pg_storage.cc), below the 40 bits that a record
// lock's key gives the identity.
constexpr uint64_t kMaxNumber = (uint64_t{1} << 40) - 1 - kMaxKeys;
// The import sends its rows in pieces of about this size.
constexpr size_t kSendAt = size_t{1} << 20;

uint16_t get16(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) |
                               static_cast<uint8_t>(p[1]));
}
uint32_t get32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
uint64_t get64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
void put16(std::string* b, uint16_t v) {
  b->push_back(static_cast<char>(v >> 8));
  b->push_back(static_cast<char>(v));
}
void put32(std::string* b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b->push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string* b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b->push_back(static_cast<char>(v >> (8 * i)));
}
void put_field(std::string* b, const char* p, size_t n) {
  put32(b, static_cast<uint32_t>(n));
  b->append(p, n);
}

std::string column(int k) { return k == 0 ? "k0" : "a" + std::to_string(k); }

CopyOutcome failed_with(PGresult* r) {
  CopyOutcome o;
  o.error = r;
  return o;
}

// Whether `r` is not the answer `want`: then *out says why (the
// connection broke, or the server's error, which *out keeps).
bool refused(PGconn* pg, PGresult* r, ExecStatusType want, CopyOutcome* out) {
  if (r && PQresultStatus(r) == want) return false;
  if (!r || PQstatus(pg) != CONNECTION_OK) {
    PQclear(r);
    out->broken = true;
  } else {
    out->error = r;
  }
  return true;
}

// Runs a statement without parameters (BEGIN, COMMIT, ROLLBACK); its
// failure, if any.
CopyOutcome run(PGconn* pg, const char* sql, ExecStatusType want) {
  PGresult* r = PQexec(pg, sql);
  CopyOutcome o;
  if (!r || PQstatus(pg) != CONNECTION_OK) {
    PQclear(r);
    o.broken = true;
    return o;
  }
  if (PQresultStatus(r) != want) return failed_with(r);
  PQclear(r);
  return o;
}

// The results after the end of a COPY, to the last: the first failure.
CopyOutcome copy_result(PGconn* pg) {
  CopyOutcome o;
  for (;;) {
    PGresult* r = PQgetResult(pg);
    if (!r) break;
    if (PQresultStatus(r) != PGRES_COMMAND_OK && !o.error)
      o.error = r;
    else
      PQclear(r);
  }
  if (PQstatus(pg) != CONNECTION_OK) {
    PQclear(o.error);
    o.error = nullptr;
    o.broken = true;
  }
  return o;
}

// Reads the rows of a COPY out of the stream, as whole rows arrive.
class RowReader {
 public:
  RowReader(const FileDef& def, BulkExport each, void* ctx)
      : def_(def), each_(each), ctx_(ctx) {}
  // Takes `n` more bytes; false when the rows stop (the reason in
  // status()).
  bool take(const char* p, size_t n) {
    if (at_ > 0 && at_ == buf_.size()) {
      buf_.clear();
      at_ = 0;
    }
    if (buf_.empty()) {
      // The usual case: the piece holds whole rows; read in place.
      size_t used = 0;
      bool go = parse(p, n, &used);
      if (go && used < n) buf_.assign(p + used, n - used);
      return go;
    }
    buf_.append(p, n);
    size_t used = 0;
    bool go = parse(buf_.data() + at_, buf_.size() - at_, &used);
    at_ += used;
    if (at_ > (size_t{1} << 20)) {
      buf_.erase(0, at_);
      at_ = 0;
    }
    return go;
  }
  Status status() const { return status_; }
  bool ended() const { return ended_; }

 private:
  // Whole rows from p; *used the bytes they took.
  bool parse(const char* p, size_t n, size_t* used) {
    size_t i = 0;
    if (!header_) {
      if (n < kHeaderLength) return true;
      if (std::memcmp(p, kSignature, sizeof kSignature) != 0)
        return stop(Status::class9(kErrDamaged));
      uint32_t ext = get32(p + sizeof kSignature + 4);
      if (n < kHeaderLength + ext) return true;
      i = kHeaderLength + ext;
      header_ = true;
    }
    const int kc = def_.key_count;
    const int fields = kc + 2;
    while (n - i >= 2) {
      if (get16(p + i) == 0xffff) {
        ended_ = true;
        *used = n;
        return false;
      }
      if (get16(p + i) != fields) return stop(Status::class9(kErrDamaged));
      const char* at[2 + kMaxKeys];
      uint32_t len[2 + kMaxKeys];
      size_t j = i + 2;
      bool whole = true;
      for (int f = 0; f < fields && whole; ++f) {
        if (n - j < 4) {
          whole = false;
          break;
        }
        len[f] = get32(p + j);
        if (len[f] == 0xffffffffu) return stop(Status::class9(kErrDamaged));
        j += 4;
        if (n - j < len[f]) {
          whole = false;
          break;
        }
        at[f] = p + j;
        j += len[f];
      }
      if (!whole) break;
      i = j;
      // k0, id, a1..., rec; every key's column holds the record's value
      // (as a check finds it), the prime key's the record's prime key.
      const char* rec = at[fields - 1];
      if (len[1] != 8 || len[fields - 1] != def_.record_length)
        return stop(Status::class9(kErrDamaged));
      BulkRecord r;
      r.identity = get64(at[1]);
      for (int k = 0; k < kc; ++k) {
        const KeyDef& kd = def_.keys[k];
        const int f = k == 0 ? 0 : k + 1;
        const bool placed = k > 0 && kd.duplicates;
        if (len[f] != kd.length + (placed ? 8u : 0u) ||
            std::memcmp(at[f], rec + kd.offset, kd.length) != 0)
          return stop(Status::class9(kErrDamaged));
        if (placed) r.places[k] = get64(at[f] + kd.length);
      }
      r.record = rec;
      Status s = each_(ctx_, r);
      if (!s.ok()) {
        *used = i;
        return stop(s);
      }
    }
    *used = i;
    return true;
  }
  bool stop(Status s) {
    status_ = s;
    return false;
  }

  const FileDef& def_;
  BulkExport each_;
  void* ctx_;
  bool header_ = false, ended_ = false;
  Status status_ = kOk;
  std::string buf_;
  size_t at_ = 0;
};

}  // namespace

CopyOutcome copy_out(PGconn* pg, const std::string& table, const FileDef& def,
                     BulkExport each, void* ctx) {
  std::string cols = "k0, id";
  for (int k = 1; k < def.key_count; ++k) cols += ", " + column(k);
  const std::string sql = "COPY (SELECT " + cols + ", rec FROM " + table +
                          " ORDER BY k0) TO STDOUT (FORMAT binary)";
  PGresult* r = PQexec(pg, sql.c_str());
  if (!r || PQstatus(pg) != CONNECTION_OK) {
    PQclear(r);
    CopyOutcome o;
    o.broken = true;
    return o;
  }
  if (PQresultStatus(r) != PGRES_COPY_OUT) return failed_with(r);
  PQclear(r);
  RowReader rows(def, each, ctx);
  bool reading = true, cancelled = false;
  for (;;) {
    char* piece = nullptr;
    int n = PQgetCopyData(pg, &piece, 0);
    if (n < 0) break;  // -1: the rows are done; -2: the connection failed
    if (reading) reading = rows.take(piece, static_cast<size_t>(n));
    PQfreemem(piece);
    if (!reading && !rows.ended() && !cancelled) {
      // Stopped early: the server is told to end the statement, and what
      // it sent meanwhile is read and dropped.
      cancelled = true;
      if (PGcancel* c = PQgetCancel(pg)) {
        char why[256];
        PQcancel(c, why, sizeof why);
        PQfreeCancel(c);
      }
    }
  }
  CopyOutcome o = copy_result(pg);
  if (o.broken) return o;
  if (!rows.status().ok()) {
    // The caller's reason (or the rows' fault) counts, not the cancel.
    PQclear(o.error);
    o.error = nullptr;
    o.status = rows.status();
    return o;
  }
  if (!o.error && !rows.ended()) o.status = Status::class9(kErrDamaged);
  return o;
}

CopyIn::~CopyIn() {
  if (active()) end(false);
}

CopyOutcome CopyIn::begin() {
  CopyOutcome o = run(pg_, "BEGIN", PGRES_COMMAND_OK);
  if (!o.ok()) return o;
  state_ = State::kInTransaction;
  // Only into a table that holds nothing yet.
  PGresult* r =
      PQexec(pg_, ("SELECT EXISTS (SELECT 1 FROM " + table_ + ")").c_str());
  if (refused(pg_, r, PGRES_TUPLES_OK, &o)) return give_up(o);
  const bool holds = PQgetvalue(r, 0, 0)[0] == 't';
  PQclear(r);
  if (holds) {
    CopyOutcome f;
    f.status = kWriteNotAllowed;
    return give_up(f);
  }
  std::string cols = "k0, id";
  for (int k = 1; k < def_.key_count; ++k) cols += ", " + column(k);
  r = PQexec(pg_, ("COPY " + table_ + " (" + cols +
                   ", rec) FROM STDIN (FORMAT binary)")
                      .c_str());
  if (refused(pg_, r, PGRES_COPY_IN, &o)) return give_up(o);
  PQclear(r);
  state_ = State::kCopying;
  buf_.clear();
  buf_.append(kSignature, sizeof kSignature);
  put32(&buf_, 0);  // flags
  put32(&buf_, 0);  // no header extension
  highest_ = 0;
  any_ = false;
  last_key_.clear();
  return o;
}

CopyOutcome CopyIn::add(const BulkRecord* records, size_t count) {
  CopyOutcome o;
  if (state_ != State::kCopying) {
    o.status = kWriteNotAllowed;
    return o;
  }
  const KeyDef& pk = def_.keys[0];
  const int kc = def_.key_count;
  for (size_t i = 0; i < count; ++i) {
    const BulkRecord& r = records[i];
    const char* key = r.record + pk.offset;
    // In prime-key order, each prime key once (as the local disk's import
    // asks too).
    if (any_ && (std::memcmp(key, last_key_.data(), pk.length) <= 0)) {
      CopyOutcome f;
      f.status = kDuplicateKey;
      return give_up(f);
    }
    last_key_.assign(key, pk.length);
    any_ = true;
    uint64_t top = r.identity;
    for (int k = 1; k < kc; ++k)
      if (def_.keys[k].duplicates && r.places[k] > top) top = r.places[k];
    if (top > kMaxNumber) {
      // Beyond what the server numbers, as a write there would be.
      CopyOutcome f;
      f.status = Status::class9(kErrDiskFull);
      return give_up(f);
    }
    put16(&buf_, static_cast<uint16_t>(kc + 2));
    put_field(&buf_, key, pk.length);
    put32(&buf_, 8);
    put64(&buf_, r.identity);
    if (r.identity > highest_) highest_ = r.identity;
    for (int k = 1; k < kc; ++k) {
      const KeyDef& kd = def_.keys[k];
      if (kd.duplicates) {
        put32(&buf_, kd.length + 8u);
        buf_.append(r.record + kd.offset, kd.length);
        put64(&buf_, r.places[k]);
        if (r.places[k] > highest_) highest_ = r.places[k];
      } else {
        put_field(&buf_, r.record + kd.offset, kd.length);
      }
    }
    put_field(&buf_, r.record, def_.record_length);
    if (buf_.size() >= kSendAt) {
      o = flush();
      if (!o.ok()) return give_up(o);
    }
  }
  return o;
}

CopyOutcome CopyIn::flush() {
  CopyOutcome o;
  if (buf_.empty()) return o;
  if (PQputCopyData(pg_, buf_.data(), static_cast<int>(buf_.size())) != 1)
    o.broken = true;
  buf_.clear();
  return o;
}

CopyOutcome CopyIn::end(bool keep) {
  if (!keep) return give_up(CopyOutcome{});
  CopyOutcome o;
  if (state_ != State::kCopying) {
    o.status = kWriteNotAllowed;
    return o;
  }
  put16(&buf_, 0xffff);
  o = flush();
  if (!o.ok()) return give_up(o);
  if (PQputCopyEnd(pg_, nullptr) != 1) {
    o.broken = true;
    return give_up(o);
  }
  state_ = State::kInTransaction;
  o = copy_result(pg_);
  if (!o.ok()) return give_up(o);
  if (highest_ > 0) {
    // The next block of numbers comes after every identity and place (the
    // owner's function moves the sequence, forward only: the application
    // role may not set it).
    const std::string v = std::to_string(highest_);
    const char* values[2] = {number_.c_str(), v.c_str()};
    PGresult* r = PQexecParams(
        pg_, "SELECT kalvoio.start_sequence_after($1::integer, $2::bigint)", 2,
        nullptr, values, nullptr, nullptr, 0);
    if (refused(pg_, r, PGRES_TUPLES_OK, &o)) return give_up(o);
    PQclear(r);
  }
  o = run(pg_, "COMMIT", PGRES_COMMAND_OK);
  state_ = State::kIdle;
  return o;
}

CopyOutcome CopyIn::give_up(CopyOutcome why) {
  if (state_ == State::kCopying) {
    PQputCopyEnd(pg_, "the import was given up");
    CopyOutcome ignored = copy_result(pg_);
    PQclear(ignored.error);
    if (ignored.broken) why.broken = true;
    state_ = State::kInTransaction;
  }
  if (state_ == State::kInTransaction && !why.broken) {
    CopyOutcome rb = run(pg_, "ROLLBACK", PGRES_COMMAND_OK);
    PQclear(rb.error);
    if (rb.broken) why.broken = true;
  }
  state_ = State::kIdle;
  buf_.clear();
  return why;
}

}  // namespace kalvoio::engine::pg
