// Shared pieces of the kalvoio command: argument parsing, messages, file
// opens by plain path, and the ways records are shown.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/backup.h"
#include "engine/file.h"

namespace kalvoio::tool {

using engine::File;
using engine::FileDef;
using engine::LockMode;
using engine::OpenMode;
using engine::Status;

// Exit codes of every subcommand.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the request could not be done
inline constexpr int kExitUsage = 2;   // bad arguments

// The subcommands (cmd_*.cc). Each gets the arguments after its name.
int cmd_info(int argc, char** argv);
int cmd_dump(int argc, char** argv);
int cmd_unload(int argc, char** argv);
int cmd_load(int argc, char** argv);
int cmd_create(int argc, char** argv);
int cmd_check(int argc, char** argv);
int cmd_rebuild(int argc, char** argv);
int cmd_lock(int argc, char** argv);
int cmd_call(int argc, char** argv);
int cmd_backup(int argc, char** argv);
int cmd_restore(int argc, char** argv);
int cmd_verify(int argc, char** argv);
int cmd_copy(int argc, char** argv);
int cmd_remove(int argc, char** argv);
int cmd_server_setup(int argc, char** argv);
int cmd_mkdir(int argc, char** argv);
int cmd_who(int argc, char** argv);

// The option every subcommand takes (kalvoio.cc takes it out of the
// arguments before the subcommand sees them), as help texts show it.
extern const char kStorageOptionHelp[];

// ------------------------------------------------------------- arguments

struct OptionDef {
  const char* name;  // without the leading "--"
  bool takes_value;
};

// The arguments of one subcommand: positionals, and options given as
// "--name value" or "--name=value" (repeatable). "--help" and "-h" are
// known to every subcommand; "--" ends the options.
class Args {
 public:
  // False, with *error set, for an unknown option or a missing value.
  bool parse(int argc, char** argv, std::initializer_list<OptionDef> specs,
             std::string* error);

  bool help() const { return help_; }
  bool has(const char* name) const;
  // The last value given for the option, or nullptr.
  const std::string* value(const char* name) const;
  std::vector<std::string> values(const char* name) const;
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  bool help_ = false;
  std::vector<std::pair<std::string, std::string>> options_;
  std::vector<std::string> positional_;
};

// Reads the command line of a subcommand that takes one FILE and the
// options `specs`. False when the subcommand ends there, with *exit_code
// set: 0 after printing `help` for --help, 2 after a usage message. On true
// args->positional()[0] is the FILE.
bool parse_file_args(const char* cmd, int argc, char** argv,
                     std::initializer_list<OptionDef> specs, const char* help,
                     Args* args, int* exit_code);

// The --format option: *json true for "json", false for "text" or none.
// false (with *exit_code set, the usage told) for any other value.
bool json_format(const char* cmd, const Args& args, bool* json, int* exit_code);

// The record-sequential data files of the library, which store no
// definition (CUSTOMER.DAT), and those that --sequential NAME:LENGTH
// names. False after a usage message (*exit_code 2).
bool sequential_names(const char* cmd, const Args& args,
                      std::vector<engine::SequentialName>* out, int* exit_code);
// The help of --sequential.
extern const char kSequentialOption[];

// Parses a decimal number in [min, max]; false when it is not one.
bool parse_number(const std::string& text, uint64_t min, uint64_t max,
                  uint64_t* out);
// Parses hexadecimal digits (an even number of them) into bytes.
bool parse_hex(const std::string& text, std::string* out);

// ------------------------------------------------------------- messages

// The messages' formats are the C library's (on Windows mingw-w64's own
// printf, which has %zu and %llu, not the system's).
#ifdef __MINGW_PRINTF_FORMAT
#define KALVOIO_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define KALVOIO_PRINTF_FORMAT printf
#endif

// "kalvoio CMD: message" on stderr, with a pointer to --help; returns 2.
int usage_error(const char* cmd, const char* fmt, ...)
    __attribute__((format(KALVOIO_PRINTF_FORMAT, 2, 3)));
// "kalvoio CMD: message" on stderr; returns 1.
int fail(const char* cmd, const char* fmt, ...)
    __attribute__((format(KALVOIO_PRINTF_FORMAT, 2, 3)));
// The --storage of the run (nullptr: none was given), kept by the tool's
// main: kalvoio call hands it to the library it loads.
void set_storage_option(const char* value);
const char* storage_option();

// Prints a help text on stdout, with the help of --storage; returns 0.
int show_help(const char* text);

// Does `path` end in a separator of directories ('/'; on Windows '\\' too)?
bool ends_in_separator(const std::string& path);

// A status as it is written: "00", "9/068".
std::string status_text(Status s);
// What a status means, in a few words.
const char* status_meaning(Status s);
// "the file does not exist (35)", for messages about a failed open.
std::string open_failure(Status s);
// The same for the open of the file at `path` as an indexed file, saying
// more where the file can tell why it is none (9/071): one of the
// library's record-sequential files, or a file of the build of the other
// word size.
std::string open_failure_of(const std::string& path, Status s);

// Who holds the lock of the record with prime key `key` (`length` bytes)
// of the file at `path`, for the line that tells a wait: " (process 4711,
// prog)" on this machine's disk, " (server process 4711, app from
// 10.0.0.5)" on a server; "" when the storage cannot tell or no open it
// can see holds that record (`key` nullptr: "").
std::string lock_holder(const std::string& path, const char* key,
                        size_t length);

// A progress bar on standard error, shown only when `on` (a terminal):
// "[####......]  40%  400/1000 records  2500 records/s  LABEL", redrawn at
// most ten times a second and ended with a newline by the last update.
class ProgressBar {
 public:
  ProgressBar(uint64_t total, bool on, const char* unit = "records")
      : total_(total), on_(on), unit_(unit) {}
  void set_total(uint64_t total) { total_ = total; }
  void update(uint64_t done, bool last = false, const char* label = nullptr);

