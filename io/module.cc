#include "io/module.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/lifecycle.h"

namespace kalvoio::io {

using engine::OpenMode;

namespace {

// A module whose definition contradicts its row is a mistake in its unit.
// The entries' units are checked as they are compiled; this catches any
// module built otherwise, the first time the library is loaded.
[[noreturn]] void definition_fault(const char* entry, const char* what) {
  std::fprintf(stderr, "kalvoio: entry %s: %s\n", entry ? entry : "?", what);
  std::abort();
}

// The list of every module, constant-initialised so that modules of any
// unit can add themselves during the library's start-up.
Module* g_modules = nullptr;

// The 36 characters of two directory fields are equal.
inline bool same_dir(const char* a, const char* b) {
  static_assert(kDataDirLength == 36);
  uint64_t x[4], y[4];
  uint32_t x4, y4;
  std::memcpy(x, a, 32);
  std::memcpy(y, b, 32);
  std::memcpy(&x4, a + 32, 4);
  std::memcpy(&y4, b + 32, 4);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3]) |
          (x4 ^ y4)) == 0;
}

}  // namespace

Module::Module(const EntryDef& def, const ModuleRow& row, char* record_area,
               char* view_area)
    : def_(def), row_(&row) {
  if (const char* fault = definition_fault_of(row, def))
    definition_fault(row.entry, fault);
  for (const Override& o : def.overrides) {
    if (o.run != nullptr) override_for_[o.code] = o.run;
  }
  areas_[kMain] = record_area;
  areas_[kView] = view_area;
  name_length_ = std::strlen(row_->physical_name);
  for (uint8_t c : row_->codes) {
    if (c == 0) break;
    accepted_.add(c);
  }
  // A read straight into IO-RECORD delivers on any status of class 0, so
  // not where a row delivers on "00" only and a key allows duplicates
  // (whose reads may end with "02").
  bool dup_keys = false;
  for (int k = 1; k < def.file.key_count; ++k)
    dup_keys = dup_keys || def.file.keys[k].duplicates;
  direct_reads_ = def.caller_record_length == def.file.record_length &&
                  !(row.delivers_only_on_00 && dup_keys);
  next_ = g_modules;
  g_modules = this;
}

void Module::initialise() {
  std::memset(path_, ' ', sizeof path_);
  std::memset(areas_[kMain], ' ', def_.file.record_length);
  if (row_->second_view)
    std::memset(areas_[kView], ' ', def_.view.record_length);
  function_ = -1;
  entry_state_[0] = entry_state_[1] = ' ';
  path_unusable_ = false;
  composed_name_ = nullptr;
  const FileSpec* specs[2] = {&def_.file, &def_.view};
  for (int s = 0; s < 2; ++s) {
    engine::FileDef& d = defs_[s];
    d = engine::FileDef{};
    d.organisation = specs[s]->organisation;
    d.record_length = specs[s]->record_length;
    d.key_count = specs[s]->key_count;
    std::copy(std::begin(specs[s]->keys), std::end(specs[s]->keys),
              std::begin(d.keys));
    d.lock_mode = engine::LockMode::kNone;
    d.retry_on_lock = false;
    d.path_area = path_;
    d.path_area_length = row_->path_area_length;
  }
  initialised_ = true;
  if (def_.on_initialise) def_.on_initialise(*this);
}

int Module::call(char* control, char* record) {
  if (!initialised_) initialise();
  ctl_ = Control(control);
  caller_ = record;
  if (composed_name_ != row_->physical_name ||
      !same_dir(composed_dir_, ctl_.data_dir())) {
    compose_path(ctl_.data_dir(), row_->physical_name);
  }
  function_ = ctl_.function();
  for (int i = 0; i < 2; ++i) {
    int p = row_->state_positions[i];
    entry_state_[i] = p ? ctl_.state(p) : ' ';
  }
  ctl_.clear_file_status();
  if (row_->shows_file_path) ctl_.set_file_path(path_);
  if (row_->refuses_unless_000 && !ctl_.ok()) {
    ctl_.set_return_code(kRcRefused);
    return 0;
  }
  dispatch(function_);
  if (row_->maps_at_end) map_end_of_call(ctl_);
  return 0;
}

