// The transform of package headers and tables: DES (FIPS 46-3) in ECB mode over 8-byte blocks
// under the package key, where a block of eight zero bytes is passed through unchanged in both
// directions (so never-used table entries stay zero on disk). Item records are not enciphered.
//
// The package key is a setting of the deployment, not a constant of the code: the build's value
// (the LAUNCHER_PACKAGE_KEY cache variable, else kDefaultPackageKeyHex) unless a program sets
// another at start (cpktool --key). Every program that reads or writes packages must use the same
// key; packages enciphered under another key do not open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The key every package is enciphered under unless the build or the program says otherwise.
constexpr char kDefaultPackageKeyHex[] = "A3F1C56B0E2D9478";

// Parses 16 hexadecimal digits (either case) into 8 key bytes; false for anything else.
bool ParsePackageKeyHex(const std::string& hex, uint8_t key[8]);
// The key this build was made with (16 upper-case hexadecimal digits).
std::string BuildPackageKeyHex();
// The process's package key. Programs set it once at start, before any package is opened;
// ciphers already derived keep the key they were derived from. False (nothing changes) for a
// malformed key. Thread-safe.
bool SetPackageKeyHex(const std::string& hex);
std::string PackageKeyHex();

class PackageCipher {
 public:
  // A cipher under the process's package key, read when the schedule is first derived.
  PackageCipher();
  // A cipher under the given key (16 hexadecimal digits).
  explicit PackageCipher(const std::string& keyHex);
  ~PackageCipher();
  PackageCipher(const PackageCipher&) = delete;
  PackageCipher& operator=(const PackageCipher&) = delete;

  // Transforms n bytes from in to out (which may be the same buffer). Refuses, writing nothing,
  // when n is not a multiple of 8, when n exceeds outCapacity, or when the key is malformed.
  // Not thread-safe: the first call derives the key schedules.
  bool Encipher(const void* in, size_t n, void* out, size_t outCapacity);
  bool Decipher(const void* in, size_t n, void* out, size_t outCapacity);

 private:
  bool Derive();
  bool Transform(const void* in, size_t n, void* out, size_t outCapacity, bool encipher);

  bool ownKey_;         // true: keyHex_ is the key; false: the process's setting at derivation
  std::string keyHex_;
  bool derived_ = false;
  bool usable_ = false;  // the key parsed; the schedules below are valid
  // Round subkeys (eight 6-bit groups each, in two words), in enciphering order and reversed.
  uint32_t encipherKeys_[16][2];
  uint32_t decipherKeys_[16][2];
};
