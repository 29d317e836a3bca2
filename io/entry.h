// What an entry's unit needs: the module template, its storage with the
// record areas sized by the file definitions, and the macro that exports
// the entry.
#pragma once

#include "io/module.h"
#include "kalvoio.h"

namespace kalvoio::io {

// A module with its record areas: kRecord characters for the main file
// definition, kView for the second record view (0 when it has none).
template <uint32_t kRecord, uint32_t kView>
class ModuleWith : public Module {
 public:
  explicit ModuleWith(const EntryDef& def) : Module(def, area_, view_) {}

 private:
  alignas(64) char area_[kRecord];
  alignas(64) char view_[kView ? kView : 1];
};

// Static storage that the static destructors leave alone: a module outlives
// them, so the end of the run can still cancel it (close its files)
// whatever order the run's clean-up takes; end_all_modules() destroys it
// last.
template <class T>
union Resident {
  explicit Resident(const EntryDef& def) : value(def) {}
  ~Resident() {}
  T value;
};

}  // namespace kalvoio::io

// The static module of an entry, named VAR, defined by the constexpr
// EntryDef DEF.
#define KALVOIO_MODULE(VAR, DEF)                                               \
  ::kalvoio::io::Resident<::kalvoio::io::ModuleWith<(DEF).file.record_length,  \
                                                    (DEF).view.record_length>> \
  VAR(DEF)

// Defines entry NAME (at global scope) from the constexpr EntryDef DEF
// and exports it as the unmangled C function int NAME(char*, char*).
#define KALVOIO_ENTRY(NAME, DEF)                                  \
  namespace {                                                     \
  KALVOIO_MODULE(NAME##_module, DEF);                             \
  }                                                               \
  extern "C" KALVOIO_API int KALVOIO_CALL NAME(char* io_control,  \
                                               char* io_record) { \
    return NAME##_module.value.call(io_control, io_record);       \
  }