void Module::dispatch(int code) {
  // The codes of a row are distinct, so the first match in dispatch order
  // is the one member of the set that equals the code.
  if (!accepted_.has(code)) {
    ctl_.set_return_code(kRcNotAccepted);
    return;
  }
  run(code);
  if (row_->close_after.has(code)) close_unconditional();
}

void Module::cancel() {
  for (engine::File& f : files_) {
    if (f.is_open()) f.close();
  }
  initialised_ = false;
}

Module* find_module(const char* entry) {
  if (entry == nullptr) return nullptr;
  for (Module* m = g_modules; m; m = m->next_) {
    if (std::strcmp(m->row_->entry, entry) == 0) return m;
  }
  return nullptr;
}

void cancel_all_modules() {
  for (Module* m = g_modules; m; m = m->next_) m->cancel();
}

void end_all_modules() {
  cancel_all_modules();
  Module* m = g_modules;
  g_modules = nullptr;
  while (m) {
    Module* next = m->next_;
    m->~Module();
    m = next;
  }
}

void Module::compose_path(const char* dir, const char* name) {
  ComposedPath p = io::compose_path(
      path_, row_->path_area_length, dir, name,
      name == row_->physical_name ? name_length_ : std::strlen(name));
  path_unusable_ = p.unusable();
  composed_name_ = name;
  std::memcpy(composed_dir_, dir, kDataDirLength);
}

// ---------------------------------------------------------------- dispatch

void Module::run(int code) {
  if (code >= 0 && code < 100 && override_for_[code]) {
    override_for_[code](*this);
  } else {
    run_template(code);
  }
}

void Module::run_template(int code) {
  switch (code) {
    case 10:
      open(OpenMode::kInput, kOpenInput);
      return;
    case 11:
      open(OpenMode::kInputOutput, kOpenInputOutput);
      return;
    case 13:
      open(OpenMode::kInput, kViewOpen, kView);
      return;
    case 15:
      create();
      return;
    case 20:
      start(0);
      return;
    case 21:
      start(def_.key_for_21);
      return;
    case 22:
      start(def_.key_for_22);
      return;
    case 30:
      read_key(0);
      return;
    case 31:
      read_next();
      return;
    case 32:
    case 33:
      read_previous();
      return;
    case 40:
      write();
      return;
    case 50:
      rewrite();
      return;
    case 60:
      erase();
      return;
    case 90:
      close();
      return;
    default:
      // Every code a row accepts has an operation (definition_fault_of), so
      // only an entry's own operation that hands the template a code it has
      // no operation for comes here; nothing is done.
      ctl_.set_return_code(kRcNotAccepted);
      return;
  }
}

// ------------------------------------------------------------------ opens

Status Module::engine_open(OpenMode mode, Slot slot) {
  engine::FileDef& d = defs_[slot];
  d.lock_mode = row_->lock_mode;
  d.retry_on_lock = false;
  // A path whose file name had to be cut short to fit the path area is
  // never opened: it would create or read a file under a truncated name
  // and so put a practice's records in a wrongly named file. Nor is one
  // whose directory holds a NUL: the operating system would end the name
  // there, so that every entry's path would name one file (or the
  // directory). The open fails as the engine fails one for a path it
  // cannot use, with a class-9 status, so the caller gets "018" and 9/074.
  // IO-FILE-PATH still shows the composed path.
  Status s = path_unusable_ ? Status::class9(engine::kErrPathCutShort)
                            : files_[slot].open(d, mode);
  set_status(s);
  if (files_[slot].is_open()) note_engine_open();
  return s;
}

void Module::open(OpenMode mode, char letter, Slot slot, int state_index) {
  if (state(state_index) != kClosed) {
    set_return_code(kRcAlreadyOpen);
    return;
  }
  if (engine_open(mode, slot) == engine::kOk) {
    set_state(letter, state_index);
  } else {
    map_open_failure(ctl_);
  }
}

void Module::create() {
  if (state() != kClosed) {
    set_return_code(kRcAlreadyOpen);
    return;
  }
  if (engine_open(OpenMode::kOutput) == engine::kOk) {
    set_status(files_[kMain].close());
  } else {
    map_open_failure(ctl_);
  }
}

void Module::implicit_open_for_reading() {
  if (state() == kClosed && !open_under_second_state()) run(10);
}

