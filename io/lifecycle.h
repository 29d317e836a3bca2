// The life of the library and of its modules, in one place.
//
// Load. Nothing of the library's own runs: every module is a static object
// whose constructor only adds it to the list of modules (module.cc) and
// checks its definition against its row. Thread start and end do nothing.
//
// First call of an entry, and the first after a cancel: the module sets its
// state to its initial values (Module::initialise: every definition closed,
// lock mode none, path and record areas spaces).
//
// First open of any file in the process: note_engine_open() registers the
// end-of-run handler with atexit. It is registered then, after the engine
// has set up its own static state for that open, so that at process exit
// it runs before that state is torn down.
//
// Cancel (kalvoio_cancel, kalvoio_cancel_all): the module closes each of its
// definitions that the engine reports open and will start from its initial
// state on its next call. IO-CONTROL is not touched: an open-state letter
// may still say "I" or "D" for a file that is now closed.
//
// Process exit (exit() or a return from main): the end-of-run handler
// cancels every module, so no file is left open and no record lock held.
// A process that is killed closes nothing; the engine's files are safe
// against that on their own.
//
// Unload (dlclose of libkalvoio.so, FreeLibrary of kalvoio.dll) and the end
// of the process after the handler: the library's destructor (and on
// Windows DllMain's DLL_PROCESS_DETACH first, while every static object
// still lives) cancels every module and then destroys it with its engine
// objects (end_all_modules). No entry may be called afterwards.
//
// The modules live in Resident storage, which the static destructors leave
// alone: a module outlives them, so the end of the run can still cancel it
// whatever order the run's clean-up takes; end_all_modules() destroys it
// last.
#pragma once

namespace kalvoio::io {

// Storage for a static module that the static destructors leave alone (see
// above); end_all_modules() destroys the module.
template <class T>
union Resident {
  template <class... Args>
  explicit Resident(const Args&... args) : value(args...) {}
  ~Resident() {}
  T value;
};

// Called after each open the engine granted; the first registers the
// end-of-run handler.
void note_engine_open();

}  // namespace kalvoio::io
