// What the multi-process tests and their helper process (engine_peer) agree
// on: the record layout of the test files, how statuses are written on the
// pipe, and the deterministic script of changes that the crash test runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "engine/file.h"

namespace kalvoio::mp {

using engine::FileDef;
using engine::Status;

// Indexed test records: 64 bytes, prime key [0,8), alternate key with
// duplicates [8,12), data [12,64). Fields are padded with spaces and hold
// no spaces of their own.
inline constexpr uint32_t kRecLen = 64;
inline constexpr size_t kKeyLen = 8, kAltOff = 8, kAltLen = 4, kDataOff = 12;
inline constexpr size_t kDataLen = kRecLen - kDataOff;
// Record-sequential test records.
inline constexpr uint32_t kSeqRecLen = 32;

inline FileDef indexed_def(const std::string& path) {
  FileDef d;
  d.organisation = engine::Organisation::kIndexed;
  d.record_length = kRecLen;
  d.key_count = 2;
  d.keys[0] = {0, kKeyLen, false};
  d.keys[1] = {kAltOff, kAltLen, true};
  d.path_area = path.c_str();
  d.path_area_length = path.size();
  return d;
}

inline FileDef seq_def(const std::string& path) {
  FileDef d;
  d.organisation = engine::Organisation::kRecordSequential;
  d.record_length = kSeqRecLen;
  d.path_area = path.c_str();
  d.path_area_length = path.size();
  return d;
}

inline void put_field(char* rec, size_t off, size_t len, const std::string& v) {
  std::memset(rec + off, ' ', len);
  std::memcpy(rec + off, v.data(), v.size() < len ? v.size() : len);
}

inline std::string get_field(const char* rec, size_t off, size_t len) {
  std::string s(rec + off, len);
  size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

inline std::string make_record(const std::string& key, const std::string& alt,
                               const std::string& data) {
  std::string r(kRecLen, ' ');
  put_field(r.data(), 0, kKeyLen, key);
  put_field(r.data(), kAltOff, kAltLen, alt);
  put_field(r.data(), kDataOff, kDataLen, data);
  return r;
}

// "00", "23", "9/068".
inline std::string status_text(Status s) {
  return kalvoio::engine::to_string(s);
}

inline uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// ------------------------------------------------------- the crash script
//
// Step i of the script depends only on the random seed, i and the file's
// content before it, so the killed child, the parent and the next child (which
// rebuilds the content by reading the file) all agree on it.

enum class CrashOp { kWrite, kRewrite, kDelete, kReopenOutput, kReopenIO };

struct CrashModel {
  std::map<std::string, std::string> records;  // prime key -> record
  bool output_open = false;                    // the child's open is output
};

struct CrashStep {
  CrashOp op;
  std::string record;  // write, rewrite: the record; delete: its key first
};

inline std::string base36(uint64_t v, int width) {
  std::string s(width, '0');
  for (int i = width - 1; i >= 0 && v; --i, v /= 36)
    s[i] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36];
  return s;
}

inline CrashStep crash_step(uint64_t seed, uint64_t i, const CrashModel& m) {
  uint64_t r = mix64(seed * 0x100000001B3ull ^ i);
  uint64_t pick = r % 1000;
  const size_t n = m.records.size();
  auto nth_key = [&](uint64_t k) {
    auto it = m.records.begin();
    std::advance(it, static_cast<long>(k % n));
    return it->first;
  };
  std::string alt = "A00" + std::to_string((r >> 12) % 5);
  std::string data = "s" + std::to_string(i) + "-" +
                     std::string(1 + (r >> 24) % 30, 'a' + (r >> 40) % 26);
  if (m.output_open) {
    if (pick < 150) return {CrashOp::kReopenIO, {}};
    return {CrashOp::kWrite, make_record("N" + base36(i, 7), alt, data)};
  }
  if (pick < 15) return {CrashOp::kReopenOutput, {}};
  uint64_t write_share = n < 150 ? 450 : 250;
  if (n == 0 || pick < 15 + write_share)
    return {CrashOp::kWrite, make_record("N" + base36(i, 7), alt, data)};
  if (pick < 15 + write_share + 350)
    return {CrashOp::kRewrite, make_record(nth_key(r >> 32), alt, data)};
  return {CrashOp::kDelete, nth_key(r >> 32)};
}

inline void crash_apply(CrashModel& m, const CrashStep& s) {
  switch (s.op) {
    case CrashOp::kWrite:
    case CrashOp::kRewrite:
      m.records[s.record.substr(0, kKeyLen)] = s.record;
      break;
    case CrashOp::kDelete:
      m.records.erase(s.record.substr(0, kKeyLen));
      break;
    case CrashOp::kReopenOutput:
      m.records.clear();
      m.output_open = true;
      break;
    case CrashOp::kReopenIO:
      m.output_open = false;
      break;
  }
}

// Record j of generation g of a record-sequential file.
inline std::string seq_record(uint64_t g, int j) {
  char buf[kSeqRecLen + 1];
  std::snprintf(buf, sizeof buf, "G%010llu R%04d ",
                static_cast<unsigned long long>(g), j);
  std::string r(buf);
  r.resize(kSeqRecLen, static_cast<char>('a' + (g + j) % 26));
  return r;
}
inline constexpr int kSeqRecordsPerGeneration = 40;

// ------------------------------------------------------------- the soak
//
// Shared records "S0000000".."S0000019" carry one six-digit counter per
// process in their data field and, in the alternate key, the sum of the
// counters modulo 10000; every locked rewrite adds one to its own column.
inline constexpr int kSoakShared = 20;
inline constexpr int kSoakProcesses = 8;

inline std::string soak_shared_key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "S%07d", i);
  return buf;
}

}  // namespace kalvoio::mp
