/*
 * Checks a stored definition's key layout, adding a line to the caller's list per fault found, and
 * passes rebuilds on to the storage backend.
 */
#include "engine/maintenance.h"

#include "engine/storage.h"
#include "engine/storage_registry.h"

namespace kalvoio::engine {

void definition_faults(const FileDef& d, std::vector<std::string>* out) {
  for (int k = 0; k < d.key_count; ++k) {
    const KeyDef& kd = d.keys[k];
    if (kd.length == 0 || kd.length > kMaxKeyLength)
      out->push_back("definition: key " + std::to_string(k) + " has length " +
                     std::to_string(kd.length));
    // A key may end exactly at the record's end: in a 100-byte record, offset 96 with length 4
    // passes, length 5 is reported.
    if (uint32_t{kd.offset} + kd.length > d.record_length)
      out->push_back("definition: key " + std::to_string(k) +
                     " reaches past the record");
  }
  if (d.keys[0].duplicates)
    out->push_back("definition: the prime key allows duplicates");
}

Status rebuild(const char* path, RebuildReport* report, std::string* why) {
  Status failure = kOk;
  Storage* st = storage(&failure);
  // Without a storage `why` is left untouched: the status and kOpen carry the reason.
  if (st == nullptr) {
    report->stop = RebuildStop::kOpen;
    return failure;
  }
  return st->rebuild(path, report, why);
}

}  // namespace kalvoio::engine