void Module::implicit_open_for_writing() {
  // Unlike the reads, a write, rewrite or delete tries its open also while
  // the file is open under the second position: the engine refuses it
  // ("41", which the open-failure mapping leaves for later, blanking
  // IO-STATUS-EXT), and the operation then meets a file open for input.
  char s = state();
  if (s == kOpenInput) {
    run(90);
    run(11);
  } else if (s == kClosed) {
    run(11);
  }
}

// ------------------------------------------------------------- operations

void Module::retry_if_listed() {
  if (row_->retry_reads.has(function_)) turn_on_retry();
}

void Module::turn_on_retry() {
  engine::File& f = files_[kMain];
  // The flag belongs to the open; the next open sets it afresh.
  if (f.is_open() && !f.retry_on_lock()) f.set_retry_on_lock(true);
}

void Module::copy_key_in(int key) {
  const engine::KeyDef& k = def_.file.keys[key];
  std::memcpy(areas_[kMain] + k.offset, caller_ + k.offset, k.length);
}

void Module::copy_record_in() {
  if (def_.on_take_record) def_.on_take_record(*this);
  uint32_t len = def_.file.record_length;
  uint32_t n = std::min(len, def_.caller_record_length);
  std::memcpy(areas_[kMain], caller_, n);
  if (n < len) std::memset(areas_[kMain] + n, ' ', len - n);
}

void Module::copy_record_out(Slot slot, uint32_t length) {
  uint32_t caller_len = def_.caller_record_length;
  uint32_t n = std::min(length, caller_len);
  std::memcpy(caller_, areas_[slot], n);
  if (n < caller_len) std::memset(caller_ + n, ' ', caller_len - n);
}

// The engine delivers a record only on success and leaves the buffer alone
// otherwise, so a read may go straight into IO-RECORD when that has the
// record's length: one copy fewer on every read. The record area then keeps
// what it held (nothing reads it back but this module's own steps, which
// copy into it whatever they need first).
char* Module::read_target() { return direct_reads_ ? caller_ : areas_[kMain]; }

void Module::deliver_read(char* target) {
  if (target != caller_) copy_record_out(kMain, def_.file.record_length);
}

void Module::start(int key) {
  if (state() == kClosed && !open_under_second_state()) {
    if (function_ == 20 && row_->open_for_20 == OpenFor20::kAs11) {
      run(11);
    } else {
      run(10);
    }
  }
  if (!ok()) return;
  copy_key_in(key);
  Status s = files_[kMain].start(key, areas_[kMain], 0);
  set_status(s);
  if (s.cls() == '2') set_return_code(kRcInvalidKey);
}

void Module::read_key(int key) {
  implicit_open_for_reading();
  if (!ok()) return;
  // Delivered straight into IO-RECORD where it has the record's length
  // (the key is at its place there already); else through the record area.
  char* target = read_target();
  if (target != caller_) copy_key_in(key);
  retry_if_listed();
  Status s = files_[kMain].read(key, target);
  set_status(s);
  if (delivers(s)) {
    deliver_read(target);
  } else if (s.cls() == '2') {
    set_return_code(kRcInvalidKey);
  }
}

void Module::read_next() {
  implicit_open_for_reading();
  if (!ok()) return;
  Status s;
  if (row_->second_view && entry_state_[0] == kViewOpen) {
    // The second record view, read in file order; a record comes with the
    // length the engine delivered.
    uint32_t length = 0;
    s = files_[kView].read_next(areas_[kView], &length);
    set_status(s);
    if (delivers(s))
      copy_record_out(kView, std::min(length, def_.view.record_length));
  } else {
    retry_if_listed();
    char* target = read_target();
    s = files_[kMain].read_next(target);
    set_status(s);
    if (delivers(s)) deliver_read(target);
  }
  if (s.cls() == '1') set_return_code(kRcEndOfFile);
}

void Module::read_previous() {
  implicit_open_for_reading();
  if (!ok()) return;
  retry_if_listed();
  char* target = read_target();
  Status s = files_[kMain].read_previous(target);
  set_status(s);
  if (delivers(s)) {
    deliver_read(target);
  } else if (s.cls() == '1') {
    set_return_code(kRcEndOfFile);
  }
}

void Module::write() {
  implicit_open_for_writing();
  if (!ok()) return;
  copy_record_in();
  Status s = files_[kMain].write(areas_[kMain]);
  set_status(s);
  if (s.cls() == '2') set_return_code(kRcInvalidKey);
}

