// CUSTIO: the customer file CUSTOMER.DAT, a record-sequential file that
// holds one 1120-byte record, the customer record, with the two ten-digit
// number counters the application hands out numbers from.
//
// CUSTIO is not a template module: it keeps no file open between calls and
// no open state in IO-CONTROL, does not refuse a call that begins with a
// return code other than "000", and maps statuses only where its own steps
// say so. Every call opens the file (lock mode none), does its work and
// closes it again:
//   "30" reads the record, "40" replaces it,
//   "85" and "86" advance the first or the second counter, write the record
//   back and return it, so the counter just advanced is the number handed
//   out; a record cut short is reported as damaged (9/072, "019") and
//   nothing is written.
//
// Several processes ask for numbers at once, so each call holds the file
// for its whole duration (the engine's request lock on the file): a call
// that finds another process's call under way waits for it and then goes
// ahead. The read, the advance and the write of one request thus happen as
// one step, and no two requests hand out the same number. "30" holds the
// file too, briefly, so that it waits for a replacement under way instead
// of failing on that replacement's exclusive open. The engine writes a
// replacement into a new file and puts it in place at its close, so a
// reader never sees a torn record and a crash leaves the old record or the
// new one.
#include <cstring>

#include "io/entry.h"

namespace {

using kalvoio::engine::OpenMode;
using kalvoio::engine::RequestLock;
using kalvoio::engine::Status;
using kalvoio::io::Module;

// Offsets in the customer record.
constexpr uint32_t kRecordLength = 1120;
constexpr size_t kFirstCounter = 168;
constexpr size_t kSecondCounter = 178;
constexpr size_t kCounterLength = 10;
constexpr size_t kFirstIncrement = 1096;
constexpr size_t kSecondIncrement = 1098;
constexpr size_t kNumberingMode = 1100;  // "S": the counters form one sequence

constexpr uint64_t kCounterModulus = 10'000'000'000;  // ten digits
constexpr uint64_t kDefaultIncrement = 10;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The increment a two-digit field gives: its value from 01 to 99, and 10
// for 00 (which would hand out the same number again) or for a field that
// does not hold two digits.
uint64_t increment_of(const char* field) {
  if (!is_digit(field[0]) || !is_digit(field[1])) return kDefaultIncrement;
  uint64_t v = uint64_t(field[0] - '0') * 10 + uint64_t(field[1] - '0');
  return v == 0 ? kDefaultIncrement : v;
}

// Adds the increment to a ten-digit counter; a carry out of the tenth digit
// is lost. A position that holds no digit counts as 0.
void advance(char* counter, const char* increment_field) {
  uint64_t v = 0;
  for (size_t i = 0; i < kCounterLength; ++i)
    v = v * 10 + (is_digit(counter[i]) ? uint64_t(counter[i] - '0') : 0);
  v = (v + increment_of(increment_field)) % kCounterModulus;
  for (size_t i = kCounterLength; i-- > 0; v /= 10)
    counter[i] = static_cast<char>('0' + v % 10);
}

bool one_sequence(const char* record) { return record[kNumberingMode] == 'S'; }

// `s` into IO-FILE-STATUS and through the status mapping at once.
void report(Module& m, Status s) {
  m.set_status(s);
  kalvoio::io::map_status(m.control());
}

// Holds the file for the call, waiting for another process's call under
// way. A path that may not be opened (cut short, or with a NUL in the
// directory) is not held: its open fails and reports it. When
// the file cannot be held the failure is reported and the call ends; only
// a call that changes nothing ("30") goes on without the hold when the lock
// file cannot be had at all (a read-only data directory, where an input
// open needs none), though not when the wait ran out.
bool hold(Module& m, RequestLock& lock, bool reading) {
  if (m.path_unusable()) return true;
  Status s = lock.acquire(m.path_area(), m.row().path_area_length);
  if (s.ok() || (reading && s != kalvoio::engine::kRecordLocked)) return true;
  // No file to hold, its directory missing: "40" answers what its output
  // open would answer there, "30" (and opens nothing).
  if (s == kalvoio::engine::kFileNotFound && m.function() == 40)
    s = kalvoio::engine::kPermanentError;
  report(m, s);
  return false;
}

// The open of one step; a status other than "00" is reported through the
// status mapping (in "30", "30" gives "002") and ends the call.
bool open_file(Module& m, OpenMode mode) {
  Status s = m.engine_open(mode);
  if (s == kalvoio::engine::kOk) return true;
  if (m.file().is_open()) m.file().close();
  if (m.function() == 30 && s == kalvoio::engine::kPermanentError) {
    m.set_return_code(kalvoio::io::kRcNotAvailable);
  } else {
    report(m, s);
  }
  return false;
}

// Reads the file's record into IO-RECORD. An empty file leaves IO-RECORD as
// it was. Returns false, with the read's status reported and the file
// closed, when the read failed other than at end: the caller's record is
// then not the file's, and nothing may be written from it.
//
// A short record (the file cut short, "04") is delivered filled up with
// spaces when `whole_only` is false ("30" shows what is left). A counter
// request passes true: it would write the filled-up record back, with the
// lost tail's increments and numbering mode turned into spaces, so that
// the counters could advance by other steps and overlap. It reports the
// file as damaged (9/072), leaves IO-RECORD as it was and writes nothing.
bool read_record(Module& m, bool whole_only) {
  uint32_t length = 0;
  Status s = m.file().read_next(m.record_area(), &length);
  if (whole_only && s.ok() && length < kRecordLength)
    s = Status::class9(kalvoio::engine::kErrDamaged);
  m.set_status(s);
  if (s.ok()) {
    m.copy_record_out(kalvoio::io::kMain, length);
    return true;
  }
  if (s == kalvoio::engine::kAtEnd) return true;
  report(m, s);
  m.file().close();
  return false;
}

// Writes IO-RECORD as the file's one record and closes the file, which puts
// the new file in place. A write or close that fails is reported (a
// counter whose record was not stored must not be taken as handed out).
void write_record(Module& m) {
  m.copy_record_in();
  Status w = m.file().write(m.record_area());
  m.set_status(w);
  Status c = m.file().close();
  if (!w.ok()) {
    report(m, w);
    return;
  }
  m.set_status(c);
  if (!c.ok()) report(m, c);
}

// "30": the customer record into IO-RECORD.
void read_customer(Module& m) {
  RequestLock lock;
  if (!hold(m, lock, true)) return;
  if (!open_file(m, OpenMode::kInput)) return;
  if (!read_record(m, false)) return;
  m.set_status(m.file().close());
}

// "40": IO-RECORD becomes the file's one record.
void replace_customer(Module& m) {
  RequestLock lock;
  if (!hold(m, lock, false)) return;
  if (!open_file(m, OpenMode::kOutput)) return;
  write_record(m);
}

// "85" and "86": reads the record (an empty file: the caller's IO-RECORD
// is the record), advances one counter and writes the record back.
void hand_out(Module& m, bool second) {
  RequestLock lock;
  if (!hold(m, lock, false)) return;
  if (!open_file(m, OpenMode::kInput)) return;
  if (!read_record(m, true)) return;
  char* r = m.caller_record();
  if (second) {
    // In one sequence the second counter only mirrors the first: "86"
    // returns it without advancing it, and writes nothing.
    if (one_sequence(r)) {
      m.set_status(m.file().close());
      return;
    }
    advance(r + kSecondCounter, r + kSecondIncrement);
  } else {
    bool seq = one_sequence(r);
    if (seq &&
        std::memcmp(r + kSecondCounter, r + kFirstCounter, kCounterLength) > 0)
      std::memcpy(r + kFirstCounter, r + kSecondCounter, kCounterLength);
    advance(r + kFirstCounter, r + kFirstIncrement);
    if (seq) std::memcpy(r + kSecondCounter, r + kFirstCounter, kCounterLength);
  }
  m.set_status(m.file().close());
  if (!open_file(m, OpenMode::kOutput)) return;
  write_record(m);
}

constexpr kalvoio::io::EntryDef kCustio{
    .entry = "CUSTIO",
    .file = {.logical_name = "CUSTOMER-FILE",
             .organisation = kalvoio::engine::Organisation::kRecordSequential,
             .record_length = kRecordLength},
    .caller_record_length = kRecordLength,
    .overrides = {{30, read_customer},
                  {40, replace_customer},
                  {85, [](Module& m) { hand_out(m, false); }},
                  {86, [](Module& m) { hand_out(m, true); }}},
};

}  // namespace

KALVOIO_ENTRY(CUSTIO, kCustio)
