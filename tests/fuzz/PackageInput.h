// Helpers of the fuzz targets that take package files as input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "package/CPK.h"
#include "package/PackageCipher.h"

namespace fuzz_input {

inline uint32_t U32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// Enciphers a package file whose header and table are given in plain form: each table entry on
// its own where the plain header puts the table, then the header. Inputs in this form let the
// mutations reach the fields instead of cipher blocks.
inline void EncipherPlainPackage(std::string* file) {
  static PackageCipher cipher;
  if (file->size() < kCpkHeaderSize) return;
  const uint32_t tableOffset = U32(*file, 8);
  const uint32_t capacity = U32(*file, 32);
  for (uint64_t i = 0; i < capacity; ++i) {
    const uint64_t at = tableOffset + i * kCpkEntrySize;
    if (at + kCpkEntrySize > file->size()) break;
    cipher.Encipher(&(*file)[at], kCpkEntrySize, &(*file)[at], kCpkEntrySize);
  }
  cipher.Encipher(&(*file)[0], kCpkHeaderSize, &(*file)[0], kCpkHeaderSize);
}

// Writes bytes to a fresh file at path. A fresh file each time: truncating one that was just
// written makes some file systems flush it to disk first, which would slow every run down to the
// disk's pace.
inline bool WriteFreshFile(const std::string& path, const std::string& bytes) {
  std::remove(path.c_str());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace fuzz_input
