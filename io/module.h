// The file I/O module: the behaviour every I/O entry shares.
//
// A call composes the data file's path, refuses a call that does not begin
// with return code "000", dispatches on the function code to one operation
// (a few engine operations on the entry's file definition), and turns the
// outcome into IO-RETURN-CODE. Each entry is one Module with static state of
// its own; what differs between entries is data (its ModuleRow in the module
// table and its EntryDef) plus, where the data cannot say it, small
// operations of its own that replace the template's operation of one
// function code (Override) and reuse the steps below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/file.h"
#include "io/control.h"
#include "io/module_table.h"
#include "io/path.h"

namespace kalvoio::io {

// One file definition of an entry, as data.
struct FileSpec {
  const char* logical_name = nullptr;  // e.g. "INS-COMPANY-FILE"
  engine::Organisation organisation = engine::Organisation::kIndexed;
  uint32_t record_length = 0;
  uint8_t key_count = 0;  // key 0 the prime key; alternate keys from 1
  engine::KeyDef keys[engine::kMaxKeys] = {};
};

class Module;

// An entry's own operation for one function code, replacing the template's.
using Operation = void (*)(Module& m);
struct Override {
  int code = 0;
  Operation run = nullptr;
};
inline constexpr int kMaxOverrides = 8;

struct EntryDef {
  const char* entry = nullptr;  // the exported name, which is its row's
  FileSpec file = {};           // the main file definition
  FileSpec view = {};           // the second record view, where the row has one
  uint32_t caller_record_length = 0;  // length of IO-RECORD
  // The alternate keys that "21" and "22" position on.
  int key_for_21 = 1;
  int key_for_22 = 2;
  // The main definition may be open for input under the second open-state
  // position instead of the first (an entry's own open sets that position
  // to "I"). While it reads "I", the reads act on the open file with no
  // implicit open; a write, rewrite or delete tries its implicit open as
  // on a closed file, which the engine refuses; "90" closes the file and
  // sets the position back to "C".
  bool input_under_second_state = false;
  Override overrides[kMaxOverrides] = {};
  // Fills what the entry builds in the caller's record itself, as the record
  // is taken for a write or rewrite: only when one is performed.
  Operation on_take_record = nullptr;
  // Runs after the module state was set to its initial values (first call,
  // and the first call after a cancel), for state an entry keeps of its own.
  Operation on_initialise = nullptr;
};

// The template has an operation for `code` in an entry of `row` and `def`.
constexpr bool template_operation(const ModuleRow& row, const EntryDef& def,
                                  int code) {
  switch (code) {
    case 10:
    case 11:
    case 15:
    case 20:
    case 30:
    case 31:
    case 32:
    case 33:
    case 40:
    case 60:
      return true;
    case 13:
      return row.second_view;
    case 21:
      return def.key_for_21 > 0 && def.key_for_21 < def.file.key_count;
    case 22:
      return def.key_for_22 > 0 && def.key_for_22 < def.file.key_count;
    case 50:
      return row.rewrite != RewriteForm::kNone;
    case 90:
      return row.close != CloseForm::kNone;
    default:
      return false;
  }
}

// What is wrong with an entry's definition `def` under its row `row`, or
// nullptr when nothing is. Checked when an entry's unit is compiled
// (KALVOIO_MODULE) and again when its module is constructed.
constexpr const char* definition_fault_of(const ModuleRow& row,
                                          const EntryDef& def) {
  if (def.entry == nullptr || !same_name(row.entry, def.entry))
    return "the definition and its row name different entries";
  if (def.file.record_length == 0 || def.caller_record_length == 0)
    return "no record length";
  for (int k = 0; k < def.file.key_count; ++k) {
    uint32_t end = uint32_t{def.file.keys[k].offset} + def.file.keys[k].length;
    if (end > def.file.record_length || end > def.caller_record_length)
      return "a key lies outside the record";
  }
  if (row.second_view && def.view.record_length == 0)
    return "no second record view";
  if (row.path_area_length > kMaxPathArea) return "path area too long";
  CodeSet accepted;
  for (uint8_t c : row.codes) {
    if (c == 0) break;
    if (c > 99) return "a code beyond 99";
    if (accepted.has(c)) return "a code twice";
    accepted.add(c);
  }
  CodeSet own;
  for (const Override& o : def.overrides) {
    if (o.run == nullptr) continue;
    if (!accepted.has(o.code))
      return "an operation of its own for a code the row does not accept";
    if (own.has(o.code)) return "two operations of its own for one code";
    own.add(o.code);
  }
  for (int c = 0; c < 100; ++c) {
    if (accepted.has(c) && !own.has(c) && !template_operation(row, def, c))
      return "a code the row accepts has no operation";
  }
  return nullptr;
}

// The two file definitions a module may have.
enum Slot : int { kMain = 0, kView = 1 };

class Module {
 public:
  // `row` is the entry's row of the module table (or a row of a test's own);
  // `record_area` and `view_area` are the module's fixed record areas, of
  // the lengths of def.file and def.view.
  Module(const EntryDef& def, const ModuleRow& row, char* record_area,
         char* view_area);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  virtual ~Module() = default;

  // The entry: one call with the caller's IO-CONTROL and IO-RECORD. Always
  // returns 0; the outcome is in IO-CONTROL.
  int call(char* control, char* record);

