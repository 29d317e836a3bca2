// The library's boundary beside the entries themselves: cancel by name,
// cancel of every module, and the end of the run.
#include "io/module.h"
#include "kalvoio.h"

extern "C" KALVOIO_API int KALVOIO_CALL kalvoio_cancel(const char* entry) {
  kalvoio::io::Module* m = kalvoio::io::find_module(entry);
  if (m == nullptr) return -1;
  m->cancel();
  return 0;
}

extern "C" KALVOIO_API void KALVOIO_CALL kalvoio_cancel_all(void) {
  kalvoio::io::cancel_all_modules();
}

namespace {

// Unloading the library ends the run unit: no file is left open, and the
// modules' engine objects are freed. (At process exit the modules are
// cancelled earlier, by the handler the framework registers after the first
// open, see module.cc; here they are then only freed.)
__attribute__((destructor)) void end_of_run() {
  kalvoio::io::end_all_modules();
}

}  // namespace