void Module::rewrite() {
  switch (row_->rewrite) {
    case RewriteForm::kLocked:
      rewrite_after_read(true);
      return;
    case RewriteForm::kUnlockedRead:
      rewrite_after_read(false);
      return;
    case RewriteForm::kPlain:
      break;
    case RewriteForm::kNone:
      set_return_code(kRcNotAccepted);
      return;
  }
  implicit_open_for_writing();
  if (!ok()) return;
  copy_record_in();
  Status s = files_[kMain].rewrite(areas_[kMain]);
  set_status(s);
  if (s.cls() == '2') set_return_code(kRcInvalidKey);
}

// The rewrite that first reads the record by its prime key: with a record
// lock and the retry-on-lock flag (locked), or plainly. The read brings
// nothing into IO-RECORD.
void Module::rewrite_after_read(bool locked) {
  engine::File& f = files_[kMain];
  implicit_open_for_writing();
  if (ok() && locked && !def_.on_take_record &&
      def_.caller_record_length >= def_.file.record_length) {
    // The record goes in as the caller sent it: the engine reads, rewrites
    // and releases in one step.
    copy_key_in(0);
    turn_on_retry();
    bool read_done = false;
    Status s = f.rewrite_locked(areas_[kMain], caller_, &read_done);
    set_status(s);
    if (s.cls() == '2') set_return_code(kRcInvalidKey);
    return;
  }
  if (ok()) {
    copy_key_in(0);
    if (locked) turn_on_retry();
    Status r = f.read(0, areas_[kMain], locked);
    set_status(r);
    if (r.cls() == '2') set_return_code(kRcInvalidKey);
    // The locked rewrite goes ahead only after a read that obtained the
    // record: rewriting a record that was never locked could overwrite
    // another workstation's change, so a failed read other than class 2
    // stays in IO-FILE-STATUS for the end-of-call mapping. The
    // unlocked-read rewrite takes no lock to keep, so its rewrite is issued
    // whenever the return code is still "000" and reports for itself (after
    // an open that failed unmapped, the refusal of a rewrite on a file not
    // open; a record another user holds locked refuses the rewrite as it
    // refused the read).
    if (ok() && (r.is_class0() || !locked)) {
      copy_record_in();
      Status w = f.rewrite(areas_[kMain]);
      set_status(w);
      if (w.cls() == '2') set_return_code(kRcInvalidKey);
    }
  }
  // Whatever happened before, no record lock outlives the call. The
  // release's own status is not reported.
  f.release_locks();
}

void Module::erase() {
  implicit_open_for_writing();
  if (!ok()) return;
  copy_key_in(0);
  Status s = files_[kMain].erase(areas_[kMain]);
  set_status(s);
  if (s.cls() == '2') set_return_code(kRcInvalidKey);
}

// ----------------------------------------------------------------- closes

void Module::close() {
  switch (row_->close) {
    case CloseForm::kTemplate:
      close_template();
      return;
    case CloseForm::kOnIODOnly: {
      char s = state();
      if (s == kOpenInput || s == kOpenOutput || s == kOpenInputOutput) {
        set_status(files_[kMain].close());
        set_state(kClosed);
      } else {
        set_return_code(kRcAlreadyClosed);
      }
      return;
    }
    case CloseForm::kUnconditional:
      close_unconditional();
      return;
    case CloseForm::kNone:
      set_return_code(kRcNotAccepted);
      return;
  }
}

void Module::close_template() {
  if (state() == kClosed) {
    if (open_under_second_state()) {
      set_status(files_[kMain].close());
      set_state(kClosed, 1);
      return;
    }
    set_return_code(kRcAlreadyClosed);
    return;
  }
  // A failed close still leaves the state "C"; the end-of-call mapping
  // reports its status. In state "S" it is the second record view that is
  // open, and the close closes it rather than leave it open until the
  // module is cancelled.
  Slot slot = row_->second_view && state() == kViewOpen ? kView : kMain;
  set_status(files_[slot].close());
  set_state(kClosed);
}

void Module::close_unconditional() {
  // The status still pending becomes the return code first, so that it
  // reports the operation just performed, not the close.
  map_end_of_call(ctl_);
  set_status(files_[kMain].close());
  set_state(kClosed);
  ctl_.clear_file_status();
}

}  // namespace kalvoio::io
