// Portable test support for tests that run on Linux and on Windows (under
// wine): a helper process with its standard input and output on pipes, a
// scratch directory, and setting an environment variable.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace kalvoio::testing {

// A helper process: `exe` with `args`. Its standard input is a pipe that
// stays open until release() (helpers wait for it to close), its standard
// output a pipe read line by line.
class HelperProcess {
 public:
  HelperProcess(const std::string& exe, const std::vector<std::string>& args) {
#ifdef _WIN32
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE in_r, in_w, out_r, out_w;
    if (!CreatePipe(&in_r, &in_w, &sa, 0) ||
        !CreatePipe(&out_r, &out_w, &sa, 0))
      std::abort();
    SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    std::string cmd = quote(exe);
    for (const auto& a : args) cmd += " " + quote(a);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_r;
    si.hStdOutput = out_w;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      process_ = pi.hProcess;
    }
    CloseHandle(in_r);
    CloseHandle(out_w);
    to_child_ = in_w;
    from_child_ = out_r;
#else
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) !=
        0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
#endif
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess() { release(); }

  bool started() const {
#ifdef _WIN32
    return process_ != nullptr;
#else
    return pid_ > 0;
#endif
  }

  // The helper's next line of output, without its line end ("" at the end).
  std::string line() {
    std::string s;
    char c;
    while (read_byte(&c)) {
      if (c == '\n') break;
      if (c != '\r') s += c;
    }
    return s;
  }

  // Closes the helper's standard input and waits for it to end; its exit
  // code (-1 when it did not start or was killed).
  int release() {
    close_input();
    int code = -1;
#ifdef _WIN32
    if (process_ != nullptr) {
      WaitForSingleObject(process_, INFINITE);
      DWORD c = 0;
      if (GetExitCodeProcess(process_, &c)) code = static_cast<int>(c);
      CloseHandle(process_);
      process_ = nullptr;
    }
    if (from_child_ != nullptr) CloseHandle(from_child_);
    from_child_ = nullptr;
#else
    if (pid_ > 0) {
      int st = 0;
      if (waitpid(pid_, &st, 0) == pid_ && WIFEXITED(st))
        code = WEXITSTATUS(st);
      pid_ = -1;
    }
    if (from_child_ >= 0) close(from_child_);
    from_child_ = -1;
#endif
    return code;
  }

  // Ends the helper at once, as a crash would, and waits for it.
  void kill() {
#ifdef _WIN32
    if (process_ != nullptr) TerminateProcess(process_, 9);
#else
    if (pid_ > 0) ::kill(pid_, SIGKILL);
#endif
    release();
  }

 private:
  void close_input() {
#ifdef _WIN32
    if (to_child_ != nullptr) CloseHandle(to_child_);
    to_child_ = nullptr;
#else
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
#endif
  }
  bool read_byte(char* c) {
#ifdef _WIN32
    DWORD n = 0;
    return from_child_ != nullptr && ReadFile(from_child_, c, 1, &n, nullptr) &&
           n == 1;
#else
    return from_child_ >= 0 && read(from_child_, c, 1) == 1;
#endif
  }
#ifdef _WIN32
  static std::string quote(const std::string& a) {
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
    std::string q = "\"";
    for (char c : a) {
      if (c == '"') q += '\\';
      q += c;
    }
    return q + "\"";
  }
  HANDLE process_ = nullptr;
  HANDLE to_child_ = nullptr;
  HANDLE from_child_ = nullptr;
#else
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
#endif
};

// A fresh directory under the system's temporary directory, removed at the
// end. On Windows its path is a native one (drive letter, backslashes).
class TempDir {
 public:
  TempDir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) std::abort();
#ifdef _WIN32
    unsigned long pid = GetCurrentProcessId();
#else
    unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    for (unsigned n = 0;; ++n) {
      std::filesystem::path p =
          base / ("kvw" + std::to_string(pid) + "-" + std::to_string(n));
      if (std::filesystem::create_directory(p, ec)) {
        dir_ = p.string();
        break;
      }
      if (n > 1000) std::abort();
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The directory, without a trailing separator.
  const std::string& str() const { return dir_; }
  // A file in the directory, joined with the platform's separator.
  std::string file(const std::string& name) const {
#ifdef _WIN32
    return dir_ + "\\" + name;
#else
    return dir_ + "/" + name;
#endif
  }

 private:
  std::string dir_;
};

inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

}  // namespace kalvoio::testing
