#include "package/PackageCipher.h"

#include <cstring>
#include <mutex>

namespace {

// --- DES tables (bit numbers count from 1 at the most significant bit) ---------------------------

const uint8_t kRoundPermutation[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

const uint8_t kKeyChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

const uint8_t kKeyChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

const uint8_t kKeyShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

const uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// The S-boxes merged with the round permutation, built once, so a round costs eight table
// lookups instead of bit loops. The halves of a block are kept rotated left by one bit between
// the initial and the final permutation, which lines every 6-bit group of the expansion up with a
// byte of the half or of the half rotated by four bits; the tables give their results in that
// rotated form too.
struct DesTables {
  uint32_t spBoxes[8][64];

  DesTables() {
    for (int box = 0; box < 8; ++box) {
      for (int x = 0; x < 64; ++x) {
        const int row = ((x >> 4) & 2) | (x & 1);
        const int column = (x >> 1) & 0xF;
        const uint32_t s = static_cast<uint32_t>(kSBoxes[box][row * 16 + column]) << (28 - 4 * box);
        uint32_t p = 0;
        for (int i = 0; i < 32; ++i) {
          if (s & (0x80000000u >> (kRoundPermutation[i] - 1))) p |= 0x80000000u >> i;
        }
        spBoxes[box][x] = (p << 1) | (p >> 31);
      }
    }
  }
};

const DesTables& Tables() {
  static const DesTables tables;
  return tables;
}

inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Exchanges the bits of a (shifted right by n) and b selected by mask: the steps of the initial
// and final permutations.
inline void Exchange(uint32_t* a, uint32_t* b, int n, uint32_t mask) {
  const uint32_t t = ((*a >> n) ^ *b) & mask;
  *b ^= t;
  *a ^= t << n;
}

// The round function of the half r (rotated left by one) under one round's subkey: groups 1, 3,
// 5, 7 of the expansion lie in the bytes of r rotated right by four, groups 2, 4, 6, 8 in those of
// r itself; key[0] and key[1] hold the subkey's groups in the same places.
inline uint32_t RoundFunction(const DesTables& t, uint32_t r, const uint32_t key[2]) {
  uint32_t work = RotateLeft(r, 28) ^ key[0];
  uint32_t f = t.spBoxes[6][work & 0x3F] | t.spBoxes[4][(work >> 8) & 0x3F] | t.spBoxes[2][(work >> 16) & 0x3F] |
               t.spBoxes[0][(work >> 24) & 0x3F];
  work = r ^ key[1];
  f |= t.spBoxes[7][work & 0x3F] | t.spBoxes[5][(work >> 8) & 0x3F] | t.spBoxes[3][(work >> 16) & 0x3F] |
       t.spBoxes[1][(work >> 24) & 0x3F];
  return f;
}

uint64_t DesBlock(uint64_t block, const uint32_t keys[16][2]) {
  const DesTables& t = Tables();
  uint32_t left = static_cast<uint32_t>(block >> 32);
  uint32_t right = static_cast<uint32_t>(block);
  // The initial permutation as exchanges of bit groups between the halves, then the rotation.
  Exchange(&left, &right, 4, 0x0F0F0F0F);
  Exchange(&left, &right, 16, 0x0000FFFF);
  Exchange(&right, &left, 2, 0x33333333);
  Exchange(&right, &left, 8, 0x00FF00FF);
  right = RotateLeft(right, 1);
  uint32_t work = (left ^ right) & 0xAAAAAAAA;
  left ^= work;
  right ^= work;
  left = RotateLeft(left, 1);
  for (int round = 0; round < 16; round += 2) {
    left ^= RoundFunction(t, right, keys[round]);
    right ^= RoundFunction(t, left, keys[round + 1]);
  }
  // The final permutation: the same steps in reverse, the halves swapped.
  right = RotateLeft(right, 31);
  work = (left ^ right) & 0xAAAAAAAA;
  left ^= work;
  right ^= work;
  left = RotateLeft(left, 31);
  Exchange(&left, &right, 8, 0x00FF00FF);
  Exchange(&left, &right, 2, 0x33333333);
  Exchange(&right, &left, 16, 0x0000FFFF);
  Exchange(&right, &left, 4, 0x0F0F0F0F);
  return (static_cast<uint64_t>(right) << 32) | left;
}

// The sixteen round subkeys, each as its eight 6-bit groups placed for RoundFunction.
void KeySchedule(const uint8_t key[8], uint32_t keys[16][2]) {
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = (k << 8) | key[i];
  uint32_t c = 0, d = 0;
  for (int i = 0; i < 28; ++i) {
    c = (c << 1) | static_cast<uint32_t>((k >> (64 - kKeyChoice1[i])) & 1);
    d = (d << 1) | static_cast<uint32_t>((k >> (64 - kKeyChoice1[28 + i])) & 1);
  }
  for (int round = 0; round < 16; ++round) {
    for (int s = 0; s < kKeyShifts[round]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    const uint64_t cd = (static_cast<uint64_t>(c) << 28) | d;  // 56 bits
    keys[round][0] = keys[round][1] = 0;
    for (int group = 0; group < 8; ++group) {
      uint32_t bits = 0;
      for (int j = 0; j < 6; ++j) {
        bits = (bits << 1) | static_cast<uint32_t>((cd >> (56 - kKeyChoice2[group * 6 + j])) & 1);
      }
      // Groups 1, 3, 5, 7 (group 0, 2, 4, 6 here) in the first word, the others in the second,
      // from the top byte down.
      keys[round][group & 1] |= bits << (24 - 8 * (group / 2));
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UpperHex(const uint8_t key[8]) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += kDigits[key[i] >> 4];
    out += kDigits[key[i] & 15];
  }
  return out;
}

// Wipes key material so that it does not linger in freed memory.
void Wipe(void* p, size_t n) {
  volatile uint8_t* bytes = static_cast<volatile uint8_t*>(p);
  while (n--) *bytes++ = 0;
}

constexpr bool IsKeyHex(const char* s) {
  for (int i = 0; i < 16; ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return s[16] == '\0';
}
static_assert(IsKeyHex(kDefaultPackageKeyHex), "the default package key must be 16 hexadecimal digits");
#ifdef LAUNCHER_PACKAGE_KEY
static_assert(IsKeyHex(LAUNCHER_PACKAGE_KEY), "LAUNCHER_PACKAGE_KEY must be 16 hexadecimal digits");
#endif

std::mutex g_keyMutex;    // guards g_keyHex
std::string g_keyHex;     // empty: the build's key

}  // namespace

bool ParsePackageKeyHex(const std::string& hex, uint8_t key[8]) {
  if (hex.size() != 16) return false;
  uint8_t parsed[8];
  for (int i = 0; i < 8; ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    parsed[i] = static_cast<uint8_t>(high * 16 + low);
  }
  std::memcpy(key, parsed, 8);
  Wipe(parsed, sizeof parsed);
  return true;
}

std::string BuildPackageKeyHex() {
#ifdef LAUNCHER_PACKAGE_KEY
  const char* configured = LAUNCHER_PACKAGE_KEY;
#else
  const char* configured = kDefaultPackageKeyHex;
#endif
  uint8_t key[8];
  if (!ParsePackageKeyHex(configured, key)) return configured;  // refused later by the cipher
  const std::string hex = UpperHex(key);
  Wipe(key, sizeof key);
  return hex;
}

bool SetPackageKeyHex(const std::string& hex) {
  uint8_t key[8];
  if (!ParsePackageKeyHex(hex, key)) return false;
  std::lock_guard<std::mutex> lock(g_keyMutex);
  g_keyHex = UpperHex(key);
  Wipe(key, sizeof key);
  return true;
}

std::string PackageKeyHex() {
  {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    if (!g_keyHex.empty()) return g_keyHex;
  }
  return BuildPackageKeyHex();
}

PackageCipher::PackageCipher() : ownKey_(false) {}

PackageCipher::PackageCipher(const std::string& keyHex) : ownKey_(true), keyHex_(keyHex) {}

PackageCipher::~PackageCipher() {
  Wipe(encipherKeys_, sizeof encipherKeys_);
  Wipe(decipherKeys_, sizeof decipherKeys_);
}

bool PackageCipher::Derive() {
  if (derived_) return usable_;
  derived_ = true;
  // The key bytes exist only while the schedules are made.
  uint8_t key[8];
  usable_ = ParsePackageKeyHex(ownKey_ ? keyHex_ : PackageKeyHex(), key);
  if (usable_) {
    KeySchedule(key, encipherKeys_);
    for (int round = 0; round < 16; ++round) {
      std::memcpy(decipherKeys_[round], encipherKeys_[15 - round], sizeof decipherKeys_[round]);
    }
  }
  Wipe(key, sizeof key);
  return usable_;
}

bool PackageCipher::Transform(const void* in, size_t n, void* out, size_t outCapacity, bool encipher) {
  if (n % 8 != 0 || n > outCapacity) return false;
  if (!Derive()) return false;
  const uint8_t* source = static_cast<const uint8_t*>(in);
  uint8_t* target = static_cast<uint8_t*>(out);
  const uint32_t(*keys)[2] = encipher ? encipherKeys_ : decipherKeys_;
  for (size_t offset = 0; offset < n; offset += 8) {
    uint64_t block = 0;
    for (int i = 0; i < 8; ++i) block = (block << 8) | source[offset + i];
    // Zero blocks pass through, so unused parts of headers and tables stay zero on disk.
    if (block != 0) block = DesBlock(block, keys);
    for (int i = 7; i >= 0; --i) {
      target[offset + i] = static_cast<uint8_t>(block);
      block >>= 8;
    }
  }
  return true;
}

bool PackageCipher::Encipher(const void* in, size_t n, void* out, size_t outCapacity) {
  return Transform(in, n, out, outCapacity, true);
}

bool PackageCipher::Decipher(const void* in, size_t n, void* out, size_t outCapacity) {
  return Transform(in, n, out, outCapacity, false);
}
