#include "package/Sha256.h"

#include <sodium.h>

#include <memory>
#include <vector>

#include "platform/Env.h"

namespace {
// Large enough that the digest, not the reads, sets the pace.
constexpr size_t kReadPiece = 1u << 20;
}  // namespace

std::string Sha256Bytes(const void* data, size_t length) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, static_cast<const unsigned char*>(data), length);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string HexOf(const std::string& raw) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

bool BytesFromHex(const std::string& hex, std::string* raw) {
  if (hex.size() % 2 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = value(hex[i]), low = value(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
  }
  *raw = std::move(out);
  return true;
}

bool Sha256File(const std::string& path, std::string* hex, uint64_t* bytes) {
  std::unique_ptr<platform::File> file = platform::GetEnv()->OpenFile(
      path, platform::kRead, platform::kShareRead, platform::Disposition::kOpenExisting, platform::kFlagSequential);
  if (!file) return false;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(kReadPiece);
  uint64_t total = 0;
  for (;;) {
    size_t got = 0;
    if (!file->Read(buffer.data(), buffer.size(), &got)) return false;
    if (got == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), got);
    total += got;
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  *hex = HexOf(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
  if (bytes) *bytes = total;
  return true;
}
