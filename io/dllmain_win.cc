// The Windows DLL's load and unload (kalvoio.dll). Unloading the library,
// and the end of the process, end the run unit: every module is cancelled,
// so that no file is left open. Thread start and end do nothing of the
// library's own. Compiled into the Windows build only.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "io/module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      DisableThreadLibraryCalls(instance);
      break;
    case DLL_PROCESS_DETACH:
      // Runs before the C run-time's own shut-down of the DLL, while every
      // static object still lives.
      kalvoio::io::cancel_all_modules();
      break;
    default:
      break;
  }
  return TRUE;
}
#endif  // _WIN32
