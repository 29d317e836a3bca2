// How an indexed file is laid out in its LMDB data file: the databases, the
// meta entries, the stored definition, the header in front of each record
// and the storage keys of the alternate keys. Everything that reads or
// writes an indexed file's storage takes the layout from here.
//
//   meta  "definition" -> StoredDef
//         "sequence"   -> the next identity or place to give (u64)
//   k0    prime key -> header + record. The header holds the record's
//         identity (u64, never reused: it names the record's lock byte)
//         and, per alternate key, the record's place among duplicates
//         (u64; unused for keys without duplicates).
//   kN    alternate key value [+ place, big-endian, for keys with
//         duplicates] -> prime key
//
// The identity, the places and the sequence are stored in the machine's
// own byte order (the file is not moved between machines of another
// order); the place inside a storage key is big-endian, so that duplicates
// sort in the order they were given their places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/file_types.h"
#include "engine/store_key.h"

namespace kalvoio::engine::layout {

// ------------------------------------------------------------- databases

inline constexpr char kMetaDb[] = "meta";
inline constexpr const char* kKeyDbNames[kMaxKeys] = {"k0", "k1", "k2", "k3",
                                                      "k4", "k5", "k6", "k7"};
// What an environment is opened for: the meta database and one per key,
// with room for one more.
inline constexpr unsigned kMaxDatabases = kMaxKeys + 2;

// ------------------------------------------------------------- meta entries

inline constexpr char kMetaDefKey[] = "definition";
inline constexpr char kMetaSeqKey[] = "sequence";
inline constexpr size_t kMetaDefKeyLength = sizeof kMetaDefKey - 1;
inline constexpr size_t kMetaSeqKeyLength = sizeof kMetaSeqKey - 1;
// A file's sequence before its first identity was given.
inline constexpr uint64_t kFirstSequence = 1;

// ------------------------------------------------------------- definition

inline constexpr char kStoredMagic[8] = {'K', 'A', 'L', 'V',
                                         'O', 'I', 'O', '1'};
inline constexpr uint32_t kStoredVersion = 1;

// The definition a file stores about itself, under kMetaDefKey.
struct StoredDef {
  char magic[8];  // kStoredMagic
  uint32_t version;
  uint32_t record_length;
  uint32_t key_count;
  struct {
    uint32_t offset, length, duplicates;
  } keys[kMaxKeys];
};

inline StoredDef stored_from(const FileDef& d) {
  StoredDef s;
  std::memset(&s, 0, sizeof s);
  std::memcpy(s.magic, kStoredMagic, sizeof s.magic);
  s.version = kStoredVersion;
  s.record_length = d.record_length;
  s.key_count = d.key_count;
  for (int k = 0; k < d.key_count; ++k) {
    s.keys[k].offset = d.keys[k].offset;
    s.keys[k].length = d.keys[k].length;
    s.keys[k].duplicates = d.keys[k].duplicates ? 1 : 0;
  }
  return s;
}

// Does the stored definition describe the records and keys of `d`?
inline bool same_definition(const StoredDef& s, const FileDef& d) {
  if (s.record_length != d.record_length || s.key_count != d.key_count)
    return false;
  for (int k = 0; k < d.key_count; ++k) {
    if (s.keys[k].offset != d.keys[k].offset ||
        s.keys[k].length != d.keys[k].length ||
        (s.keys[k].duplicates != 0) != d.keys[k].duplicates)
      return false;
  }
  return true;
}

enum class Decoded { kOk, kForeign, kDamaged };
// Reads the value stored under kMetaDefKey: kForeign when it is not a
// definition of this engine at all, kDamaged when its counts cannot be.
inline Decoded decode_definition(const void* value, size_t size,
                                 StoredDef* out) {
  if (size != sizeof(StoredDef) ||
      std::memcmp(value, kStoredMagic, sizeof kStoredMagic) != 0)
    return Decoded::kForeign;
  std::memcpy(out, value, sizeof(StoredDef));
  if (out->key_count == 0 || out->key_count > kMaxKeys ||
      out->record_length == 0 || out->record_length > kMaxRecordLength)
    return Decoded::kDamaged;
  return Decoded::kOk;
}

// The keys of a (decoded) stored definition into `d`.
inline void keys_from_stored(const StoredDef& s, FileDef* d) {
  d->key_count = static_cast<uint8_t>(s.key_count);
  for (uint32_t k = 0; k < s.key_count; ++k) {
    d->keys[k].offset = static_cast<uint16_t>(s.keys[k].offset);
    d->keys[k].length = static_cast<uint16_t>(s.keys[k].length);
    d->keys[k].duplicates = s.keys[k].duplicates != 0;
  }
}

// ------------------------------------------------------------- record header

// The header before each record in k0: 8 bytes per key, the identity in
// the prime key's slot and key k's place in slot k.
inline constexpr uint32_t header_length(int key_count) {
  return 8u * static_cast<uint32_t>(key_count);
}
inline constexpr size_t kMaxHeaderLength = header_length(kMaxKeys);

inline uint64_t load_u64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store_u64(void* p, uint64_t v) { std::memcpy(p, &v, 8); }

inline uint64_t identity_of(const void* header) { return load_u64(header); }
inline void set_identity(void* header, uint64_t identity) {
  store_u64(header, identity);
}
// The place of the record among the duplicates of alternate key `k`.
inline uint64_t place_of(const void* header, int k) {
  return load_u64(static_cast<const char*>(header) + 8 * k);
}
inline void set_place(void* header, int k, uint64_t place) {
  store_u64(static_cast<char*>(header) + 8 * k, place);
}

// ------------------------------------------------------------- storage keys

// The longest storage key and the place's bytes (store_key.h).
using engine::get_be64;
using engine::kMaxStoreKey;
using engine::put_be64;

// Do the storage keys of key `k` carry a place after the value?
inline bool keyed_by_place(const FileDef& d, int k) {
  return k > 0 && d.keys[k].duplicates;
}

// Storage key of record `rec` in the order of key `k`, with the record's
// place among duplicates `place` (ignored for keys without duplicates).
// `out` holds kMaxStoreKey bytes; returns the key's length.
inline size_t store_key(const FileDef& d, int k, const char* rec,
                        uint64_t place, uint8_t* out) {
  const KeyDef& kd = d.keys[k];
  std::memcpy(out, rec + kd.offset, kd.length);
  if (keyed_by_place(d, k)) {
    put_be64(out + kd.length, place);
    return kd.length + 8u;
  }
  return kd.length;
}

// The place in a storage key of an alternate key with duplicates (0 when
// the key has none).
inline uint64_t place_in_store_key(const KeyDef& kd, const void* key,
                                   size_t size) {
  if (!kd.duplicates || size != kd.length + 8u) return 0;
  return get_be64(static_cast<const uint8_t*>(key) + kd.length);
}

}  // namespace kalvoio::engine::layout