 private:
  uint64_t total_;
  bool on_;
  const char* unit_;
  int64_t start_ms_ = -1;
  double shown_ = -1;
};

// Does the listing hold a data file (indexed or record-sequential; "other"
// files are no data files)?
bool holds_data_files(const std::vector<engine::DirectoryFile>& files);

// ------------------------------------------------------------- files

// An indexed file named by a plain path, with the definition it stores.
struct Target {
  std::string path;
  FileDef def;
};

// Checks a FILE argument (a plain path the engine can take). Returns 0, or
// the exit code after a message.
int check_path(const char* cmd, const std::string& path);
// Reads the stored definition of the indexed file at `path` into *t.
// Returns 0, or the exit code after a message.
int describe_target(const char* cmd, const std::string& path, Target* t);
// Opens the target in `mode`; the path area is the target's path.
Status open_target(File& f, Target& t, OpenMode mode, LockMode lock_mode);

// ------------------------------------------------------------- records

// The bytes as text, every byte that is not printable ASCII as ".".
std::string printable(const char* p, size_t n);
// The bytes as text for messages: printable ASCII as it is, anything else
// as \xNN; trailing spaces kept visible by quoting.
std::string quoted(const char* p, size_t n);
// The bytes as a JSON string: each byte one code point (U+0000-U+00FF), so
// the record comes back exactly from the string's code points.
std::string json_string(const char* p, size_t n);
// The bytes as hexadecimal digits.
std::string hex(const char* p, size_t n);
// A hex dump: one line per 16 bytes with offset, bytes and text.
void hex_dump(std::FILE* out, const char* p, size_t n);

// ------------------------------------------------------------- directories

// A copy's, backup's or restore's progress on a terminal (a bar on
// standard error when it is one), fed by the engine's callback.
struct CopyProgress {
  explicit CopyProgress(const char* unit = "records");
  engine::Progress progress();
  void end();  // the bar's last line
  ProgressBar bar;
  uint64_t done = 0;
};

// A termination signal (Ctrl-C, the end of a terminal session, kill)
// caught from here on, and asked by the engine's long operations, which
// then stop as a failure does and undo what they made.
engine::Stop catch_termination();

// "kalvoio CMD: LINE" on standard error, for each of the lines.
void print_messages(const char* cmd, const std::vector<std::string>& lines);
// The files a copy left out, one line each on standard output.
void print_skipped(const std::vector<engine::DirectoryFile>& skipped);

}  // namespace kalvoio::tool
