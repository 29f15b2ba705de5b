/*
 * Checks the in-memory MD5 functions against known digests, around the padding limits and with
 * input split into pieces. The one-shot calls must agree with the stepwise order of Md5Init, any
 * number of Md5Update calls and Md5Final, after which DigestToHex makes the digest comparable as
 * text.
 */
#include <gtest/gtest.h>

#include <string>

#include "package/FileUtil.h"
#include "tests/support/TestSupport.h"

namespace {

std::string HexOf(const std::string& bytes) {
  Md5Context ctx;
  uint8_t digest[16];
  // EXPECT is needed because ASSERT returns without a value and does not compile in a function
  // that returns a string.
  EXPECT_TRUE(Md5Buffer(bytes.data(), bytes.size(), &ctx, digest));
  std::string hex;
  DigestToHex(digest, &hex);
  return hex;
}

TEST(Md5, Rfc1321Vectors) {
  struct Case { const char* text; const char* hex; } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    Md5Context ctx;
    uint8_t digest[16];
    ASSERT_TRUE(Md5String(c.text, &ctx, digest));
    std::string hex;
    DigestToHex(digest, &hex);
    EXPECT_EQ(hex, c.hex) << '"' << c.text << '"';
    // Repeats each vector through pointer and length, while Md5String finds the end of the text
    // itself.
    EXPECT_EQ(HexOf(c.text), c.hex) << '"' << c.text << '"';
  }
}

// Padding adds one marker byte and an 8-byte length: 55 + 1 + 8 fills one block exactly, while 56
// bytes already need a second.
TEST(Md5, PaddingBoundaries) {
  // Lengths around the 56-byte padding limit and the block size, checked against known digests
  // of runs of 'a'.
  struct Case { size_t n; const char* hex; } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {57, "652b906d60af96844ebd21b674f35e93"},
      {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
      {1000000, "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexOf(std::string(c.n, 'a')), c.hex) << c.n;
}

TEST(Md5, UpdateInPiecesMatchesOneShot) {
  const std::string data = testing_support::RandomBytes(10007, 7);
  const std::string whole = HexOf(data);
  for (size_t piece : {1u, 3u, 63u, 64u, 65u, 1000u}) {
    Md5Context ctx;
    Md5Init(&ctx);
    for (size_t i = 0; i < data.size(); i += piece) {
      // The last piece is clipped: with 64-byte pieces, 156 of them cover 9984 bytes and 23
      // remain.
      Md5Update(&ctx, data.data() + i, std::min(piece, data.size() - i));
    }
    uint8_t digest[16];
    Md5Final(&ctx, digest);
    std::string hex;
    DigestToHex(digest, &hex);
    EXPECT_EQ(hex, whole) << piece;
  }
}

TEST(Md5, StartsAFreshContextEachTime) {
  Md5Context ctx;
  uint8_t digest[16];
  Md5Init(&ctx);
  Md5Update(&ctx, "leftover", 8);
  // The context already holds 8 bytes, so the plain "abc" digest appears only if the call starts
  // it over.
  ASSERT_TRUE(Md5String("abc", &ctx, digest));
  std::string hex;
  DigestToHex(digest, &hex);
  EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72");
  // A null pointer is refused and not treated as empty text, which has a valid digest.
  EXPECT_FALSE(Md5String(nullptr, &ctx, digest));
}

}  // namespace
