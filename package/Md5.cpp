// MD5 (RFC 1321). The block function keeps the four chaining words in registers across all the
// blocks of one update and reads the message words straight from the caller's bytes, so digests
// of mapped package files run at memory speed rather than at copy speed.
#include <cstring>

#include "package/FileUtil.h"

namespace {

// Computes MD5 digests, either piece by piece or in one call, and turns a digest into hexadecimal
// text. A digest runs through Md5Init, then Md5Update for each piece in order, then Md5Final;
// Md5Buffer and Md5String run that whole sequence for data already in memory. Between calls the
// context carries the chaining words, the bit count and the tail of at most 63 bytes that did not
// fill a block. Md5Blocks does the mixing for both the caller's whole blocks and the buffered one.
// No state lives outside the context, so threads with separate contexts do not disturb each other.
inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline uint32_t LoadLe32(const uint8_t* p) {
  uint32_t v;
  // Copied rather than read through a cast pointer, because p may have any alignment once
  // Md5Update has skipped the bytes that completed a buffered block.
  std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  // MD5 words are little-endian: bytes 01 02 03 04 must give 0x04030201 on either kind of host.
  v = __builtin_bswap32(v);
#endif
  return v;
}

// Shifts take the bytes out by value, so this needs no byte-order test.
inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The round functions, written so that the term depending on the newest word (b) comes last and
// the rest can be computed while b is still being produced. In G the two terms have no bits in
// common, so they are added separately instead of or-ed.
#define MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

// Only the word passed as a changes. The calls rotate the argument order instead of moving values
// between variables. The macro expands to two full statements, so it cannot be the body of an if
// without braces.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  a += f(b, c, d) + (x) + (t);           \
  a = Rotl(a, s) + (b);

#define MD5_STEP_G(a, b, c, d, x, t, s) \
  a += (x) + (t) + (~(d) & (c));        \
  a += ((d) & (b));                     \
  a = Rotl(a, s) + (b);

// Processes `blocks` consecutive 64-byte blocks.
void Md5Blocks(uint32_t state[4], const uint8_t* p, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; --blocks, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLe32(p + 4 * i);
    // Kept for the additions after the last round, which chain this block's result to that of the
    // blocks before it.
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    // The first round takes the words in order. For step i from 0 to 15, the later rounds take
    // word (5i + 1), (3i + 5) and 7i, each modulo 16: the second starts 1, 6, 11, 0.
    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22)
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22)
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22)
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22)

    MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562, 5)
    MD5_STEP_G(d, a, b, c, x[6], 0xc040b340, 9)
    MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51, 14)
    MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aa, 20)
    MD5_STEP_G(a, b, c, d, x[5], 0xd62f105d, 5)
    MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9)
    MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681, 14)
    MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8, 20)
    MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6, 5)
    MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6, 9)
    MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87, 14)
    MD5_STEP_G(b, c, d, a, x[8], 0x455a14ed, 20)
    MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905, 5)
    MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8, 9)
    MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9, 14)
    MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8a, 20)

    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23)
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23)
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23)
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23)

    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21)
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21)
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21)
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21)

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_F
#undef MD5_H
#undef MD5_I
#undef MD5_STEP
#undef MD5_STEP_G

}  // namespace

// Drops whatever the context held, so one context can serve several digests in turn.
void Md5Init(Md5Context* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->bitCount = 0;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void Md5Update(Md5Context* ctx, const void* data, size_t length) {
  // Also keeps a null pointer with length 0 away from memcpy.
  if (length == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The buffer's fill level is derived from the bit count, so it must be read before the count
  // grows. After 100 bytes the count is 800, and 100 & 63 gives 36 buffered bytes.
  size_t used = static_cast<size_t>((ctx->bitCount >> 3) & 63);
  ctx->bitCount += static_cast<uint64_t>(length) << 3;
  if (used != 0) {
    const size_t room = 64 - used;
    // A piece that exactly fills the room falls through and is processed at once, so the buffer is
    // never left full between calls. Md5Final relies on this.
    if (length < room) {
      std::memcpy(ctx->buffer + used, p, length);
      return;
    }
    std::memcpy(ctx->buffer + used, p, room);
    Md5Blocks(ctx->state, ctx->buffer, 1);
    p += room;
    length -= room;
  }
  const size_t blocks = length / 64;
  if (blocks != 0) {
    Md5Blocks(ctx->state, p, blocks);
    p += blocks * 64;
    length -= blocks * 64;
  }
  // The buffer is empty here, as any earlier tail has just been processed, so the new tail starts
  // at its beginning.
  if (length != 0) std::memcpy(ctx->buffer, p, length);
}

// Padding overwrites the buffer and changes the chaining words, so the context needs Md5Init
// before it is used again.
void Md5Final(Md5Context* ctx, uint8_t digest[16]) {
  const uint64_t bits = ctx->bitCount;
  size_t used = static_cast<size_t>((bits >> 3) & 63);
  // There is room for this byte, since used is at most 63.
  ctx->buffer[used++] = 0x80;
  // The last 8 bytes of the final block hold the length. A 55-byte tail makes used 56 and still
  // fits; a 56-byte tail makes it 57, so the padding spills into an extra block.
  if (used > 56) {
    std::memset(ctx->buffer + used, 0, 64 - used);
    Md5Blocks(ctx->state, ctx->buffer, 1);
    used = 0;
  }
  std::memset(ctx->buffer + used, 0, 56 - used);
  // The bit count is taken before padding and stored low word first.
  StoreLe32(ctx->buffer + 56, static_cast<uint32_t>(bits));
  StoreLe32(ctx->buffer + 60, static_cast<uint32_t>(bits >> 32));
  Md5Blocks(ctx->state, ctx->buffer, 1);
  for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, ctx->state[i]);
}

bool Md5String(const char* text, Md5Context* ctx, uint8_t digest[16]) {
  if (text == nullptr) return false;
  return Md5Buffer(text, std::strlen(text), ctx, digest);
}

bool Md5Buffer(const void* data, size_t length, Md5Context* ctx, uint8_t digest[16]) {
  // A null pointer is accepted for empty input, which still has a digest.
  if (data == nullptr && length != 0) return false;
  Md5Init(ctx);
  Md5Update(ctx, data, length);
  Md5Final(ctx, digest);
  return true;
}

void DigestToHex(const uint8_t digest[16], std::string* hex) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    // High half first: byte 0xA7 becomes "a7".
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  *hex = std::move(out);
}
