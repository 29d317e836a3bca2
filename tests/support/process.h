// Helper processes for the tests and benchmarks: the environment a child
// gets, a helper driven through its standard input and output, and a
// program run to its end with what it printed kept.
//
// Nothing here opens a data file: a process is started only from one that
// holds no storage environment or lock (the tests and benchmarks that use
// this do their opens in the helpers).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kalvoio::test_support {

// The environment of a child: ours, with `extra` on top: "NAME=value"
// replaces a variable of the same name, "NAME" alone leaves it out.
std::vector<std::string> child_env(const std::vector<std::string>& extra = {});

// The char* array (ending in nullptr) that exec wants, pointing into `v`.
std::vector<char*> c_strings(std::vector<std::string>& v);

// A helper process, its standard input and output on pipes (standard
// error goes to ours). A helper that cannot be started has pid() -1 and
// says why in failure(); reads from it then find nothing.
class Helper {
 public:
  // `exe` is started with `args` after its name and child_env(`env`).
  Helper(const std::string& exe, const std::vector<std::string>& args,
         const std::vector<std::string>& env = {});
  // Closes its input; a helper still running after `grace_ms` is killed.
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& failure() const { return failure_; }
  int output_fd() const { return from_; }

  // Writes `text` to its standard input; false when it could not.
  bool send_text(const std::string& text);
  void close_input();
  // The next line of its output, without the newline, if one comes within
  // `wait_ms`; false at the end of its output or when the time ran out.
  bool next_line(std::string* line, int wait_ms);
  // Puts `line` back in front of what comes next.
  void unread_line(const std::string& line);

  void signal(int sig);
  // Whether it has ended (waiting for it when `block`); its wait status is
  // then in status().
  bool reap(bool block);
  // The wait status once reap() saw it end; -1 before.
  int status() const { return status_; }
  // Its exit code once ended, -1 when it did not exit normally.
  int exit_code() const;

  // How long the destructor gives a helper to end after its input closed
  // before it kills it.
  void set_grace_ms(int ms) { grace_ms_ = ms; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int status_ = -1;
  int grace_ms_ = 0;
  std::string buf_;
  bool eof_ = false;
  std::string failure_;
};

// What a program run to its end printed and how it ended.
struct RunOutput {
  int exit = -1;  // its exit code; -1 killed, not started or over its limit
  std::string out, err;
  std::string failure;      // why it could not be started, or "" when it was
  bool over_limit = false;  // killed because it ran longer than allowed
};

// Runs `args` (args[0] the program) with child_env(`env`), standard input
// from `stdin_fd` (or /dev/null when -1), its standard output and error
// kept in files of the directory `dir` that are removed afterwards.
// `limit_ms` > 0: a program still running then is killed.
RunOutput run_to_files(const std::vector<std::string>& args,
                       const std::vector<std::string>& env,
                       const std::string& dir, int stdin_fd = -1,
                       int limit_ms = 0);

// Runs `args` (args[0] the program) with child_env(`env`) and returns what
// it wrote to its standard output (and its standard error too when
// `with_stderr`), read through a pipe; *exit gets its exit code (-1 when it
// could not be started or did not exit normally) and *failure (when given)
// why it could not be started.
std::string run_reading_output(const std::vector<std::string>& args,
                               const std::vector<std::string>& env,
                               bool with_stderr, int* exit,
                               std::string* failure = nullptr);

}  // namespace kalvoio::test_support
