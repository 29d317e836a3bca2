// What an entry's unit needs: the module template, its storage with the
// record areas sized by the file definitions, and the macro that exports
// the entry.
#pragma once

#include "io/lifecycle.h"
#include "io/module.h"
#include "kalvoio.h"

namespace kalvoio::io {

// A module with its record areas: kRecord characters for the main file
// definition, kView for the second record view (0 when it has none).
template <uint32_t kRecord, uint32_t kView>
class ModuleWith : public Module {
 public:
  ModuleWith(const EntryDef& def, const ModuleRow& row)
      : Module(def, row, area_, view_) {}

 private:
  alignas(64) char area_[kRecord];
  alignas(64) char view_[kView ? kView : 1];
};

}  // namespace kalvoio::io

// The static module VAR of the constexpr EntryDef DEF under the constexpr
// ModuleRow ROW; a definition that does not fit its row does not compile.
#define KALVOIO_MODULE_OF_ROW(VAR, DEF, ROW)                                   \
  static_assert(::kalvoio::io::definition_fault_of(ROW, DEF) == nullptr,       \
                "the entry's definition does not fit its row: "                \
                "definition_fault_of() says how");                             \
  ::kalvoio::io::Resident<::kalvoio::io::ModuleWith<(DEF).file.record_length,  \
                                                    (DEF).view.record_length>> \
  VAR(DEF, ROW)

// The static module VAR of the constexpr EntryDef DEF, under the row of the
// module table that DEF names.
#define KALVOIO_MODULE(VAR, DEF) \
  KALVOIO_MODULE_OF_ROW(VAR, DEF, ::kalvoio::io::module_row((DEF).entry))

// Defines entry NAME (at global scope) from the constexpr EntryDef DEF
// and exports it as the unmangled C function int NAME(char*, char*).
#define KALVOIO_ENTRY(NAME, DEF)                                  \
  static_assert(::kalvoio::io::same_name(#NAME, (DEF).entry),     \
                "an entry is exported under its row's name");     \
  namespace {                                                     \
  KALVOIO_MODULE(NAME##_module, DEF);                             \
  }                                                               \
  extern "C" KALVOIO_API int KALVOIO_CALL NAME(char* io_control,  \
                                               char* io_record) { \
    return NAME##_module.value.call(io_control, io_record);       \
  }
