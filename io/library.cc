// The library's boundary beside the entries themselves: cancel by name and
// cancel of every module (what these do, and what the end of the run does:
// io/lifecycle.h), and the storage a program names itself.
#include "engine/file.h"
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

extern "C" KALVOIO_API int KALVOIO_CALL
kalvoio_use_storage(const char* storage) {
  return kalvoio::engine::use_storage(storage).ok() ? 0 : -1;
}
