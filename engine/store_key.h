// What every storage's keys share: the record's place after an alternate
// key's value, as big-endian bytes (so that places order as the bytes
// compare), and the longest storage key. Private to the engine and its
// storages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/file_types.h"

namespace kalvoio::engine {

// The longest storage key: a key value and a place.
inline constexpr size_t kMaxStoreKey = kMaxKeyLength + 8;

// `v` as 8 (put_be64) or 4 (put_be32) big-endian bytes at `p`, and back.
template <typename Byte>
inline void put_be64(Byte* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<Byte>(v & 0xff);
    v >>= 8;
  }
}
template <typename Byte>
inline void put_be32(Byte* p, uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<Byte>(v & 0xff);
    v >>= 8;
  }
}
template <typename Byte>
inline uint64_t get_be64(const Byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace kalvoio::engine