  // Closes every file definition that the engine reports open, and makes
  // the next call start from the initial state. Touches no caller storage.
  void cancel();

  const char* name() const { return row_->entry; }
  const ModuleRow& row() const { return *row_; }
  const EntryDef& def() const { return def_; }

  // ---- What an operation works with during a call ----
  Control& control() { return ctl_; }
  char* caller_record() { return caller_; }
  bool ok() const { return ctl_.ok(); }
  void set_return_code(const ReturnCode& rc) { ctl_.set_return_code(rc); }
  // The status of an engine operation, into IO-FILE-STATUS.
  void set_status(Status s) { ctl_.set_file_status(s); }
  // The entry copies: IO-FUNCTION and IO-OPEN-STATE (first or second
  // position) as they stood when the call began.
  int function() const { return function_; }
  char entry_state(int index = 0) const { return entry_state_[index]; }
  // IO-OPEN-STATE now.
  // An entry without a position (CUSTIO) reads "C" and writes nothing.
  char state(int index = 0) const {
    int p = row_->state_positions[index];
    return p ? ctl_.state(p) : kClosed;
  }
  void set_state(char letter, int index = 0) {
    int p = row_->state_positions[index];
    if (p) ctl_.set_state(p, letter);
  }
  // The main definition is open for input under the second position.
  bool open_under_second_state() const {
    return def_.input_under_second_state && state(1) == kOpenInput;
  }
  engine::File& file(Slot s = kMain) { return files_[s]; }
  char* record_area(Slot s = kMain) { return areas_[s]; }
  const char* path_area() const { return path_; }
  // The composed path may not be opened: the physical name did not fit
  // whole into the path area, or the directory holds a NUL.
  bool path_unusable() const { return path_unusable_; }

  // ---- The template's operations, for an entry's own operations ----
  // The module's operation of `code`: the entry's override if it has one,
  // the template's otherwise (without the unconditional close that the
  // row's close_after adds).
  void run(int code);
  // The template's operation of `code`.
  void run_template(int code);

  // "10", "11", "13": unless the state is "C" ("014"), open `slot` in
  // `mode`; "00" sets the state to `letter`, any other status goes through
  // the open-failure mapping and the state stays as it was.
  void open(engine::OpenMode mode, char letter, Slot slot = kMain,
            int state_index = 0);
  void create();               // "15"
  void start(int key);         // "20", "21", "22"
  void read_key(int key);      // "30"
  void read_next();            // "31" (from the view while it is open)
  void read_previous();        // "32"
  void write();                // "40"
  void rewrite();              // "50", in the row's form
  void erase();                // "60"
  void close();                // "90", in the row's form
  void close_template();       // the close that checks the state
  void close_unconditional();  // the close that does not

  // A closed file is opened for reading by the module's "10", unless it is
  // open under the second position.
  void implicit_open_for_reading();
  // A file open for input is closed ("90") and reopened by "11"; a closed
  // one is opened by "11", even while the file is open under the second
  // position (the engine then refuses the open); any other state opens
  // nothing.
  void implicit_open_for_writing();

  // The engine open of `slot`, with the row's lock mode and the
  // retry-on-lock flag off; its status goes into IO-FILE-STATUS.
  Status engine_open(engine::OpenMode mode, Slot slot = kMain);
  // Turns the retry-on-lock flag on when the current code is one of the
  // row's retry reads.
  void retry_if_listed();
  void turn_on_retry();

  // Moves between IO-RECORD and the record area.
  void copy_key_in(int key);
  void copy_record_in();
  // `length` characters of `slot`'s record area into IO-RECORD, the rest of
  // IO-RECORD filled with spaces.
  void copy_record_out(Slot slot, uint32_t length);

  // Composes a path from a 36-character directory field and a physical
  // name into the path area (the one all definitions of the module use).
  void compose_path(const char* dir, const char* name);

 private:
  friend Module* find_module(const char* entry);
  friend void cancel_all_modules();
  friend void end_all_modules();
  void initialise();
  void dispatch(int code);
  void rewrite_after_read(bool locked);
  char* read_target();
  void deliver_read(char* target);
  // A read that ended with `s` copies its record into IO-RECORD.
  bool delivers(Status s) const {
    return row_->delivers_only_on_00 ? s == engine::kOk : s.is_class0();
  }

  const EntryDef& def_;
  const ModuleRow* row_;
  Operation override_for_[100] = {};  // by function code
  Module* next_ = nullptr;            // in the list of every module
  bool initialised_ = false;
  bool path_unusable_ = false;
  int function_ = -1;
  char entry_state_[2] = {' ', ' '};
  Control ctl_{nullptr};
  char* caller_ = nullptr;
  char* areas_[2];
  char path_[kMaxPathArea];
  engine::FileDef defs_[2];
  engine::File files_[2];
  size_t name_length_;
  bool direct_reads_ = false;
  CodeSet accepted_;  // the row's codes
  // What the path area was last composed from, so that a call with the
  // same directory as the last one finds its path already in place.
  const char* composed_name_ = nullptr;
  char composed_dir_[kDataDirLength];
};

// Every module of the process, for cancel by name and at the end of the
// run. Modules add themselves on construction.
Module* find_module(const char* entry);
void cancel_all_modules();
// The end of the library: cancels every module and destroys it (with its
// engine objects). No entry may be called afterwards.
void end_all_modules();

}  // namespace kalvoio::io
