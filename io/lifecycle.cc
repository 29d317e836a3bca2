// What the library does at process exit, unload and cancel: io/lifecycle.h
// tells it in one page; this file holds the three hooks.
#include "io/lifecycle.h"

#include <cstdlib>

#include "io/module.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace kalvoio::io {

namespace {
bool g_exit_handler = false;
}  // namespace

void note_engine_open() {
  if (!g_exit_handler) g_exit_handler = std::atexit(cancel_all_modules) == 0;
}

namespace {

// Unload, and the end of the process after the exit handler: every module
// is cancelled (again) and destroyed.
__attribute__((destructor)) void end_of_library() { end_all_modules(); }

}  // namespace

}  // namespace kalvoio::io

#ifdef _WIN32
// kalvoio.dll's load and unload. DLL_PROCESS_DETACH runs before the C
// run-time's own shut-down of the DLL, while every static object still
// lives.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      DisableThreadLibraryCalls(instance);
      break;
    case DLL_PROCESS_DETACH:
      kalvoio::io::cancel_all_modules();
      break;
    default:
      break;
  }
  return TRUE;
}
#endif  // _WIN32
