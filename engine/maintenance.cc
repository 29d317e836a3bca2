#include "engine/maintenance.h"

#include "engine/backup.h"
#include "engine/storage.h"
#include "engine/storage_registry.h"

namespace kalvoio::engine {

void definition_faults(const FileDef& d, std::vector<std::string>* out) {
  for (int k = 0; k < d.key_count; ++k) {
    const KeyDef& kd = d.keys[k];
    if (kd.length == 0 || kd.length > kMaxKeyLength)
      out->push_back("definition: key " + std::to_string(k) + " has length " +
                     std::to_string(kd.length));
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
  if (st == nullptr) {
    report->stop = RebuildStop::kOpen;
    return failure;
  }
  return st->rebuild(path, report, why);
}

bool list_data_files(const std::string& dir, Storage* on,
                     const std::vector<SequentialName>& sequential,
                     std::vector<DirectoryFile>* out, std::string* error) {
  out->clear();
  Status failure = kOk;
  Storage* st = on ? on : storage(&failure);
  if (st == nullptr) {
    *error = "no storage: " + to_string(failure);
    return false;
  }
  std::string why;
  Status s = st->list(dir.c_str(), out, &why);
  if (!s.ok()) {
    *error =
        why.empty() ? dir + ": cannot be listed (" + to_string(s) + ")" : why;
    return false;
  }
  for (DirectoryFile& f : *out) {
    if (f.kind != DataKind::kOther) continue;
    for (const SequentialName& n : sequential) {
      if (n.name == f.name && n.record_length > 0) {
        f.kind = DataKind::kSequential;
        f.record_length = n.record_length;
      }
    }
  }
  return true;
}

Status remove_data_file(const char* path, Storage* on) {
  Status failure = kOk;
  Storage* st = on ? on : storage(&failure);
  if (st == nullptr) return failure;
  return st->remove(path);
}

}  // namespace kalvoio::engine
