// SHA-256 (FIPS 180-4) of byte strings and of whole files, through libsodium. The digest that a
// signed patch information document gives for each patch; printed as 64 lower-case hexadecimal
// digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kSha256Bytes = 32;

// The digest of the bytes, raw (32 bytes).
std::string Sha256Bytes(const void* data, size_t length);
inline std::string Sha256Bytes(const std::string& bytes) { return Sha256Bytes(bytes.data(), bytes.size()); }
// Raw bytes as lower-case hexadecimal digits, two per byte.
std::string HexOf(const std::string& raw);
// Lower-case (or upper-case) hexadecimal text to bytes; false on an odd length or another character.
bool BytesFromHex(const std::string& hex, std::string* raw);

// The digest of the whole file as 64 lower-case hexadecimal digits, read in large sequential
// pieces (one pass, constant memory whatever the size). *bytes, when given, receives the number of
// bytes digested. False when the file cannot be opened or read.
bool Sha256File(const std::string& path, std::string* hex, uint64_t* bytes = nullptr);
