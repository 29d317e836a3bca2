// Reads of one open: seeks, each one statement that returns its entry with
// the next ones in its direction (the read window), and the engine's next
// questions in the same read answered from that window (pg_storage.cc
// tells the whole scheme).
#include <cstdio>
#include <cstring>

#include "engine/pg/pg_file.h"

namespace kalvoio::engine::pg {

Status PgFile::begin_read() {
  if (Status r = ready(); !r.ok()) return r;
  ++read_number_;
  locked_newest_ = false;
  return kOk;
}

void PgFile::end_read() {
  last_.reset();
  probe_valid_ = false;
  // The window answers seeks after its read only where no other open can
  // change the file (and this open's own changes drop it); elsewhere it is
  // kept only for a rewrite of the record just read, which it guards.
  if (!read_ahead_) {
    win_answers_ = false;
    cursor_in_window_ = false;
  }
}

int PgFile::win_compare(int i, const void* key, size_t key_length) const {
  int r = win_row_[i];
  size_t n = static_cast<size_t>(PQgetlength(win_, r, win_col_));
  int c = std::memcmp(PQgetvalue(win_, r, win_col_), key,
                      n < key_length ? n : key_length);
  if (c != 0) return c;
  return n < key_length ? -1 : n > key_length ? 1 : 0;
}

// Delivers window entry `i` as the seek's entry.
Status PgFile::from_window(int k, int i, Entry* out) {
  const int r = win_row_[i], c = win_col_;
  const char* ek = PQgetvalue(win_, r, c);
  size_t ekl = static_cast<size_t>(PQgetlength(win_, r, c));
  if (ekl > kMaxStoreKey || PQgetlength(win_, r, c + 1) != 8)
    return Status::class9(kErrDamaged);
  win_pos_ = i;
  std::memcpy(cursor_[k], ek, ekl);
  cursor_length_[k] = ekl;
  cursor_set_[k] = true;
  cursor_in_window_ = true;
  *out = Entry{};
  out->key = reinterpret_cast<const uint8_t*>(ek);
  out->key_length = ekl;
  out->identity = get_be64(PQgetvalue(win_, r, c + 1));
  out->record = PQgetvalue(win_, r, c + 2);
  out->record_length = static_cast<size_t>(PQgetlength(win_, r, c + 2));
  // What the window learnt of the record's lock holds for the read that
  // fetched it; with the file to itself no other open can hold one.
  probe_for_change_ = false;
  probe_identity_ = out->identity;
  if (exclusive_) {
    probe_valid_ = true;
    probe_locked_ = false;
  } else {
    // NULL: some session holds record locks of the file (ask when asked).
    probe_valid_ =
        manual_ && win_read_ == read_number_ && !PQgetisnull(win_, r, c + 3);
    probe_locked_ = false;
  }
  version_valid_ = false;
  if (manual_ && PQgetlength(win_, r, c + 4) < 40 &&
      PQgetlength(win_, r, c + 5) < 24) {
    std::snprintf(version_ctid_, sizeof version_ctid_, "%.*s",
                  PQgetlength(win_, r, c + 4), PQgetvalue(win_, r, c + 4));
    std::snprintf(version_xmin_, sizeof version_xmin_, "%.*s",
                  PQgetlength(win_, r, c + 5), PQgetvalue(win_, r, c + 5));
    version_valid_ = true;
  }
  return kOk;
}

// A seek answered by the window, when it can be: its entries are one
// ordered run of key win_key_'s entries from one snapshot, with nothing
// before the first when win_low_whole_ and nothing after the last when
// win_high_whole_.
bool PgFile::window_answers(int k, Seek how, const void* key, size_t key_length,
                            Entry* out, Status* st) {
  if (!win_ || !win_answers_ || win_key_ != k) return false;
  const int n = win_count_;
  switch (how) {
    case Seek::kCurrent:
      if (!cursor_in_window_ || win_pos_ < 0 || win_pos_ >= n) return false;
      *st = from_window(k, win_pos_, out);
      return true;
    // The first (last) entry of the file is the window's first (last) when
    // nothing lies before (after) it; an empty window tells that the file
    // is empty only when it is whole at both ends. (One that found nothing
    // from a key on, say from a record just deleted, says nothing of the
    // entries below the key.)
    case Seek::kFirst:
      if (!win_low_whole_ || (n == 0 && !win_high_whole_)) return false;
      *st = n > 0 ? from_window(k, 0, out) : kAtEnd;
      return true;
    case Seek::kLast:
      if (!win_high_whole_ || (n == 0 && !win_low_whole_)) return false;
      *st = n > 0 ? from_window(k, n - 1, out) : kAtEnd;
      return true;
    case Seek::kNext:
    case Seek::kPrevious: {
      if (!cursor_in_window_) return false;
      int i = how == Seek::kNext ? win_pos_ + 1 : win_pos_ - 1;
      if (i >= 0 && i < n) {
        *st = from_window(k, i, out);
        return true;
      }
      if ((i >= n && win_high_whole_) || (i < 0 && win_low_whole_)) {
        *st = kAtEnd;
        return true;
      }
      return false;
    }
    case Seek::kAtLeast:
    case Seek::kEqual: {
      // The first entry not below the key, when the window tells it.
      int j = 0;
      while (j < n && win_compare(j, key, key_length) < 0) ++j;
      bool known = j < n ? (j > 0 || win_low_whole_ ||
                            win_compare(j, key, key_length) == 0)
                         : (win_high_whole_ && (n > 0 || win_low_whole_));
      if (!known) return false;
      if (how == Seek::kAtLeast) {
        *st = j < n ? from_window(k, j, out) : kAtEnd;
        return true;
      }
      // kEqual: the prime key's own record, or the first entry whose
      // value begins with the key.
      bool match =
          j < n &&
          (k == 0 ? win_compare(j, key, key_length) == 0
                  : static_cast<size_t>(PQgetlength(win_, win_row_[j],
                                                    win_col_)) >= key_length &&
                        std::memcmp(PQgetvalue(win_, win_row_[j], win_col_),
                                    key, key_length) == 0);
      *st = match ? from_window(k, j, out) : kNotFound;
      return true;
    }
  }
  return false;
}

void PgFile::drop_window() {
  win_.reset();
  win_key_ = -1;
  win_count_ = 0;
  cursor_in_window_ = false;
}

Status PgFile::seek(int k, Seek how, const void* key, size_t key_length,
                    unsigned flags, Entry* out) {
  if (lost_) return kLost;
  if (!indexed_ || k < 0 || k >= def_.key_count) return kReadNotAllowed;
  last_.reset();
  probe_valid_ = false;
  const bool key_only = (flags & kKeyOnly) != 0;
  if ((how == Seek::kNext || how == Seek::kPrevious) && !cursor_set_[k])
    how = how == Seek::kNext ? Seek::kFirst : Seek::kLast;
  Status answered;
  if (window_answers(k, how, key, key_length, out, &answered)) {
    if (key_only && answered.ok()) {
      out->record = nullptr;  // the key is all that was asked for
      out->record_length = 0;
      out->identity = 0;
      probe_valid_ = false;
    }
    return answered;
  }
  // The cursor's entry again, when the window no longer has it: looked
  // up by its storage key.
  const bool current = how == Seek::kCurrent;
  if (current) {
    if (!cursor_set_[k]) return kNotFound;
    key = cursor_[k];
    key_length = cursor_length_[k];
    how = Seek::kAtLeast;
  }
  // Key-only seeks fetch a window too: the engine moves by keys and then
  // asks for the record it ends on. A browse where nothing else can change
  // the file reads ahead.
  const bool ahead = read_ahead_ && !(how == Seek::kEqual);
  const int limit = ahead ? kReadAhead : 3;
  const int slot =
      kSlotSeek + ((k * 8 + static_cast<int>(how)) * 2 + (ahead ? 1 : 0));
  const char* v[1] = {nullptr};
  int len[1] = {0};
  const int fmt[1] = {1};
  int n = 0;
  if (how == Seek::kAtLeast || how == Seek::kEqual) {
    v[0] = static_cast<const char*>(key);
    len[0] = static_cast<int>(key_length);
    n = 1;
  } else if (how == Seek::kNext || how == Seek::kPrevious) {
    v[0] = reinterpret_cast<const char*>(cursor_[k]);
    len[0] = static_cast<int>(cursor_length_[k]);
    n = 1;
  }
  prepare_seek(slot, k, how, limit);
  exec(slot, n, v, len, fmt);
  Result r;
  if (!conn_->answers(&r, 1)) return lost();
  if (!tuples(r)) return fail(r);
  const int rows = PQntuples(r);
  // The rows become the window, in key order.
  win_.reset(r.r);
  r.r = nullptr;
  win_key_ = k;
  win_answers_ = true;
  win_read_ = read_number_;
  win_pos_ = -1;
  cursor_in_window_ = false;
  win_low_whole_ = win_high_whole_ = false;
  win_count_ = 0;
  win_col_ = 0;
  if (rows > kMaxWindow) return Status::class9(kErrDamaged);
  if (how == Seek::kLast || how == Seek::kPrevious) {
    for (int i = rows - 1; i >= 0; --i) win_row_[win_count_++] = i;
    win_high_whole_ = how == Seek::kLast;
    win_low_whole_ = rows < limit;
  } else {
    for (int i = 0; i < rows; ++i) win_row_[win_count_++] = i;
    win_low_whole_ = how == Seek::kFirst;
    win_high_whole_ = !(how == Seek::kEqual && k == 0) && rows < limit;
  }
  // The seek's own answer: the nearest entry in its direction (the first
  // from the key on), or the first or last.
  const int n_all = win_count_;
  const int at = how == Seek::kLast || how == Seek::kPrevious ? n_all - 1 : 0;
  if (at < 0 || at >= n_all)
    return how == Seek::kEqual || current ? kNotFound : kAtEnd;
  if (how == Seek::kEqual || current) {
    size_t el = static_cast<size_t>(PQgetlength(win_, win_row_[at], win_col_));
    const char* ev = PQgetvalue(win_, win_row_[at], win_col_);
    bool match =
        k == 0 || current
            ? el == key_length && std::memcmp(ev, key, key_length) == 0
            : el >= key_length && std::memcmp(ev, key, key_length) == 0;
    if (!match) return kNotFound;
  }
  Status st = from_window(k, at, out);
  if (key_only && st.ok()) {
    out->record = nullptr;  // the key is all that was asked for
    out->record_length = 0;
    out->identity = 0;
    probe_valid_ = false;
  }
  return st;
}

}  // namespace kalvoio::engine::pg
